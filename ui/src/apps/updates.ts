// The updates page’s model: a row per update with its chosen release, the check’s failure
// banner, the history of finished updates and the stored values of the page.

import { isApiError } from '../api/errors';
import { isPlatformError, type AvailableUpdate, type InstalledApp } from '../platform';
import { HISTORY_MAX, itemKind, type HistoryEntry, type ItemKind } from './rules';
import { chooseRelease, type PageRelease } from './versions';

export const CHECKED_KEY = 'updates.json';
export const ROWS_KEY = 'updates.rows';
export const HISTORY_KEY = 'history.json';
export const FAILURES_KEY = 'updates.failures';
export const RECHECK_AFTER_MS = 30 * 60_000;

export interface UpdateRow {
  update: AvailableUpdate;
  release: PageRelease;
  name: string;
  kind: ItemKind;
  hostId: string | null;
  running: boolean;
}

/**
 * The row of an update: the release chosen among the target’s releases (none gives no row),
 * with the chosen version, the installer’s size when set and the release’s close requirement.
 */
export function buildRow(update: AvailableUpdate, releases: readonly PageRelease[], installed: readonly InstalledApp[], channel: string): UpdateRow | null {
  const app = installed.find((a) => a.id === update.targetId);
  const kind = app ? itemKind(app) : 'app';
  const release = chooseRelease(releases, app?.version ?? update.installedVersion, channel, kind === 'plugin');
  if (!release) return null;
  const size = release.installer?.size;
  return {
    update: {
      ...update,
      latestVersion: release.version,
      sizeBytes: typeof size === 'number' && size > 0 ? size : update.sizeBytes,
      requiresClose: release.requiresClose ?? update.requiresClose,
    },
    release,
    name: app?.name || update.targetId,
    kind,
    hostId: app?.hostAppId ?? null,
    running: app?.running ?? false,
  };
}

/** The banner text of a failed check: invalid signature, a server error, else a general failure. */
export function checkErrorKey(err: unknown): string {
  if (isPlatformError(err)) {
    if (err.code === 'E-UPD-002') return 'upd.err.002';
    if (err.code === 'E-UPD-003') return 'upd.err.003';
    return 'upd.err.001';
  }
  if (isApiError(err)) {
    if (err.code === 'BAD_SIGNATURE') return 'upd.err.002';
    if (err.status >= 500) return 'upd.err.003';
  }
  return 'upd.err.001';
}

/** The history with one more finished update, newest first, at most 50. */
export function addHistory(history: readonly HistoryEntry[], entry: HistoryEntry): HistoryEntry[] {
  return [entry, ...history].slice(0, HISTORY_MAX);
}

/** Whether the page checks on opening: online and never checked, checked over 30 minutes ago, or no rows kept. */
export function shouldCheck(online: boolean, lastCheckedAt: number | null, storedRows: number | null, now: number): boolean {
  return online && (lastCheckedAt === null || now - lastCheckedAt > RECHECK_AFTER_MS || storedRows === null);
}
