// Page-wide state shared by the frame, the background tasks and the pages.

import { createStore } from 'zustand/vanilla';
import type { KeptCheck } from '../apps/updateCheck';
import type { LauncherUpdateStatus } from '../platform';

export interface PendingLaunch {
  appId: string;
  args: string[];
  name?: string;
}

export interface AppState {
  online: boolean;
  /** Count of available updates, for the badge and the tray. */
  updates: number;
  /** Unread server notifications that pass the user's preferences (0 when signed out). */
  unread: number;
  launcherUpdate: LauncherUpdateStatus | null;
  quickOpen: boolean;
  /** A launch waiting for sign-in. */
  pendingLaunch: PendingLaunch | null;
  /** The last update check's rows (the badge counts them); null until read or made. */
  updateCheck: KeptCheck | null;
}

export type AppStore = ReturnType<typeof createAppStore>;

export function createAppStore() {
  return createStore<AppState>(() => ({
    online: true,
    updates: 0,
    unread: 0,
    launcherUpdate: null,
    quickOpen: false,
    pendingLaunch: null,
    updateCheck: null,
  }));
}
