// What the simulator plays for installed applications: the list and its launch and close
// commands, a running copy that holds an install in "waitingClose" until it closes, the free
// disk space the install checks see (and a cache that never fills), and the updates the
// simulated release service offers.

import type { InstalledApp, JobSnapshot, JsonValue } from '../types';
import { optText, text, type Commands, type SimContext } from './context';
import { fail } from './decode';
import { installRoot } from './settings';
import type { SimData } from './state';

/** Free and total bytes the simulated disk reports, unless a test sets another figure. */
export const SIM_DISK_FREE = 64 * 2 ** 30;
export const SIM_DISK_TOTAL = 256 * 2 ** 30;

export function isRunning(data: SimData, appId: string): boolean {
  return data.installed.some((a) => a.id === appId && a.running);
}

/** Marks an installed application as running or closed; false when it is not installed. */
export function setRunning(data: SimData, appId: string, running: boolean): boolean {
  const app = data.installed.find((a) => a.id === appId);
  if (!app) return false;
  app.running = running;
  return true;
}

/** The installed applications in id order, as the core lists them. */
export function sortedInstalled(data: SimData): InstalledApp[] {
  return [...data.installed].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

/**
 * The state after "verifying" (or while "waitingClose"): an install, update or repair waits
 * while its application runs; an uninstall never gets there.
 */
export function afterVerify(data: SimData, job: JobSnapshot): 'waitingClose' | 'installing' {
  return job.kind !== 'uninstall' && isRunning(data, job.targetId) ? 'waitingClose' : 'installing';
}

export interface SimApps {
  /** Starts or closes an installed application, as the user would, emitting the new list. */
  setRunning(appId: string, running: boolean): void;
  /** The free bytes every disk query answers from now on. */
  setDiskFree(bytes: number): void;
  readonly commands: Commands<
    | 'listInstalledApps'
    | 'launchApp'
    | 'requestCloseApp'
    | 'forceCloseApp'
    | 'checkUpdates'
    | 'getDiskFree'
    | 'cleanCache'
  >;
}

export function createSimApps(ctx: SimContext): SimApps {
  const { store, log } = ctx;
  let diskFree = SIM_DISK_FREE;

  return {
    setRunning(appId, running) {
      const data = store.update((d) => {
        setRunning(d, appId, running);
        return d;
      });
      ctx.emit('platform://installed-apps-changed', sortedInstalled(data) as unknown as JsonValue);
    },
    setDiskFree(bytes) {
      diskFree = bytes;
    },
    commands: {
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

      getDiskFree(a) {
        const path = optText(a, 'path') ?? installRoot(store.load());
        return { path, freeBytes: diskFree, totalBytes: SIM_DISK_TOTAL };
      },

      cleanCache: () => ({ freedBytes: 0 }),
    },
  };
}
