// The platform's method table: every method the interface may call on the launcher core, the
// names and kinds of its arguments in call order, and what it answers. The command that a
// method invokes is derived from its name (`startJob` -> `platform_start_job`).

import type {
  AppRequestResponse,
  AutostartStatus,
  AvailableUpdate,
  CleanCacheResult,
  DeviceInfo,
  DiskFree,
  HotkeyResult,
  InstalledApp,
  JobKind,
  JobSnapshot,
  JsonValue,
  LaunchOptions,
  LaunchResult,
  LauncherUpdateStatus,
  LogBundle,
  LogText,
  LogLevel,
  NetworkState,
  OsNotification,
  ReportDraft,
  ReportOutboxItem,
  Settings,
  SingleInstanceInfo,
  StartJobOptions,
  StopReason,
  SysInfo,
  TrayStateInput,
  WindowName,
  WindowState,
} from './types';

/**
 * How the core decodes an argument: `text` a JSON string, `u32` an unsigned 32-bit integer,
 * `any` any JSON value (null included), the others the record of that name.
 */
export type ArgType =
  | 'text'
  | 'u32'
  | 'any'
  | 'LaunchOptions'
  | 'StartJobOptions'
  | 'OsNotification'
  | 'TrayStateInput'
  | 'AppRequestResponse';

export interface ArgSpec {
  /** JSON key of the argument in the command's argument object. */
  readonly name: string;
  readonly type: ArgType;
  /** The core reads an absent or null optional argument as "none". */
  readonly optional: boolean;
}

export interface MethodSpec {
  readonly args: readonly ArgSpec[];
  /** What the command answers, by record name (`T?` is the record or null, `T[]` a list). */
  readonly result: string;
  /** False for the methods kept for completeness that no page calls. */
  readonly called: boolean;
}

/** The typed face of every platform method. */
export interface PlatformApi {
  openExternal(url: string): Promise<void>;
  getDeviceInfo(): Promise<DeviceInfo>;
  getNetworkState(): Promise<NetworkState>;
  logWrite(level: LogLevel, message: string): Promise<void>;
  storageGet(key: string): Promise<string | null>;
  storageSet(key: string, value: string): Promise<void>;
  storageRemove(key: string): Promise<void>;
  settingsGet(): Promise<Settings>;
  settingsSet(key: string, value: JsonValue): Promise<void>;
  credentialGet(name: string): Promise<string | null>;
  credentialSet(name: string, value: string): Promise<void>;
  credentialDelete(name: string): Promise<void>;
  listInstalledApps(): Promise<InstalledApp[]>;
  launchApp(appId: string, options?: LaunchOptions): Promise<LaunchResult>;
  requestCloseApp(appId: string): Promise<void>;
  forceCloseApp(appId: string): Promise<void>;
  checkUpdates(): Promise<AvailableUpdate[]>;
  listJobs(): Promise<JobSnapshot[]>;
  startJob(targetId: string, kind: JobKind, options?: StartJobOptions): Promise<JobSnapshot>;
  pauseJob(jobId: string): Promise<void>;
  resumeJob(jobId: string): Promise<void>;
  cancelJob(jobId: string): Promise<void>;
  retryJob(jobId: string): Promise<void>;
  getDiskFree(path?: string): Promise<DiskFree>;
  pickFolder(initialPath?: string): Promise<string | null>;
  cleanCache(): Promise<CleanCacheResult>;
  showOsNotification(notification: OsNotification): Promise<boolean>;
  /** `null` resumes notifications. */
  setNotificationPause(until: string | null): Promise<void>;
  getNotificationPause(): Promise<string | null>;
  setTrayState(appState: TrayStateInput): Promise<void>;
  showWindow(name: WindowName, route?: string): Promise<void>;
  hideWindow(name: WindowName): Promise<void>;
  registerHotkey(combo: string): Promise<HotkeyResult>;
  getPendingDeepLink(): Promise<string | null>;
  checkLauncherUpdate(): Promise<LauncherUpdateStatus>;
  applyLauncherUpdate(): Promise<void>;
  collectSysInfo(appId?: string | null): Promise<SysInfo>;
  collectLog(appId: string | null | undefined, hours: number): Promise<LogBundle>;
  /** `name` is the file name of an archive `collectLog` made. */
  readLogArchive(name: string): Promise<LogText>;
  reportDraftSave(draft: ReportDraft): Promise<void>;
  reportDraftLoad(): Promise<ReportDraft | null>;
  reportDraftClear(): Promise<void>;
  reportEnqueue(json: string): Promise<ReportOutboxItem>;
  reportOutboxList(): Promise<ReportOutboxItem[]>;
  reportOutboxRemove(localId: string): Promise<void>;
  openWeb(target: string, next?: string): Promise<void>;
  getSingleInstanceInfo(): Promise<SingleInstanceInfo>;
  getAutostartStatus(): Promise<AutostartStatus>;
  ensureAutostart(): Promise<AutostartStatus>;
  launcherStop(reason: StopReason): Promise<void>;
  restartLauncher(): Promise<void>;
  getWindowState(name: WindowName): Promise<WindowState>;
  respondAppRequest(requestId: string, response: AppRequestResponse): Promise<void>;
}

export type MethodName = keyof PlatformApi;

const req = (name: string, type: ArgType = 'text'): ArgSpec => ({ name, type, optional: false });
const opt = (name: string, type: ArgType = 'text'): ArgSpec => ({ name, type, optional: true });
const row = <const A extends readonly ArgSpec[]>(args: A, result: string, called = true) => ({
  args,
  result,
  called,
});

export const METHODS = {
  openExternal: row([req('url')], 'void'),
  getDeviceInfo: row([], 'DeviceInfo'),
  getNetworkState: row([], 'NetworkState'),
  logWrite: row([req('level'), req('message')], 'void'),
  storageGet: row([req('key')], 'text?'),
  storageSet: row([req('key'), req('value')], 'void'),
  storageRemove: row([req('key')], 'void'),
  settingsGet: row([], 'Settings'),
  settingsSet: row([req('key'), req('value', 'any')], 'void'),
  credentialGet: row([req('name')], 'text?'),
  credentialSet: row([req('name'), req('value')], 'void'),
  credentialDelete: row([req('name')], 'void'),
  listInstalledApps: row([], 'InstalledApp[]'),
  launchApp: row([req('appId'), opt('options', 'LaunchOptions')], 'LaunchResult'),
  requestCloseApp: row([req('appId')], 'void'),
  forceCloseApp: row([req('appId')], 'void'),
  checkUpdates: row([], 'AvailableUpdate[]'),
  listJobs: row([], 'JobSnapshot[]'),
  startJob: row([req('targetId'), req('kind'), opt('options', 'StartJobOptions')], 'JobSnapshot'),
  pauseJob: row([req('jobId')], 'void'),
  resumeJob: row([req('jobId')], 'void'),
  cancelJob: row([req('jobId')], 'void'),
  retryJob: row([req('jobId')], 'void'),
  getDiskFree: row([opt('path')], 'DiskFree'),
  pickFolder: row([opt('initialPath')], 'text?'),
  cleanCache: row([], 'CleanCacheResult'),
  showOsNotification: row([req('notification', 'OsNotification')], 'boolean'),
  setNotificationPause: row([opt('until')], 'void'),
  getNotificationPause: row([], 'text?'),
  setTrayState: row([req('appState', 'TrayStateInput')], 'void'),
  showWindow: row([req('name'), opt('route')], 'void'),
  hideWindow: row([req('name')], 'void'),
  registerHotkey: row([req('combo')], 'HotkeyResult'),
  getPendingDeepLink: row([], 'text?'),
  checkLauncherUpdate: row([], 'LauncherUpdateStatus'),
  applyLauncherUpdate: row([], 'void'),
  collectSysInfo: row([opt('appId')], 'SysInfo'),
  collectLog: row([opt('appId'), req('hours', 'u32')], 'LogBundle'),
  readLogArchive: row([req('name')], 'LogText'),
  reportDraftSave: row([req('draft', 'any')], 'void'),
  reportDraftLoad: row([], 'ReportDraft?'),
  reportDraftClear: row([], 'void'),
  reportEnqueue: row([req('json')], 'ReportOutboxItem'),
  reportOutboxList: row([], 'ReportOutboxItem[]'),
  reportOutboxRemove: row([req('localId')], 'void'),
  openWeb: row([req('target'), opt('next')], 'void', false),
  getSingleInstanceInfo: row([], 'SingleInstanceInfo', false),
  getAutostartStatus: row([], 'AutostartStatus', false),
  ensureAutostart: row([], 'AutostartStatus', false),
  launcherStop: row([req('reason')], 'void', false),
  restartLauncher: row([], 'void', false),
  getWindowState: row([req('name')], 'WindowState', false),
  respondAppRequest: row(
    [req('requestId'), req('response', 'AppRequestResponse')],
    'void',
    false,
  ),
} as const satisfies Record<MethodName, MethodSpec>;

// Compile-time guard: every row names as many arguments as its typed method takes.
type ArgCountMatches = {
  [K in MethodName]: Required<Parameters<PlatformApi[K]>>['length'] extends (typeof METHODS)[K]['args']['length']
    ? true
    : false;
};
const argCountsMatch: { [K in MethodName]: true } = {} as ArgCountMatches;
void argCountsMatch;

/** `startJob` -> `platform_start_job`. */
export function commandName(method: string): string {
  return 'platform_' + method.replace(/[A-Z]/g, (c) => '_' + c.toLowerCase());
}

export function isMethodName(name: string): name is MethodName {
  return Object.prototype.hasOwnProperty.call(METHODS, name);
}

export const METHOD_NAMES = Object.keys(METHODS) as MethodName[];

/** Command name -> method name, for the commands of the table. */
export const COMMAND_TO_METHOD: ReadonlyMap<string, MethodName> = new Map(
  METHOD_NAMES.map((m) => [commandName(m), m]),
);
