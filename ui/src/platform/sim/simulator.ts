// The in-page stand-in for the launcher core, used when the page runs in an ordinary browser.
// It answers every command of the method table from data kept in local storage, with the
// core's argument rules and rejection texts, and plays jobs forward on a timer. Nothing of it
// reaches a real core.

import { COMMAND_TO_METHOD, METHODS, commandName, type MethodName } from '../methods';
import type { PlatformTransport, Unlisten } from '../transport';
import type {
  InstalledApp,
  JobKind,
  JobSnapshot,
  JobState,
  JsonObject,
  JsonValue,
  WindowState,
} from '../types';
import { afterVerify, createSimApps, setRunning, SIM_DISK_TOTAL } from './apps';
import { Rejection, decodeArgs, fail } from './decode';
import { browserEnvironment, type SimEnvironment } from './environment';
import {
  CREDENTIAL_MAX_UTF16_BYTES,
  credentialEntryName,
  isValidAppId,
  isValidHotkey,
  isValidStorageKey,
  normaliseUuid,
  parseRfc3339,
  quoted,
  rfc3339Seconds,
} from './rules';
import { SimStore, type SimData, type StorageLike } from './state';

export const LAUNCHER_VERSION: string = __LAUNCHER_VERSION__;

/** The built-in settings that stored settings are laid over. */
export const DEFAULT_SETTINGS: JsonObject = {
  'crash.attach_logs': false,
  'crash.mode': 'ask',
  'firstrun.done': false,
  'general.autostart': true,
  'general.language': 'vi',
  'notify.billing': true,
  'notify.news': true,
  'notify.pause_until': null,
  'notify.promo': true,
  'notify.updates': true,
  'notify.urgent': true,
  'notify.windows': true,
  'plugins.allow_third_party': false,
  'quick.hotkey': 'Ctrl+Alt+Space',
  'quick.search_unpinned': true,
  'quick.web_open_mode': 'window',
  'storage.cache_dir': null,
  'storage.install_dir': '/opt/orvane',
  'tray.hintShown': false,
  'update.auto_office_plugins': true,
  'update.channel': 'stable',
  'update.mode': 'ask',
};

const ALWAYS_ON_SETTINGS = new Set(['general.autostart', 'notify.urgent']);

/** Job states in which a job still has work to do. */
const ACTIVE_STATES: ReadonlySet<JobState> = new Set([
  'queued',
  'downloading',
  'verifying',
  'waitingClose',
  'installing',
  'finalizing',
  'rollingBack',
]);

const JOB_KINDS: ReadonlySet<string> = new Set(['install', 'update', 'repair', 'uninstall']);

/** How often simulated jobs move on, and how fast they "download". */
export const JOB_TICK_MS = 500;
export const SIM_DOWNLOAD_BPS = 8 * 1024 * 1024;
export const SIM_DOWNLOAD_BYTES = 48 * 1024 * 1024;

const TOAST_KIND_GAP_MS = 600_000;
const TOAST_WINDOW_MS = 3_600_000;
const TOAST_WINDOW_MAX = 3;

const QUICK_PANEL_SIZE = { width: 320, height: 480 };

/** Earliest moment a log window may reach back to (1601-01-01T00:00:00Z). */
const EARLIEST_LOG_CUTOFF_MS = Date.UTC(1601, 0, 1);

export interface Timers {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export interface SimulatorOptions {
  /** Local storage; `null` runs without persistence (every write then fails). */
  storage?: StorageLike | null;
  environment?: Partial<SimEnvironment>;
  now?: () => number;
  timers?: Timers;
  console?: Pick<Console, 'debug' | 'info' | 'warn' | 'error'>;
  /** A random version-4 UUID in lower-case hyphenated form. */
  uuid?: () => string;
  /** The hosts of the product's site and of the product family's site. */
  siteHosts?: { product: string; family: string };
  /** Jobs move only when the test handle steps them, never on the timer. */
  manualJobs?: boolean;
}

/** One command as the simulator answered it, for tests. */
export interface SimCall {
  seq: number;
  at: number;
  command: string;
  args: Record<string, unknown>;
  ok: boolean;
  result?: unknown;
  error?: string;
}

/** Test-only controls of the simulator. */
export interface SimTestHandle {
  /** Sends a core event ("job-progress" or "platform://job-progress"). */
  emit(event: string, payload: JsonValue): void;
  /** The commands answered so far, oldest first (the last 1,000). */
  calls(command?: string): SimCall[];
  clearCalls(): void;
  /**
   * Makes the next `times` calls of a command (or method name) reject with `text` before its
   * body runs; `times` null fails every call until cleared.
   */
  fail(command: string, text: string, times?: number | null): void;
  clearFailures(): void;
  /** Moves every active job (or one) forward by one step, emitting its events. */
  step(jobId?: string): void;
  /** Ends an active job as failed with the code. */
  failJob(jobId: string, code: string): void;
  /** Pauses an active job for a cause ("metered", "offline"), as the core's watchers do. */
  pauseJob(jobId: string, cause: string): void;
  /** Starts or closes an installed application. */
  setRunning(appId: string, running: boolean): void;
  /** The free bytes every disk query answers. */
  setDiskFree(bytes: number): void;
  setOnline(online: boolean): void;
  /** Shows or hides the simulated main window, emitting "platform://window-state". */
  setMainVisible(visible: boolean): void;
  setPendingDeepLink(url: string | null): void;
  setCredential(name: string, value: string | null): void;
  /** The stored data as the commands see it. */
  data(): SimData;
  /** Invokes a command as the page would (logged like the page's own calls). */
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
}

export interface Simulator extends PlatformTransport {
  /** Sends an event to the page's listeners, as the core would. */
  emit(event: string, payload: JsonValue): void;
  /** Stops the job timer and the network watch. */
  dispose(): void;
  readonly test: SimTestHandle;
}

const CALL_LOG_MAX = 1000;

type Handler = (args: Record<string, unknown>) => unknown;

function defaultStorage(): StorageLike | null {
  try {
    const s = (globalThis as { localStorage?: StorageLike }).localStorage;
    return s ?? null;
  } catch {
    return null; // Storage access can be refused (privacy settings, sandboxed frames).
  }
}

function randomUuid(): string {
  return globalThis.crypto.randomUUID();
}

function randomHex(digits: number): string {
  const bytes = new Uint8Array(Math.ceil(digits / 2));
  globalThis.crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0'))
    .join('')
    .slice(0, digits);
}

function utf16Bytes(text: string): number {
  return text.length * 2;
}

function normaliseRoute(route: string): string {
  return route !== '' && route.startsWith('/') ? route : '/' + route;
}

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

export function createSimulator(options: SimulatorOptions = {}): Simulator {
  const env: SimEnvironment = { ...browserEnvironment(), ...options.environment };
  const now = options.now ?? (() => Date.now());
  const timers: Timers = options.timers ?? {
    setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
    clearInterval: (h) => globalThis.clearInterval(h as ReturnType<typeof setInterval>),
  };
  const log = options.console ?? console;
  const uuid = options.uuid ?? randomUuid;
  const hosts = options.siteHosts ?? { product: 'orvane.example', family: 'halvix.example' };
  const store = new SimStore(
    options.storage === undefined ? defaultStorage() : options.storage,
    (...a) => log.warn(...a),
  );

  // State that the core keeps in memory only.
  const listeners = new Map<string, Set<(payload: JsonValue) => void>>();
  const credentials = new Map<string, string>(); // secrets never go to local storage
  const toastLastShown = new Map<string, number>();
  let toastTimes: number[] = [];
  let mainHidden = false;
  let quickPanel: { visible: boolean } | null = null;
  let jobCounter = 0;
  let jobTimer: unknown = null;
  let onlineOverride: boolean | null = null;
  const apps = createSimApps();
  const isOnline = () => onlineOverride ?? env.isOnline();
  const callLog: SimCall[] = [];
  let callSeq = 0;
  const failures = new Map<string, { text: string; left: number | null }[]>();

  // ---- events ---------------------------------------------------------------------------

  function emit(event: string, payload: JsonValue): void {
    const set = listeners.get(event);
    if (!set) return;
    const text = JSON.stringify(payload ?? null);
    for (const handler of [...set]) {
      try {
        handler(JSON.parse(text) as JsonValue);
      } catch (err) {
        log.error('[platform] listener of', event, 'failed:', err);
      }
    }
  }

  function listen(event: string, handler: (payload: JsonValue) => void): Promise<Unlisten> {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = (p: JsonValue) => handler(p);
    set.add(entry);
    return Promise.resolve(() => {
      listeners.get(event)?.delete(entry);
    });
  }

  const stopNetworkWatch = env.watchNetwork(() => {
    emit('platform://network-changed', { online: isOnline(), metered: false });
  });

  // ---- settings -------------------------------------------------------------------------

  function settingsOf(data: SimData): JsonObject {
    return { ...DEFAULT_SETTINGS, ...data.settings };
  }

  function settingText(data: SimData, key: string): string | null {
    const v = settingsOf(data)[key];
    return typeof v === 'string' ? v : null;
  }

  /** A boolean switch: true when absent or not a boolean. */
  function settingSwitch(data: SimData, key: string): boolean {
    const v = settingsOf(data)[key];
    return typeof v === 'boolean' ? v : true;
  }

  function checkSettingKey(key: string): void {
    if (ALWAYS_ON_SETTINGS.has(key)) {
      fail('E-SYS-002', `setting ${key} is always on and cannot be changed`);
    }
    const bytes = new TextEncoder().encode(key).length;
    if (bytes < 1 || bytes > 128) fail('E-SYS-002', 'invalid settings key');
  }

  function setSetting(key: string, value: JsonValue): void {
    checkSettingKey(key);
    try {
      store.update((d) => {
        d.settings[key] = value;
      });
    } catch (err) {
      if (err instanceof Rejection) fail('E-SET-010', err.text.replace(/^E-SYS-001: /, ''));
      throw err;
    }
  }

  /** The active pause's stored text; an expired pause is cleared on the way. */
  function pauseUntil(): string | null {
    const text = settingText(store.load(), 'notify.pause_until');
    if (text === null) return null;
    const at = parseRfc3339(text);
    if (at === null) return null;
    if (at > now()) return text;
    try {
      setSetting('notify.pause_until', null);
    } catch {
      // The pause has ended either way; a failed clean-up is tried again by the next reader.
    }
    return null;
  }

  // ---- windows --------------------------------------------------------------------------

  function resolveWindow(name: string): 'main' | 'quick-panel' {
    if (name === 'main' || name === 'palette') return 'main';
    if (name === 'quick-panel') return 'quick-panel';
    return fail('E-SYS-002', 'unknown window ' + quoted(name));
  }

  function mainVisible(): boolean {
    return !mainHidden && env.isPageVisible();
  }

  function windowState(name: string): WindowState {
    if (resolveWindow(name) === 'main') {
      const { width, height } = env.viewport();
      const visible = mainVisible();
      return { window: name, visible, focused: visible, width: Math.round(width), height: Math.round(height) };
    }
    if (!quickPanel) return { window: name, visible: false, focused: false, width: 0, height: 0 };
    return { window: name, visible: quickPanel.visible, focused: quickPanel.visible, ...QUICK_PANEL_SIZE };
  }

  function emitWindowState(name: string): void {
    emit('platform://window-state', windowState(name) as unknown as JsonValue);
  }

  function showMain(route: string | undefined): void {
    if (quickPanel) quickPanel.visible = false;
    if (route !== undefined) env.navigate(normaliseRoute(route));
    mainHidden = false;
    emitWindowState('main');
  }

  // ---- jobs -----------------------------------------------------------------------------

  function sortedInstalled(data: SimData): InstalledApp[] {
    return [...data.installed].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  }

  function findJob(data: SimData, jobId: string): JobSnapshot {
    const job = data.jobs.find((j) => j.jobId === jobId);
    if (!job) fail('E-SYS-002', 'unknown job');
    return job;
  }

  function refuseState(state: string): never {
    return fail('E-UPD-051', `job is not in a state that allows this (${state})`);
  }

  function setJobState(job: JobSnapshot, state: JobState): void {
    job.state = state;
    job.updatedAt = rfc3339Seconds(now());
    if (state !== 'downloading') delete job.speedBps;
    if (state !== 'paused') delete job.pauseCause;
  }

  /** Jobs cut off when the page went away are paused, or failed when they were installing. */
  function restoreJobs(): void {
    try {
      const data = store.load();
      let changed = false;
      for (const job of data.jobs) {
        if (!ACTIVE_STATES.has(job.state)) continue;
        changed = true;
        if (job.state === 'installing' || job.state === 'finalizing' || job.state === 'rollingBack') {
          setJobState(job, 'failed');
          job.errorCode = 'E-UPD-030';
        } else {
          setJobState(job, 'paused');
          job.pauseCause = 'launcherClosed';
        }
      }
      if (changed) store.save(data);
    } catch (err) {
      log.warn('[platform] simulator could not restore jobs:', err instanceof Rejection ? err.text : err);
    }
  }

  function ensureJobTimer(): void {
    if (options.manualJobs) return;
    if (jobTimer === null) jobTimer = timers.setInterval(tickJobs, JOB_TICK_MS);
  }

  function stopJobTimer(): void {
    if (jobTimer !== null) {
      timers.clearInterval(jobTimer);
      jobTimer = null;
    }
  }

  function finishJob(data: SimData, job: JobSnapshot): void {
    const at = rfc3339Seconds(now());
    if (job.kind === 'uninstall') {
      data.installed = data.installed.filter((a) => a.id !== job.targetId);
    } else {
      const previous = data.installed.find((a) => a.id === job.targetId);
      const root = settingText(data, 'storage.install_dir') ?? '/opt/orvane';
      const installPath = `${root}/${job.targetId}`;
      const app: InstalledApp = {
        id: job.targetId,
        name: previous?.name ?? job.targetId,
        version: job.version ?? previous?.version ?? '1.0.0',
        channel: settingText(data, 'update.channel') ?? 'stable',
        installPath,
        exePath: `${installPath}/${job.targetId}`,
        installedSizeBytes: job.bytesTotal,
        installedAt: at,
        running: false,
        requiresClose: false,
      };
      data.installed = [...data.installed.filter((a) => a.id !== job.targetId), app];
      data.updates = data.updates.filter(
        (u) => !(u.targetId === job.targetId && u.latestVersion === app.version),
      );
    }
  }

  function advance(data: SimData, job: JobSnapshot): boolean {
    switch (job.state) {
      case 'queued':
        if (job.kind === 'uninstall') setJobState(job, 'installing');
        else {
          setJobState(job, 'downloading');
          job.speedBps = SIM_DOWNLOAD_BPS;
        }
        return false;
      case 'downloading': {
        const step = Math.round((SIM_DOWNLOAD_BPS * JOB_TICK_MS) / 1000);
        job.bytesDone = Math.min(job.bytesTotal, job.bytesDone + step);
        job.updatedAt = rfc3339Seconds(now());
        job.speedBps = SIM_DOWNLOAD_BPS;
        if (job.bytesDone >= job.bytesTotal) setJobState(job, 'verifying');
        return false;
      }
      case 'verifying':
      case 'waitingClose':
        setJobState(job, afterVerify(data, job));
        return false;
      case 'installing':
        setJobState(job, 'finalizing');
        return false;
      case 'finalizing':
        setJobState(job, 'installed');
        finishJob(data, job);
        return true;
      default:
        return false;
    }
  }

  function tickJobs(only?: string): void {
    let data: SimData;
    try {
      data = store.load();
    } catch (err) {
      log.warn('[platform] simulator jobs paused:', err);
      return;
    }
    const moving = data.jobs.filter((j) => ACTIVE_STATES.has(j.state) && (only === undefined || j.jobId === only));
    if (moving.length === 0) {
      stopJobTimer();
      return;
    }
    let appsChanged = false;
    for (const job of moving) appsChanged = advance(data, job) || appsChanged;
    try {
      store.save(data);
    } catch (err) {
      log.warn('[platform] simulator could not save jobs:', err instanceof Rejection ? err.text : err);
      return;
    }
    for (const job of moving) emit('platform://job-progress', job as unknown as JsonValue);
    if (appsChanged) {
      emit('platform://installed-apps-changed', sortedInstalled(data) as unknown as JsonValue);
    }
  }

  // ---- command bodies -------------------------------------------------------------------

  const text = (a: Record<string, unknown>, key: string) => a[key] as string;
  const optText = (a: Record<string, unknown>, key: string) => a[key] as string | undefined;

  const handlers: Record<MethodName, Handler> = {
    openExternal(a) {
      let url: URL;
      try {
        url = new URL(text(a, 'url'));
      } catch (err) {
        return fail('E-SYS-002', 'bad URL: ' + errorText(err));
      }
      if (url.protocol !== 'https:') fail('E-SYS-002', 'only https links can be opened');
      try {
        env.openUrl(url.href);
      } catch (err) {
        fail('E-SYS-003', 'open browser: ' + errorText(err));
      }
      return null;
    },

    getDeviceInfo() {
      let deviceId = store.load().deviceId;
      if (!deviceId) {
        deviceId = 'dev_' + randomHex(26);
        const id = deviceId;
        try {
          store.update((d) => {
            d.deviceId = id;
          });
        } catch {
          // Like the core, a device file that cannot be written does not fail the call.
        }
      }
      return {
        deviceId,
        deviceName: 'web',
        os: 'web',
        osVersion: env.userAgent(),
        arch: 'unknown',
        launcherVersion: LAUNCHER_VERSION,
      };
    },

    getNetworkState: () => ({ online: isOnline(), metered: false }),

    logWrite(a) {
      const level = text(a, 'level');
      const message = text(a, 'message').replace(/[\r\n]/g, ' ');
      const sink =
        level === 'warn' ? log.warn : level === 'error' ? log.error : level === 'debug' ? log.debug : log.info;
      sink.call(log, '[ui]', message);
      return null;
    },

    storageGet(a) {
      const key = checkStorageKey(text(a, 'key'));
      return store.load().store[key] ?? null;
    },
    storageSet(a) {
      const key = checkStorageKey(text(a, 'key'));
      const value = text(a, 'value');
      store.update((d) => {
        d.store[key] = value;
      });
      return null;
    },
    storageRemove(a) {
      const key = checkStorageKey(text(a, 'key'));
      const data = store.load();
      if (key in data.store) {
        delete data.store[key];
        store.save(data);
      }
      return null;
    },

    settingsGet: () => settingsOf(store.load()),
    settingsSet(a) {
      const key = text(a, 'key');
      setSetting(key, a.value as JsonValue);
      return null;
    },

    credentialGet(a) {
      return credentials.get(checkCredentialName(text(a, 'name'))) ?? null;
    },
    credentialSet(a) {
      const name = checkCredentialName(text(a, 'name'));
      const value = text(a, 'value');
      if (utf16Bytes(value) > CREDENTIAL_MAX_UTF16_BYTES) {
        fail(
          'E-SYS-003',
          `credential write: Attribute 'password encoded as UTF-16' is longer than platform limit of ${CREDENTIAL_MAX_UTF16_BYTES} chars`,
        );
      }
      credentials.set(name, value);
      return null;
    },
    credentialDelete(a) {
      credentials.delete(checkCredentialName(text(a, 'name')));
      return null;
    },

    listInstalledApps: () => sortedInstalled(store.load()),

    launchApp(a) {
      const appId = text(a, 'appId');
      const data = store.load();
      if (data.jobs.some((j) => j.targetId === appId && j.state === 'installing')) {
        return { ok: false, errorCode: 'E-INST-013' };
      }
      if (!data.installed.some((x) => x.id === appId)) return { ok: false, errorCode: 'E-MAIN-001' };
      const args = (a.options as { args: string[] } | undefined)?.args ?? [];
      log.info('[platform] launch', appId, ['--from-launcher', ...args].join(' '));
      return { ok: true };
    },
    requestCloseApp(a) {
      const appId = text(a, 'appId');
      // The simulated application closes when asked.
      store.update((d) => {
        if (!setRunning(d, appId, false)) fail('E-INST-002', `${appId} is not installed`);
      });
      return null;
    },
    forceCloseApp(a) {
      store.update((d) => void setRunning(d, text(a, 'appId'), false));
      return null;
    },

    checkUpdates() {
      const data = store.load();
      return data.updates.filter((u) => data.installed.some((x) => x.id === u.targetId));
    },

    listJobs: () => store.load().jobs,

    startJob(a) {
      const targetId = text(a, 'targetId');
      const kind = text(a, 'kind');
      const options = a.options as { version: string | null } | undefined;
      if (!isValidAppId(targetId)) fail('E-SYS-002', 'invalid target id ' + quoted(targetId));
      if (!JOB_KINDS.has(kind)) fail('E-SYS-002', 'invalid job kind ' + quoted(kind));
      const job = store.update((data) => {
        const installed = data.installed.find((x) => x.id === targetId);
        if (kind === 'uninstall' && !installed) fail('E-INST-002', `${targetId} is not installed`);
        const offered = data.updates.find((u) => u.targetId === targetId);
        let version = options?.version ?? undefined;
        if (kind === 'update') {
          version ??= offered?.latestVersion;
          if (installed && (version === undefined || version === installed.version)) {
            fail('E-UPD-050', `${targetId} ${installed.version} is already the newest`);
          }
        } else if (kind === 'repair') {
          version ??= installed?.version;
        } else if (kind === 'uninstall') {
          version = installed?.version;
        }
        const at = rfc3339Seconds(now());
        jobCounter += 1;
        const snapshot: JobSnapshot = {
          jobId: `job_${now()}_${jobCounter}`,
          targetId,
          kind: kind as JobKind,
          state: 'queued',
          ...(version !== undefined ? { version } : {}),
          bytesDone: 0,
          bytesTotal:
            kind === 'uninstall' ? 0 : offered && offered.sizeBytes > 0 ? offered.sizeBytes : SIM_DOWNLOAD_BYTES,
          startedAt: at,
          updatedAt: at,
        };
        data.jobs.push(snapshot);
        return snapshot;
      });
      emit('platform://job-progress', job as unknown as JsonValue);
      ensureJobTimer();
      return job;
    },

    pauseJob: (a) => controlJob(text(a, 'jobId'), ['queued', 'downloading'], (job) => {
      setJobState(job, 'paused');
      job.pauseCause = 'user';
    }),
    resumeJob: (a) => controlJob(text(a, 'jobId'), ['paused'], (job) => {
      setJobState(job, job.kind === 'uninstall' ? 'queued' : 'downloading');
      if (job.state === 'downloading') job.speedBps = SIM_DOWNLOAD_BPS;
    }),
    cancelJob: (a) =>
      controlJob(text(a, 'jobId'), ['queued', 'paused', 'downloading', 'verifying', 'waitingClose'], (job) =>
        setJobState(job, 'cancelled'),
      ),
    retryJob: (a) => controlJob(text(a, 'jobId'), ['failed', 'cancelled'], (job) => {
      setJobState(job, 'queued');
      job.bytesDone = 0;
      delete job.errorCode;
    }),

    getDiskFree(a) {
      const path = optText(a, 'path') ?? settingText(store.load(), 'storage.install_dir') ?? '/';
      return { path, freeBytes: apps.diskFree, totalBytes: SIM_DISK_TOTAL };
    },

    pickFolder(a) {
      try {
        return env.pickFolder(optText(a, 'initialPath') ?? null);
      } catch (err) {
        return fail('E-SYS-003', errorText(err));
      }
    },

    cleanCache: () => ({ freedBytes: 0 }),

    showOsNotification(a) {
      const n = a.notification as {
        id: string;
        kind: string;
        title: string;
        body: string;
        target: string | null;
        important: boolean;
      };
      const inView = mainVisible();
      const paused = pauseUntil() !== null;
      const data = store.load();
      const windows = settingSwitch(data, 'notify.windows');
      if (n.kind === 'update') {
        if (!windows || inView) return false;
        if (!settingSwitch(data, 'notify.updates') && !n.important) return false;
        if (paused && !n.important) return false;
      } else if (n.kind === 'new-app') {
        if (!windows || inView || !settingSwitch(data, 'notify.news')) return false;
        if (paused && !n.important) return false;
      } else if (n.kind !== 'urgent') {
        return false;
      }
      const at = now();
      if (n.kind !== 'urgent') {
        const last = toastLastShown.get(n.kind);
        if (last !== undefined && (at - last < TOAST_KIND_GAP_MS || last > at)) return false;
        toastTimes = toastTimes.filter((t) => at - t < TOAST_WINDOW_MS);
        if (toastTimes.length >= TOAST_WINDOW_MAX) return false;
        toastTimes.push(at);
      }
      toastLastShown.set(n.kind, at);
      try {
        env.notify(n.title, n.body, () => {
          const route = n.target && n.target.startsWith('/') ? n.target : undefined;
          showMain(route);
          emit('platform://notification-clicked', { id: n.id, target: n.target });
        });
      } catch (err) {
        log.warn('toast failed: ' + errorText(err));
        return false;
      }
      return true;
    },

    setNotificationPause(a) {
      const until = optText(a, 'until');
      if (until !== undefined && parseRfc3339(until) === null) {
        fail('E-SYS-002', 'until must be an ISO 8601 time');
      }
      setSetting('notify.pause_until', until ?? null);
      log.info(`pause.set {until: ${until ?? 'null'}}`);
      return null;
    },
    getNotificationPause: () => pauseUntil(),

    setTrayState: () => null,

    showWindow(a) {
      const name = text(a, 'name');
      const route = optText(a, 'route');
      if (resolveWindow(name) === 'quick-panel') {
        quickPanel = { visible: true };
        emitWindowState('quick-panel');
      } else {
        showMain(name === 'palette' ? (route ?? '/palette') : route);
      }
      return null;
    },
    hideWindow(a) {
      const name = text(a, 'name');
      if (resolveWindow(name) === 'main') mainHidden = true;
      else if (quickPanel) quickPanel.visible = false;
      emitWindowState(name);
      return null;
    },
    getWindowState: (a) => windowState(text(a, 'name')),

    registerHotkey(a) {
      const combo = text(a, 'combo');
      if (!isValidHotkey(combo)) {
        log.warn(`hotkey ${combo} is not a valid combination`);
        return { registered: false, conflict: false };
      }
      try {
        setSetting('quick.hotkey', combo);
      } catch {
        // The shortcut stays active for this page even when the setting cannot be kept.
      }
      return { registered: true, conflict: false };
    },

    getPendingDeepLink() {
      const data = store.load();
      const link = data.pendingDeepLink;
      if (link !== null) {
        data.pendingDeepLink = null;
        store.save(data);
      }
      return link;
    },

    checkLauncherUpdate: () => ({ state: 'none' }),
    applyLauncherUpdate() {
      if (store.load().jobs.some((j) => j.state === 'installing')) {
        fail('E-TRAY-002', 'an app is installing; try again when it finishes');
      }
      return fail('E-TRAY-002', 'no launcher update is available; check first');
    },

    collectSysInfo(a) {
      const appId = optText(a, 'appId');
      const appVersions: Record<string, string> = {};
      for (const app of sortedInstalled(store.load())) {
        if (appId === undefined || app.id === appId) appVersions[app.id] = app.version;
      }
      const threads = env.hardwareThreads();
      return {
        os: 'web',
        osVersion: env.userAgent(),
        arch: 'unknown',
        cpu: threads > 0 ? `${threads} logical processors` : '',
        ramBytes: Math.round(env.memoryGiB() * 2 ** 30),
        gpu: '',
        launcherVersion: LAUNCHER_VERSION,
        appVersions,
      };
    },

    collectLog(a) {
      const hours = a.hours as number;
      const at = now();
      if (at - Math.max(hours, 1) * 3_600_000 < EARLIEST_LOG_CUTOFF_MS) {
        fail('E-SYS-003', `a log window of ${hours} hours reaches before 1601`);
      }
      const stamp = new Date(at).toISOString().replace(/[-:]/g, '').replace('T', '-').slice(0, 15);
      // The simulator keeps no log files: the archive it names is the empty one (22 bytes).
      return { path: `cache/report-log-${stamp}.zip`, sizeBytes: 22, hours };
    },

    readLogArchive(a) {
      const name = text(a, 'name');
      if (!/^report-log-\d{8}-\d{6}\.zip$/.test(name)) fail('E-SYS-002', 'invalid log archive name');
      // The archives the simulator names are empty.
      return { name, text: '', truncated: false };
    },

    reportDraftSave(a) {
      store.update((d) => {
        d.draft = { value: (a.draft ?? null) as JsonValue };
      });
      return null;
    },
    reportDraftLoad: () => store.load().draft?.value ?? null,
    reportDraftClear() {
      const data = store.load();
      if (data.draft) {
        delete data.draft;
        store.save(data);
      }
      return null;
    },

    reportEnqueue(a) {
      const json = text(a, 'json');
      try {
        JSON.parse(json);
      } catch (err) {
        fail('E-SYS-002', 'report is not JSON: ' + errorText(err));
      }
      const item = { localId: uuid(), json, createdAt: rfc3339Seconds(now()) };
      try {
        store.update((d) => {
          d.outbox.push(item);
        });
      } catch (err) {
        if (err instanceof Rejection) fail('E-REPORT-040', err.text.replace(/^E-SYS-001: /, ''));
        throw err;
      }
      return item;
    },
    reportOutboxList: () => store.load().outbox,
    reportOutboxRemove(a) {
      const id = normaliseUuid(text(a, 'localId'));
      if (id === null) fail('E-SYS-002', 'invalid report id');
      const data = store.load();
      const kept = data.outbox.filter((x) => x.localId !== id);
      if (kept.length !== data.outbox.length) {
        data.outbox = kept;
        store.save(data);
      }
      return null;
    },

    openWeb(a) {
      const target = text(a, 'target');
      const next = optText(a, 'next');
      let base: string;
      let path: string;
      if (target === 'orvane' || target === hosts.product) {
        base = 'https://' + hosts.product;
        path = '/';
      } else if (target === 'halvix' || target === hosts.family) {
        base = 'https://' + hosts.family;
        path = '/';
      } else if (target.startsWith('https://')) {
        let url: URL;
        try {
          url = new URL(target);
        } catch (err) {
          return fail('E-SYS-002', errorText(err));
        }
        if (url.hostname === hosts.product) base = 'https://' + hosts.product;
        else if (url.hostname === hosts.family) base = 'https://' + hosts.family;
        else return fail('E-SYS-002', `openWeb only opens ${hosts.family} and ${hosts.product}`);
        path = url.pathname + url.search;
      } else {
        return fail('E-SYS-002', 'unknown web target ' + quoted(target));
      }
      if (next !== undefined) path = next;
      if (!path.startsWith('/')) path = '/' + path;
      try {
        env.openUrl(base + path);
      } catch (err) {
        fail('E-SYS-003', 'open browser: ' + errorText(err));
      }
      return null;
    },

    getSingleInstanceInfo: () => ({ primary: true, lastForwardedArgs: [] }),
    getAutostartStatus: () => ({ enabled: true, disabledByUser: false }),
    ensureAutostart: () => ({ enabled: true, disabledByUser: false }),

    launcherStop(a) {
      const reason = text(a, 'reason');
      if (reason !== 'user' && reason !== 'update' && reason !== 'logoff') {
        fail('E-SYS-002', 'reason must be user, update or logoff');
      }
      return null;
    },
    restartLauncher() {
      env.reload();
      return new Promise(() => {}); // the program restarts instead of answering
    },

    respondAppRequest: () =>
      // The simulator relays no application requests, so none is ever waiting.
      fail('E-GATE-010', 'the app request is no longer waiting (3 s timeout)'),
  };

  function checkStorageKey(key: string): string {
    if (!isValidStorageKey(key)) fail('E-SYS-002', 'invalid storage key ' + quoted(key));
    return key;
  }

  function checkCredentialName(name: string): string {
    const entry = credentialEntryName(name);
    if (entry === null) fail('E-SYS-002', 'invalid credential name');
    return entry;
  }

  function controlJob(jobId: string, allowed: JobState[], change: (job: JobSnapshot) => void): null {
    const job = store.update((data) => {
      const found = findJob(data, jobId);
      if (!allowed.includes(found.state)) refuseState(found.state);
      change(found);
      return found;
    });
    emit('platform://job-progress', job as unknown as JsonValue);
    if (ACTIVE_STATES.has(job.state)) ensureJobTimer();
    return null;
  }

  // ---- the bridge -----------------------------------------------------------------------

  function logCall(entry: Omit<SimCall, 'seq' | 'at'>): void {
    callSeq += 1;
    callLog.push({ ...entry, seq: callSeq, at: now() });
    if (callLog.length > CALL_LOG_MAX) callLog.splice(0, callLog.length - CALL_LOG_MAX);
  }

  function injectedFailure(command: string, method: string): string | null {
    for (const key of [command, method, commandName(method)]) {
      const list = failures.get(key);
      const next = list?.[0];
      if (!list || !next) continue;
      if (next.left !== null) {
        next.left -= 1;
        if (next.left <= 0) list.shift();
        if (list.length === 0) failures.delete(key);
      }
      return next.text;
    }
    return null;
  }

  async function answer(command: string, args: Record<string, unknown>): Promise<unknown> {
    const method = COMMAND_TO_METHOD.get(command);
    if (method === undefined) throw `Command ${command} not found`;
    let result: unknown;
    try {
      const decoded = decodeArgs(command, METHODS[method].args, args);
      const injected = injectedFailure(command, method);
      if (injected !== null) throw new Rejection(injected);
      result = await handlers[method](decoded);
    } catch (err) {
      if (err instanceof Rejection) throw err.text;
      // A body that fails unexpectedly still answers, once, as the core does.
      throw `E-SYS-003: ${errorText(err)}`;
    }
    return result === undefined ? null : JSON.parse(JSON.stringify(result));
  }

  async function invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    const copy = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
    try {
      const result = await answer(command, args);
      logCall({ command, args: copy, ok: true, result });
      return result;
    } catch (err) {
      logCall({ command, args: copy, ok: false, error: typeof err === 'string' ? err : errorText(err) });
      throw err;
    }
  }

  const test: SimTestHandle = {
    emit: (event, payload) => emit(event.startsWith('platform://') ? event : 'platform://' + event, payload),
    calls: (command) => (command === undefined ? [...callLog] : callLog.filter((c) => c.command === command || c.command === commandName(command))),
    clearCalls: () => {
      callLog.length = 0;
    },
    fail(command, textValue, times = 1) {
      if (times !== null && (!Number.isInteger(times) || times < 1)) throw new RangeError('times must be a whole number of 1 or more, or null');
      const list = failures.get(command) ?? [];
      list.push({ text: textValue, left: times });
      failures.set(command, list);
    },
    clearFailures: () => failures.clear(),
    step: (jobId) => tickJobs(jobId),
    failJob(jobId, code) {
      const job = store.update((data) => {
        const found = findJob(data, jobId);
        if (!ACTIVE_STATES.has(found.state) && found.state !== 'paused') refuseState(found.state);
        setJobState(found, 'failed');
        found.errorCode = code;
        return found;
      });
      emit('platform://job-progress', job as unknown as JsonValue);
    },
    pauseJob(jobId, cause) {
      const job = store.update((data) => {
        const found = findJob(data, jobId);
        if (!ACTIVE_STATES.has(found.state)) refuseState(found.state);
        setJobState(found, 'paused');
        found.pauseCause = cause;
        return found;
      });
      emit('platform://job-progress', job as unknown as JsonValue);
    },
    setRunning(appId, running) {
      const data = store.update((d) => {
        setRunning(d, appId, running);
        return d;
      });
      emit('platform://installed-apps-changed', sortedInstalled(data) as unknown as JsonValue);
    },
    setDiskFree(bytes) {
      apps.diskFree = bytes;
    },
    setOnline(online) {
      onlineOverride = online;
      emit('platform://network-changed', { online, metered: false });
    },
    setMainVisible(visible) {
      mainHidden = !visible;
      emitWindowState('main');
    },
    setPendingDeepLink(url) {
      store.update((d) => {
        d.pendingDeepLink = url;
      });
    },
    setCredential(name, value) {
      const entry = checkCredentialName(name);
      if (value === null) credentials.delete(entry);
      else credentials.set(entry, value);
    },
    data: () => store.load(),
    invoke: (command, args = {}) => invoke(command, args),
  };

  restoreJobs();

  return {
    invoke,
    listen,
    emit,
    test,
    dispose() {
      stopJobTimer();
      stopNetworkWatch();
      listeners.clear();
    },
  };
}
