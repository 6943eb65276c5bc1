// The notification runtime of one page: pause, main-window visibility, the Windows switch,
// snoozes, the popup event log, and the toasts, dialogs, banners and OS notifications built on
// them.

import { createStore, type StoreApi } from 'zustand/vanilla';
import type { Platform } from '../platform';
import { parseRfc3339 } from '../platform/sim/rules';
import { createBannerBoard, type BannerBoard } from './banners';
import { createDialogQueue, type DialogQueue } from './dialogs';
import { pageStorage, readLocal, writeLocal, type LocalStore } from './local';
import { createOsGate, type OsGate } from './osGate';
import { createToastCenter, type ToastCenter } from './toasts';

export const SNOOZE_KEY = 'orvane.popup.snooze.v1';
export const POLL_MS = 15_000;
export const EVENT_LOG_MAX = 200;
export const FOUR_HOURS_MS = 4 * 3_600_000;
export const ONE_DAY_MS = 24 * 3_600_000;

export interface RuntimeState {
  /** End of the notification pause in ms, or null. */
  pauseUntil: number | null;
  pauseStartedAt: number | null;
  /** The main window as the core last reported it (true until told otherwise). */
  windowVisible: boolean;
  pageVisible: boolean;
  windowsSwitch: boolean;
}

export interface PopupEvent {
  at: number;
  type: string;
  code?: string;
  reason?: string;
  button?: string;
}

export interface NotifyRuntime {
  readonly state: StoreApi<RuntimeState>;
  readonly toasts: ToastCenter;
  readonly dialogs: DialogQueue;
  readonly banners: BannerBoard;
  readonly os: OsGate;
  isPaused(): boolean;
  isMainVisible(): boolean;
  /** Sets (RFC 3339 text) or clears (null) the pause through the core. */
  setPause(until: string | null): Promise<void>;
  snooze(key: string, ms: number): void;
  isSnoozed(key: string): boolean;
  record(e: Omit<PopupEvent, 'at'>): void;
  events(): readonly PopupEvent[];
  /** Re-reads the pause and the Windows switch (every 15 s once started). */
  poll(): Promise<void>;
  /** Starts polling and listening (main page only); returns the stop function. */
  start(): () => void;
}

export interface RuntimeOptions {
  storage?: LocalStore | null;
  document?: { visibilityState: string; addEventListener(t: string, f: () => void): void; removeEventListener(t: string, f: () => void): void } | null;
}

export function createNotifyRuntime(platform: Platform, options: RuntimeOptions = {}): NotifyRuntime {
  const storage = options.storage === undefined ? pageStorage() : options.storage;
  const doc = options.document === undefined ? ((globalThis as { document?: RuntimeOptions['document'] }).document ?? null) : options.document;
  const state = createStore<RuntimeState>(() => ({
    pauseUntil: null,
    pauseStartedAt: null,
    windowVisible: true,
    pageVisible: doc ? doc.visibilityState === 'visible' : true,
    windowsSwitch: true,
  }));
  const log: PopupEvent[] = [];

  const record = (e: Omit<PopupEvent, 'at'>) => {
    log.push({ ...e, at: Date.now() });
    if (log.length > EVENT_LOG_MAX) log.splice(0, log.length - EVENT_LOG_MAX);
  };
  const isPaused = () => {
    const u = state.getState().pauseUntil;
    return u !== null && u > Date.now();
  };
  const isMainVisible = () => state.getState().windowVisible && state.getState().pageVisible;

  const snoozes = () => readLocal<Record<string, number>>(storage, SNOOZE_KEY, {}, (v) => v !== null && typeof v === 'object' && !Array.isArray(v));
  const isSnoozed = (key: string) => {
    const until = snoozes()[key];
    return typeof until === 'number' && until > Date.now();
  };
  const snooze = (key: string, ms: number) => {
    const now = Date.now();
    const kept = Object.fromEntries(Object.entries(snoozes()).filter(([, v]) => typeof v === 'number' && v > now));
    kept[key] = now + ms;
    writeLocal(storage, SNOOZE_KEY, kept);
  };

  const toasts = createToastCenter({ isSnoozed, isPaused, isMainVisible }, record);
  const dialogs = createDialogQueue(record);
  const banners = createBannerBoard();
  const os = createOsGate({
    isMainVisible,
    isPaused,
    windowsSwitch: () => state.getState().windowsSwitch,
    show: (n) => platform.showOsNotification(n),
    onEvent: record,
  });

  async function poll(): Promise<void> {
    try {
      const until = await platform.getNotificationPause();
      state.setState({ pauseUntil: until === null ? null : parseRfc3339(until) });
    } catch {
      // Keep the last known pause.
    }
    try {
      const s = await platform.settingsGet();
      const started = s['notify.pauseStartedAt'];
      state.setState({
        windowsSwitch: typeof s['notify.windows'] === 'boolean' ? s['notify.windows'] : true,
        pauseStartedAt: typeof started === 'number' ? started : null,
      });
    } catch {
      // Keep the last known switch.
    }
  }

  async function setPause(until: string | null): Promise<void> {
    await platform.setNotificationPause(until);
    const started = until === null ? null : Date.now();
    state.setState({ pauseUntil: until === null ? null : parseRfc3339(until), pauseStartedAt: started });
    try {
      await platform.settingsSet('notify.pauseStartedAt', started);
    } catch {
      // The pause itself is set; its start time only refines the unread count.
    }
  }

  function start(): () => void {
    const offWindow = platform.on('window-state', (w) => {
      if (w.window === 'main') state.setState({ windowVisible: w.visible });
    });
    const onVisibility = () => state.setState({ pageVisible: doc!.visibilityState === 'visible' });
    doc?.addEventListener('visibilitychange', onVisibility);
    void poll();
    const timer = setInterval(() => void poll(), POLL_MS);
    return () => {
      offWindow();
      doc?.removeEventListener('visibilitychange', onVisibility);
      clearInterval(timer);
      toasts.dispose();
    };
  }

  return {
    state,
    toasts,
    dialogs,
    banners,
    os,
    isPaused,
    isMainVisible,
    setPause,
    snooze,
    isSnoozed,
    record,
    events: () => log,
    poll,
    start,
  };
}
