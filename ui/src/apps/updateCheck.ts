// The one update check behind the badge, the tray, the update reminders and the updates page:
// the core's check, the release choice of each update, and the result kept in the page's state
// and in the interface's store. Every place shows the kept rows, so the page and the badge
// never disagree, and a page opened after a recent check shows it without checking again.

import type { Settings } from '../platform';
import type { Services } from '../shell/services';
import { fetchReleases, readStored, writeStored } from './data';
import { buildRow, CHECKED_KEY, ROWS_KEY, type UpdateRow } from './updates';

export interface KeptCheck {
  rows: UpdateRow[];
  /** When the rows were found; null when no check has been kept. */
  checkedAt: number | null;
}

// Keyed by the page-wide store: the background work holds a copy of the services (with its own
// event source), and the page and its background work must share one.
const running = new WeakMap<object, Promise<UpdateRow[]>>();
const loading = new WeakMap<object, Promise<KeptCheck>>();

const isRow = (r: unknown): r is UpdateRow => {
  const x = r as Partial<UpdateRow> | null;
  return !!x && typeof x === 'object' && !!x.update && typeof x.update.targetId === 'string' && typeof x.update.latestVersion === 'string' && !!x.release;
};

/** Keeps rows as the current check: the page's state, the badge's count and the store. */
export function keepCheck(s: Services, rows: UpdateRow[], checkedAt: number | null): void {
  s.app.setState({ updateCheck: { rows, checkedAt }, updates: rows.length });
  void writeStored(s, ROWS_KEY, rows);
  if (checkedAt !== null) void writeStored(s, CHECKED_KEY, { lastCheckedAt: checkedAt });
}

/** The kept rows without the target's row (its update was installed). */
export function dropRow(s: Services, targetId: string): void {
  const kept = s.app.getState().updateCheck;
  if (!kept || !kept.rows.some((r) => r.update.targetId === targetId)) return;
  keepCheck(s, kept.rows.filter((r) => r.update.targetId !== targetId), kept.checkedAt);
}

/**
 * The kept check: the page's own, else the one an earlier run stored (read once per page).
 * Stored rows without their time, or a time without readable rows, count as no check.
 */
export function keptCheck(s: Services): Promise<KeptCheck> {
  const here = s.app.getState().updateCheck;
  if (here) return Promise.resolve(here);
  let p = loading.get(s.app);
  if (!p) {
    p = (async () => {
      const [checked, stored] = await Promise.all([
        readStored<{ lastCheckedAt?: unknown } | null>(s, CHECKED_KEY, null),
        readStored<unknown>(s, ROWS_KEY, null),
      ]);
      const rows = Array.isArray(stored) ? stored.filter(isRow) : null;
      const at = typeof checked?.lastCheckedAt === 'number' && rows !== null ? checked.lastCheckedAt : null;
      // A check that finished meanwhile is newer than what was stored.
      if (!s.app.getState().updateCheck) s.app.setState({ updateCheck: { rows: rows ?? [], checkedAt: at }, updates: (rows ?? []).length });
      return s.app.getState().updateCheck!;
    })();
    loading.set(s.app, p);
  }
  return p;
}

async function check(s: Services): Promise<UpdateRow[]> {
  const [updates, installed, settings] = await Promise.all([
    s.platform.checkUpdates(),
    s.platform.listInstalledApps(),
    s.platform.settingsGet().catch(() => ({}) as Settings),
  ]);
  const channel = typeof settings['update.channel'] === 'string' ? (settings['update.channel'] as string) : 'stable';
  const docs = await Promise.all(updates.map((u) => fetchReleases(s.api, u.targetId)));
  const rows = updates.map((u, i) => buildRow(u, docs[i]!.releases, installed, channel)).filter((r): r is UpdateRow => r !== null);
  keepCheck(s, rows, Date.now());
  return rows;
}

/**
 * Checks for updates and keeps the rows; one check at a time (a second caller joins the one
 * running). Fails with the core's or the service's error, keeping the previous rows.
 */
export function runUpdateCheck(s: Services): Promise<UpdateRow[]> {
  let p = running.get(s.app);
  if (!p) {
    p = check(s).finally(() => running.delete(s.app));
    running.set(s.app, p);
  }
  return p;
}
