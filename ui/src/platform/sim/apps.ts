// What the simulator plays for installed applications beyond the job steps: a running copy
// that holds an install in "waitingClose" until it closes, the free disk space the install
// checks see, and pauses for a cause (a metered link, no network).

import type { JobSnapshot } from '../types';
import type { SimData } from './state';

/** Free and total bytes the simulated disk reports, unless a test sets another figure. */
export const SIM_DISK_FREE = 64 * 2 ** 30;
export const SIM_DISK_TOTAL = 256 * 2 ** 30;

export interface SimAppsState {
  diskFree: number;
}

export function createSimApps(): SimAppsState {
  return { diskFree: SIM_DISK_FREE };
}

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

/**
 * The state after "verifying" (or while "waitingClose"): an install, update or repair waits
 * while its application runs; an uninstall never gets there.
 */
export function afterVerify(data: SimData, job: JobSnapshot): 'waitingClose' | 'installing' {
  return job.kind !== 'uninstall' && isRunning(data, job.targetId) ? 'waitingClose' : 'installing';
}
