// The in-page stand-in for the launcher core, used when the page runs in an ordinary browser.
// It answers every command of the method table from data kept in local storage, with the
// core's argument rules and rejection texts, and plays jobs forward on a timer. Nothing of it
// reaches a real core. Each domain's commands live in their own module beside this one; this
// file builds them over one shared context and joins them into the command table.

import type { MethodName } from '../methods';
import type { PlatformTransport } from '../transport';
import type { JsonValue } from '../types';
import { createSimApps } from './apps';
import { createSimBridge, type SimCall } from './bridge';
import type { Handler, SimContext, SimLog } from './context';
import { createSimDevice } from './device';
import { browserEnvironment, type SimEnvironment } from './environment';
import { createSimEvents } from './events';
import { createSimJobs, type Timers } from './jobs';
import { createSimLauncher } from './launcher';
import { createSimNotifications } from './notifications';
import { createSimReports } from './reports';
import { createSimSettings } from './settings';
import { SimStore, type SimData, type StorageLike } from './state';
import { createSimStorage } from './storage';
import { createSimWindows } from './windows';

export type { SimCall } from './bridge';
export { LAUNCHER_VERSION } from './context';
export { JOB_TICK_MS, SIM_DOWNLOAD_BPS, SIM_DOWNLOAD_BYTES, type Timers } from './jobs';
export { DEFAULT_SETTINGS } from './settings';

export interface SimulatorOptions {
  /** Local storage; `null` runs without persistence (every write then fails). */
  storage?: StorageLike | null;
  environment?: Partial<SimEnvironment>;
  now?: () => number;
  timers?: Timers;
  console?: SimLog;
  /** A random version-4 UUID in lower-case hyphenated form. */
  uuid?: () => string;
  /** The hosts of the product's site and of the product family's site. */
  siteHosts?: { product: string; family: string };
  /** Jobs move only when the test handle steps them, never on the timer. */
  manualJobs?: boolean;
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

export function createSimulator(options: SimulatorOptions = {}): Simulator {
  const log = options.console ?? console;
  const events = createSimEvents(log);
  const ctx: SimContext = {
    store: new SimStore(options.storage === undefined ? defaultStorage() : options.storage, (...a) =>
      log.warn(...a),
    ),
    env: { ...browserEnvironment(), ...options.environment },
    now: options.now ?? (() => Date.now()),
    log,
    emit: events.emit,
  };
  const timers: Timers = options.timers ?? {
    setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
    clearInterval: (h) => globalThis.clearInterval(h as ReturnType<typeof setInterval>),
  };

  const settings = createSimSettings(ctx);
  const windows = createSimWindows(ctx);
  const device = createSimDevice(ctx, options.siteHosts ?? { product: 'orvane.example', family: 'halvix.example' });
  const storage = createSimStorage(ctx);
  const apps = createSimApps(ctx);
  const jobs = createSimJobs(ctx, { timers, manualJobs: options.manualJobs ?? false });
  const notifications = createSimNotifications(ctx, settings, windows);
  const reports = createSimReports(ctx, options.uuid ?? randomUuid);
  const launcher = createSimLauncher(ctx, settings);

  // Each domain answers its own methods; the type makes sure no method of the table is left out.
  const handlers: Record<MethodName, Handler> = {
    ...device.commands,
    ...storage.commands,
    ...settings.commands,
    ...apps.commands,
    ...jobs.commands,
    ...notifications.commands,
    ...windows.commands,
    ...launcher.commands,
    ...reports.commands,
  };
  const bridge = createSimBridge(handlers, ctx.now);

  const stopNetworkWatch = ctx.env.watchNetwork(() => {
    events.emit('platform://network-changed', { online: device.isOnline(), metered: false });
  });

  const test: SimTestHandle = {
    emit: (event, payload) => events.emit(event.startsWith('platform://') ? event : 'platform://' + event, payload),
    calls: bridge.calls,
    clearCalls: bridge.clearCalls,
    fail: (command, text, times = 1) => bridge.fail(command, text, times),
    clearFailures: bridge.clearFailures,
    step: jobs.step,
    failJob: jobs.failJob,
    pauseJob: jobs.pauseJob,
    setRunning: apps.setRunning,
    setDiskFree: apps.setDiskFree,
    setOnline: device.setOnline,
    setMainVisible: windows.setMainVisible,
    setPendingDeepLink: launcher.setPendingDeepLink,
    setCredential: storage.setCredential,
    data: () => ctx.store.load(),
    invoke: (command, args = {}) => bridge.invoke(command, args),
  };

  jobs.restore();

  return {
    invoke: bridge.invoke,
    listen: events.listen,
    emit: events.emit,
    test,
    dispose() {
      jobs.dispose();
      stopNetworkWatch();
      events.clear();
    },
  };
}
