// Records exchanged with the launcher core: command results, record arguments and event
// payloads. Field names are the JSON keys the core writes; optional fields are the ones the
// core leaves out when unset.

export type JsonValue =
  | null
  | boolean
  | number
  | string
  | JsonValue[]
  | { [key: string]: JsonValue };

export type JsonObject = { [key: string]: JsonValue };

export interface DeviceInfo {
  deviceId: string;
  deviceName: string;
  os: string;
  osVersion: string;
  arch: string;
  launcherVersion: string;
}

export interface NetworkState {
  online: boolean;
  metered: boolean;
}

export type LogLevel = 'debug' | 'info' | 'warn' | 'error';

/** Every setting, the built-in defaults overlaid with the stored ones. */
export type Settings = JsonObject;

export interface InstalledApp {
  id: string;
  name: string;
  version: string;
  channel: string;
  installPath: string;
  exePath: string;
  installedSizeBytes: number;
  installedAt: string;
  running: boolean;
  requiresClose: boolean;
  hostAppId?: string | null;
}

export interface LaunchOptions {
  args: string[];
}

/** Failures to start come back as `ok: false` with a code, never as a rejection. */
export interface LaunchResult {
  ok: boolean;
  errorCode?: string;
}

export interface AvailableUpdate {
  targetId: string;
  installedVersion: string;
  latestVersion: string;
  channel: string;
  sizeBytes: number;
  securityFix: boolean;
  requiresClose: boolean;
}

export type JobKind = 'install' | 'update' | 'repair' | 'uninstall';

export type JobState =
  | 'queued'
  | 'downloading'
  | 'verifying'
  | 'paused'
  | 'waitingClose'
  | 'installing'
  | 'finalizing'
  | 'rollingBack'
  | 'installed'
  | 'failed'
  | 'cancelled';

export interface JobSnapshot {
  jobId: string;
  targetId: string;
  kind: JobKind;
  state: JobState;
  version?: string;
  bytesDone: number;
  bytesTotal: number;
  speedBps?: number;
  pauseCause?: string;
  errorCode?: string;
  startedAt: string;
  updatedAt: string;
}

/** Install and repair send only `version`; updates may also send the other three. */
export interface StartJobOptions {
  version?: string | null;
  channel?: string | null;
  installDir?: string | null;
  automatic?: boolean;
}

export interface DiskFree {
  path: string;
  freeBytes: number;
  totalBytes: number;
}

export interface CleanCacheResult {
  freedBytes: number;
}

export type OsNotificationKind = 'urgent' | 'update' | 'new-app';

export interface OsNotification {
  id: string;
  kind: OsNotificationKind | string;
  title: string;
  body: string;
  target?: string | null;
  important?: boolean;
}

export interface TrayStateInput {
  unread: number;
  updates: number;
  online: boolean;
  attention: string | null;
  paused: boolean;
}

export type WindowName = 'main' | 'quick-panel' | 'palette';

export interface WindowState {
  window: string;
  visible: boolean;
  focused: boolean;
  width: number | null;
  height: number | null;
}

export interface HotkeyResult {
  registered: boolean;
  conflict: boolean;
}

export type LauncherUpdateState = 'none' | 'available' | 'downloading' | 'ready' | 'error';

export interface LauncherUpdateStatus {
  state: LauncherUpdateState;
  version?: string;
  progress?: number;
  errorCode?: string;
}

export interface SysInfo {
  os: string;
  osVersion: string;
  arch: string;
  cpu: string;
  ramBytes: number;
  gpu: string;
  launcherVersion: string;
  appVersions: Record<string, string>;
}

/** The text of a log archive, read back for a report that attaches it. */
export interface LogText {
  name: string;
  text: string;
  truncated: boolean;
}

export interface LogBundle {
  path: string;
  sizeBytes: number;
  hours: number;
}

/** Whatever the report page saves; the core keeps it as it is. */
export type ReportDraft = JsonValue;

export interface ReportOutboxItem {
  localId: string;
  json: string;
  createdAt: string;
}

export interface SingleInstanceInfo {
  primary: boolean;
  lastForwardedArgs: string[];
}

export interface AutostartStatus {
  enabled: boolean;
  disabledByUser: boolean;
}

export type StopReason = 'user' | 'update' | 'logoff';

export interface AppRequestResponse {
  ok: boolean;
  data?: JsonValue;
  errorCode?: string;
}

export interface TrayAction {
  action: string;
  route?: string;
  until?: string | null;
  appId?: string;
}

/** Payload of each event the interface listens to, by name without the "platform://" prefix. */
export interface PlatformEvents {
  'window-state': WindowState;
  'window-focus': Record<string, never>;
  'tray-action': TrayAction;
  'hotkey-triggered': { combo: string };
  'notification-clicked': { id: string; target: string | null };
  'deep-link': { url: string };
  'network-changed': NetworkState;
  'installed-apps-changed': InstalledApp[];
  'job-progress': JobSnapshot;
  'launcher-update': LauncherUpdateStatus;
}

export type PlatformEventName = keyof PlatformEvents;
