// The rules of the store, installed and updates pages that hold no view: card states, the
// store install’s error mapping and space check, the update space estimate, update-all slots,
// automatic updates and their pause after failures, row texts and the installed list’s order.

import { formatNumber, GIB, MIB, t } from '../i18n/format';
import { ACTIVE_JOB_STATES } from '../notify/jobToasts';
import type { InstalledApp, JobSnapshot, JobState } from '../platform';
import { isOfficeId, officeOrder } from './office';
import { compareVersions } from './versions';

/** States in which a card shows its job: those of the job toasts, and a rollback. */
export const CARD_JOB_STATES: ReadonlySet<JobState> = new Set<JobState>([...ACTIVE_JOB_STATES, 'rollingBack']);

/** A job still at work: any state but the three final ones. */
export function isActiveJob(job: JobSnapshot | undefined | null): boolean {
  return !!job && job.state !== 'installed' && job.state !== 'failed' && job.state !== 'cancelled';
}

/** States in which a job can be paused or cancelled. */
export const CONTROLLABLE_STATES: ReadonlySet<JobState> = new Set(['queued', 'downloading', 'paused', 'verifying', 'waitingClose']);

export type CardState = 'comingSoon' | 'web' | 'installing' | 'updateAvailable' | 'installed' | 'notInstalled';

export interface CardApp {
  id: string;
  kind?: string;
  status?: string;
  latest?: string;
}

export function cardState(app: CardApp, installed: InstalledApp | undefined, job: JobSnapshot | undefined): CardState {
  if (app.status === 'coming-soon') return 'comingSoon';
  if (app.kind === 'web') return 'web';
  if (job && CARD_JOB_STATES.has(job.state)) return 'installing';
  if (!installed) return 'notInstalled';
  if (app.latest && compareVersions(installed.version, app.latest) < 0) return 'updateAvailable';
  return 'installed';
}

// ---- the store install --------------------------------------------------------------------

export type StoreErrorKind = 'offline' | 'release' | 'disk' | 'hash' | 'net' | 'install';

export const STORE_ERROR_TEXT: Readonly<Record<StoreErrorKind, string>> = {
  offline: 'store.needNet',
  release: 'store.err.release',
  disk: 'store.err.disk',
  hash: 'store.err.signature',
  net: 'store.err.download',
  install: 'store.err.install',
};

/** The kind of failure of a job that the core answered already failed. */
export function storeErrorOf(code: string | undefined): StoreErrorKind {
  switch (code) {
    case 'E-UPD-021':
      return 'hash';
    case 'E-UPD-010':
    case 'E-UPD-011':
      return 'disk';
    case 'E-UPD-001':
    case 'E-UPD-020':
      return 'net';
    default:
      return 'install';
  }
}

/** Bytes missing for a store install: it needs twice the installer's size free; 0 when it fits. */
export function storeShortfall(installerBytes: number, freeBytes: number): number {
  return Math.max(0, 2 * installerBytes - freeBytes);
}

/** A missing amount: GB rounded up to one decimal from 1 GiB, else whole MB rounded up, at least 1. */
export function shortfallText(bytes: number): string {
  if (bytes >= GIB) return formatNumber(Math.ceil((bytes / GIB) * 10) / 10, 1) + ' GB';
  return formatNumber(Math.max(1, Math.ceil(bytes / MIB))) + ' MB';
}

// ---- updates: space, slots, automatic updates ----------------------------------------------

export const DOWNLOAD_MARGIN = 500 * MIB;

export interface SpaceNeed {
  download: number;
  install: number;
}

/**
 * What an update needs: installed size = the release’s when positive, else three times the
 * download; the download drive needs download + 1.2 × installed + 500 MiB, the install drive
 * 1.2 × installed.
 */
export function updateSpaceNeed(downloadBytes: number, installedBytes: number | undefined): SpaceNeed {
  const installed = installedBytes && installedBytes > 0 ? installedBytes : 3 * downloadBytes;
  return { download: downloadBytes + 1.2 * installed + DOWNLOAD_MARGIN, install: 1.2 * installed };
}

/** The larger of the two shortfalls (0 when both fit). */
export function updateShortfall(need: SpaceNeed, freeDownload: number, freeInstall: number): number {
  return Math.max(0, need.download - freeDownload, need.install - freeInstall);
}

/** A shortfall in GB, rounded up to one decimal. */
export function shortfallGB(bytes: number): string {
  return formatNumber(Math.ceil(Math.round((bytes / GIB) * 1e6) / 1e5) / 10, 1);
}

export const DOWNLOAD_PLACES = 2;
const DOWNLOAD_STATES: ReadonlySet<JobState> = new Set(['queued', 'downloading', 'verifying']);

/** Free download places: 2 less the jobs queued, downloading or verifying. */
export function freeDownloadSlots(jobs: Iterable<JobSnapshot>): number {
  let busy = 0;
  for (const j of jobs) if (DOWNLOAD_STATES.has(j.state)) busy++;
  return Math.max(0, DOWNLOAD_PLACES - busy);
}

export type ItemKind = 'app' | 'office' | 'plugin';

export function itemKind(app: { id: string; hostAppId?: string | null }): ItemKind {
  if (app.hostAppId) return 'plugin';
  if (isOfficeId(app.id)) return 'office';
  return 'app';
}

export interface FailureRecord {
  version: string;
  count: number;
  autoPausedUntil?: number;
}

export const FAILURES_BEFORE_PAUSE = 3;
export const AUTO_PAUSE_MS = 24 * 3_600_000;

/** The record after one more failure of `version`: counts restart for another version. */
export function recordFailure(prev: FailureRecord | undefined, version: string, now: number): FailureRecord {
  const count = prev && prev.version === version ? prev.count + 1 : 1;
  const rec: FailureRecord = { version, count };
  if (count >= FAILURES_BEFORE_PAUSE) rec.autoPausedUntil = prev?.autoPausedUntil && count > FAILURES_BEFORE_PAUSE ? prev.autoPausedUntil : now + AUTO_PAUSE_MS;
  return rec;
}

export function autoPaused(rec: FailureRecord | undefined, version: string, now: number): boolean {
  return !!rec && rec.version === version && rec.autoPausedUntil !== undefined && rec.autoPausedUntil > now;
}

export interface AutoContext {
  online: boolean;
  metered: boolean;
  mode: string;
  autoOfficePlugins: boolean;
  now: number;
}

export interface AutoRow {
  targetId: string;
  version: string;
  kind: ItemKind;
  running: boolean;
}

/** Whether a row may be updated automatically now. */
export function mayAutoUpdate(row: AutoRow, job: JobSnapshot | undefined, failure: FailureRecord | undefined, ctx: AutoContext): boolean {
  if (!ctx.online || ctx.metered || isActiveJob(job)) return false;
  if (autoPaused(failure, row.version, ctx.now)) return false;
  if (row.kind === 'app') return ctx.mode === 'auto_on_close' && !row.running;
  return ctx.autoOfficePlugins;
}

// ---- row texts ------------------------------------------------------------------------------

export const SPEED_JUDGED_AFTER_MS = 5_000;

const STATE_KEYS: Partial<Record<JobState, string>> = {
  queued: 'upd.progress.queued',
  verifying: 'upd.progress.verifying',
  waitingClose: 'upd.progress.waitingClose',
  installing: 'upd.progress.installing',
  finalizing: 'upd.progress.finalizing',
  rollingBack: 'upd.progress.rollingBack',
};

/** Codes of "E-UPD-" failures that have their own text; the others read "upd.err.020". */
export const UPD_ERROR_CODES: ReadonlySet<string> = new Set(['001', '002', '003', '010', '011', '020', '021', '030', '031', '032', '033', '040', '041', '050', '051']);

export function updErrorKey(code: string | undefined, fallback = 'upd.err.020'): string {
  const m = /^E-UPD-(\d{3})$/.exec(code ?? '');
  return m && UPD_ERROR_CODES.has(m[1]!) ? `upd.err.${m[1]}` : fallback;
}

const mb = (bytes: number) => formatNumber(Math.round((bytes / MIB) * 10) / 10, 1);

/**
 * A row’s progress text. `downloadingSince` is when the job was first seen downloading.
 */
export function rowProgressText(job: JobSnapshot, downloadingSince: number | undefined, now: number): string {
  if (job.state === 'downloading') {
    const base = t('upd.progress.downloading', { done: mb(job.bytesDone), total: mb(job.bytesTotal) });
    const long = downloadingSince !== undefined && now - downloadingSince >= SPEED_JUDGED_AFTER_MS;
    if (!long) return base;
    if (!job.speedBps || job.speedBps <= 0) return t('upd.progress.waitingNet');
    const minutes = Math.max(1, Math.ceil(Math.max(0, job.bytesTotal - job.bytesDone) / job.speedBps / 60));
    return base + ' · ' + t('upd.progress.minutesLeft', { minutes });
  }
  if (job.state === 'paused') {
    if (job.pauseCause === 'offline') return t('upd.pausedNoNet');
    if (job.pauseCause === 'metered') return t('upd.metered.ask');
    return t('upd.pausedUser');
  }
  if (job.state === 'failed') return t(updErrorKey(job.errorCode));
  const key = STATE_KEYS[job.state];
  return key ? t(key) : '';
}

/** "upd.lastChecked": just now under a minute, then minutes, hours (from 60) and days (from 1,440). */
export function lastCheckedText(checkedAt: number, now: number): string {
  const minutes = Math.floor(Math.max(0, now - checkedAt) / 60_000);
  if (minutes < 1) return t('upd.lastChecked', { when: t('upd.when.now') });
  if (minutes < 60) return t('upd.lastChecked', { when: t('upd.when.minutes', { n: minutes }) });
  if (minutes < 1440) return t('upd.lastChecked', { when: t('upd.when.hours', { n: Math.floor(minutes / 60) }) });
  return t('upd.lastChecked', { when: t('upd.when.days', { n: Math.floor(minutes / 1440) }) });
}

export interface HistoryEntry {
  id: string;
  kind: string;
  from: string;
  to: string;
  at: number;
}

export const HISTORY_MAX = 50;
const DAY_MS = 86_400_000;

/** Finished updates of the last 30 days, newest first, at most 10. */
export function recentUpdates(history: readonly HistoryEntry[], now: number): HistoryEntry[] {
  return history
    .filter((h) => now - h.at <= 30 * DAY_MS)
    .sort((a, b) => b.at - a.at)
    .slice(0, 10);
}

/** "today", "yesterday" or the date key and value of a recent entry (local days). */
export function recentDay(at: number, now: number): 'today' | 'yesterday' | 'date' {
  const day = (ms: number) => {
    const d = new Date(ms);
    return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  };
  const diff = Math.round((day(now) - day(at)) / DAY_MS);
  return diff === 0 ? 'today' : diff === 1 ? 'yesterday' : 'date';
}

// ---- the installed list -------------------------------------------------------------------

// Made on first use: a collator holds the language's sorting tables, which a page that sorts
// no names never needs.
let collator: Intl.Collator | null = null;

/** Names in Vietnamese order, ignoring case and tone marks. */
export function compareNames(a: string, b: string): number {
  collator ??= new Intl.Collator('vi', { sensitivity: 'base' });
  return collator.compare(a, b);
}

export interface InstalledRow {
  app: InstalledApp;
  kind: ItemKind;
  /** A plugin listed under its host. */
  nested: boolean;
}

export type InstalledFilter = 'all' | 'apps' | 'plugins';

/**
 * The installed page’s rows: applications by name, each followed by its plugins; then the
 * office applications in suffix order; then plugins whose host is not installed.
 */
export function installedRows(apps: readonly InstalledApp[], filter: InstalledFilter = 'all'): InstalledRow[] {
  const byName = (a: InstalledApp, b: InstalledApp) => compareNames(a.name || a.id, b.name || b.id);
  const plain = apps.filter((a) => itemKind(a) === 'app').sort(byName);
  const office = apps.filter((a) => itemKind(a) === 'office').sort((a, b) => officeOrder(a.id) - officeOrder(b.id));
  const plugins = apps.filter((a) => itemKind(a) === 'plugin').sort(byName);
  const hosts = new Set(apps.map((a) => a.id));
  const rows: InstalledRow[] = [];
  for (const host of plain) {
    if (filter !== 'plugins') rows.push({ app: host, kind: 'app', nested: false });
    if (filter !== 'apps') for (const p of plugins.filter((p) => p.hostAppId === host.id)) rows.push({ app: p, kind: 'plugin', nested: filter === 'all' });
  }
  if (filter !== 'plugins') for (const o of office) rows.push({ app: o, kind: 'office', nested: false });
  if (filter !== 'apps') for (const p of plugins.filter((p) => !hosts.has(p.hostAppId!))) rows.push({ app: p, kind: 'plugin', nested: false });
  return rows;
}

/** An installed size: GB with one decimal from 1 GiB, else whole MB; unknown while 0 or less. */
export function installedSizeText(bytes: number): string {
  if (!(bytes > 0)) return t('inst.size.calculating');
  if (bytes >= GIB) return formatNumber(Math.round((bytes / GIB) * 10) / 10, 1) + ' GB';
  return formatNumber(Math.max(1, Math.round(bytes / MIB))) + ' MB';
}

/**
 * The header's total: unknown while an item's size is not measured yet (the core lists 0 until
 * it is); an item whose program is missing counts with what it measured. Nothing installed is
 * a known total of "0 B".
 */
export function installedTotalText(apps: readonly Pick<InstalledApp, 'installedSizeBytes' | 'exePath'>[]): string {
  if (apps.some((a) => !(a.installedSizeBytes > 0) && a.exePath)) return t('inst.size.calculating');
  const total = apps.reduce((n, a) => n + Math.max(0, a.installedSizeBytes || 0), 0);
  return total > 0 ? installedSizeText(total) : formatNumber(0) + ' B';
}
