// Server data of the store, installed, updates and office pages: the query keys, the cached
// catalogue views, the release documents, and the store’s install and update operation.

import { useQuery } from '@tanstack/react-query';
import { useEffect, useMemo, useState } from 'react';
import { isApiError } from '../api/errors';
import { path, type ApiClient } from '../api/client';
import { normaliseCatalog, type Catalog } from '../api/service';
import { t } from '../i18n/format';
import { openWebTool, type ToolOpen } from '../home/webOpen';
import { PlatformError, type JobKind, type JobSnapshot } from '../platform';
import type { Services } from '../shell/services';
import { jobViewOf } from './jobView';
import { shortfallText, STORE_ERROR_TEXT, storeErrorOf, storeShortfall, type StoreErrorKind } from './rules';
import type { PageRelease } from './versions';

import { appIdentity, cacheKey, suiteApps, type AppIdentity, type CachedView } from './names';

export { cacheKey, type CachedView };

/** Query keys of the area, from one factory. */
export const appsKeys = {
  catalog: (name: CachedView) => ['apps', 'catalog', name] as const,
  releases: (id: string) => ['apps', 'releases', id] as const,
  bundle: (id: string) => ['apps', 'bundle', id] as const,
  detail: (id: string) => ['apps', 'detail', id] as const,
  office: () => ['apps', 'office'] as const,
  usage: () => ['apps', 'usage'] as const,
  /** The folder new installs go into, with its free space. */
  installRoot: () => ['apps', 'installRoot'] as const,
};

export const VIEW_TIMEOUT_MS = 10_000;

export interface CachedData {
  data: Catalog;
  fetchedAt: number;
  /** Cached data shown after a failed fetch. */
  stale: boolean;
  /** Seconds before trying again, when the fetch failed because the service is busy (5xx, 429). */
  busyRetry?: number;
}

export const BUSY_RETRY_S = 30;


async function readCache(s: Services, name: CachedView): Promise<{ fetchedAt: number; data: unknown } | null> {
  try {
    const text = await s.platform.storageGet(cacheKey(name));
    if (text === null) return null;
    const v = JSON.parse(text) as { fetchedAt?: unknown; data?: unknown };
    return typeof v.fetchedAt === 'number' && v.data !== null && typeof v.data === 'object' ? { fetchedAt: v.fetchedAt, data: v.data } : null;
  } catch {
    return null;
  }
}

/**
 * The catalogue for a view: fetched, and kept under the view’s name; cached data is shown as
 * stale when the fetch fails; with nothing cached, a failed fetch or 10 s without an answer is
 * an error.
 */
export async function fetchCachedCatalog(s: Services, name: CachedView): Promise<CachedData> {
  try {
    const raw = await s.api.get('/api/catalog.json', { timeoutMs: VIEW_TIMEOUT_MS });
    const data = normaliseCatalog(raw);
    const fetchedAt = Date.now();
    void s.platform.storageSet(cacheKey(name), JSON.stringify({ fetchedAt, data })).catch(() => {});
    return { data, fetchedAt, stale: false };
  } catch (err) {
    const cached = await readCache(s, name);
    if (!cached) throw err;
    const busy = isApiError(err) && (err.status >= 500 || err.status === 429);
    return { data: normaliseCatalog(cached.data), fetchedAt: cached.fetchedAt, stale: true, ...(busy ? { busyRetry: (err as { retryAfter?: number }).retryAfter ?? BUSY_RETRY_S } : {}) };
  }
}

/** The query of a view's catalogue, for its hook and for asking ahead (home's prefetch). */
export const catalogQuery = (s: Services, name: CachedView = 'catalog') => ({
  queryKey: appsKeys.catalog(name),
  queryFn: () => fetchCachedCatalog(s, name),
  retry: false,
  staleTime: 60_000,
});

export function useCatalog(s: Services, name: CachedView = 'catalog') {
  return useQuery(catalogQuery(s, name));
}

export interface AppNames {
  /** The suite's own applications, in the catalogue's order; empty until a catalogue is known. */
  suite: string[];
  /** An application's name, mark and colour (see `appIdentity`). */
  identity(id: string, installedName?: string | null): AppIdentity;
  /** False while the first catalogue is being fetched: names are ids until it comes. */
  settled: boolean;
}

/** Who the applications are, from the store's last catalogue (its cached copy while offline). */
export function useAppNames(s: Services): AppNames {
  const query = useCatalog(s);
  const data = query.data?.data;
  const settled = query.status !== 'pending' || query.fetchStatus !== 'fetching';
  return useMemo(
    () => ({ suite: suiteApps(data), identity: (id, installedName) => appIdentity(id, data, installedName), settled }),
    [data, settled],
  );
}

export interface ReleasesDoc {
  latest?: string;
  releases: PageRelease[];
}

export async function fetchReleases(api: ApiClient, id: string): Promise<ReleasesDoc> {
  const doc = await api.get<{ latest?: unknown; releases?: unknown }>(path`/api/apps/${id}/releases.json`);
  const releases = Array.isArray(doc?.releases) ? (doc.releases.filter((r) => r && typeof (r as PageRelease).version === 'string') as PageRelease[]) : [];
  return { latest: typeof doc?.latest === 'string' ? doc.latest : undefined, releases };
}

export interface BundleInfo {
  version: string;
  published?: string;
  channel?: string;
  notes?: string;
  totalSize: number;
}

/** The application's bundle, or null when the service has none (404). */
export async function fetchBundle(api: ApiClient, id: string): Promise<BundleInfo | null> {
  try {
    const b = await api.get<Partial<BundleInfo>>(path`/api/apps/${id}/bundle`);
    if (!b || typeof b.version !== 'string') return null;
    return { ...b, version: b.version, totalSize: typeof b.totalSize === 'number' ? b.totalSize : 0 };
  } catch (err) {
    if (isApiError(err) && err.status === 404) return null;
    throw err;
  }
}

/** The release a store install takes: the bundle, else the release equal to latest, else the first. */
export async function storeRelease(api: ApiClient, id: string, latest: string | undefined): Promise<{ version: string; size: number } | null> {
  const bundle = await fetchBundle(api, id);
  if (bundle) return { version: bundle.version, size: bundle.totalSize };
  const doc = await fetchReleases(api, id);
  const r = doc.releases.find((x) => x.version === (latest ?? doc.latest)) ?? doc.releases[0];
  return r ? { version: r.version, size: r.installer?.size ?? 0 } : null;
}

export type StoreOutcome = { ok: true; job: JobSnapshot } | { ok: false; kind: StoreErrorKind; code?: string; missing?: number };

/**
 * Installs or updates from the store: the network, the release, twice its size free on the
 * default folder, then the job; a job the core answers already failed is mapped to its kind.
 */
export async function storeInstall(s: Services, id: string, kind: Extract<JobKind, 'install' | 'update'>, latest: string | undefined): Promise<StoreOutcome> {
  if (!s.app.getState().online) return { ok: false, kind: 'offline' };
  let release: { version: string; size: number } | null;
  try {
    release = await storeRelease(s.api, id, latest);
  } catch {
    release = null;
  }
  if (!release) return { ok: false, kind: 'release' };
  try {
    const disk = await s.platform.getDiskFree();
    const missing = storeShortfall(release.size, disk.freeBytes);
    if (missing > 0) return { ok: false, kind: 'disk', missing };
    const job = await s.platform.startJob(id, kind, { version: release.version });
    jobViewOf(s.platform).take(job);
    if (job.state === 'failed') return { ok: false, kind: storeErrorOf(job.errorCode), code: job.errorCode };
    return { ok: true, job };
  } catch (err) {
    return { ok: false, kind: 'install', code: err instanceof PlatformError ? err.code : undefined };
  }
}

/** Shows a store install's failure as an error toast, deduplicated by kind, code and name. */
export function showStoreError(s: Services, outcome: Exclude<StoreOutcome, { ok: true }>, name: string): void {
  const body = outcome.kind === 'disk' && outcome.missing ? t('store.err.diskNeed', { need: shortfallText(outcome.missing) }) : undefined;
  s.notify.toasts.show({
    kind: 'error',
    code: 'E-POP-001',
    title: t(STORE_ERROR_TEXT[outcome.kind], { app: name }),
    body,
    dedupeKey: `store:${outcome.kind}:${outcome.code ?? ''}:${name}`,
    userInitiated: true,
  });
}

/** Installs or updates from a page, showing a failure. */
export async function installFromStore(s: Services, id: string, kind: 'install' | 'update', latest: string | undefined, name: string): Promise<boolean> {
  const outcome = await storeInstall(s, id, kind, latest);
  if (!outcome.ok) showStoreError(s, outcome, name);
  return outcome.ok;
}

/**
 * Opens a web application, tool or AI tool by the web-tool rule (the tool site through the
 * sign-in hand-off, other allowed hosts directly), with a toast when it cannot: no network, an
 * address refused, or no browser that opened it (`failedText`, else the general browser text).
 */
export async function openWebAddress(
  s: Services,
  id: string,
  url: string | undefined | null,
  options: { allowedHosts?: readonly string[]; count?: boolean; failedText?: string } = {},
): Promise<ToolOpen> {
  const outcome = url ? await openWebTool(s, id, url, options) : 'refused';
  if (outcome === 'offline') s.notify.toasts.show({ kind: 'warning', title: t('store.needNet'), dedupeKey: 'store:offline', userInitiated: true });
  else if (outcome === 'refused') s.notify.toasts.show({ kind: 'error', code: 'E-POP-001', title: t('pop.err.generic'), userInitiated: true });
  else if (outcome === 'failed') s.notify.toasts.show({ kind: 'error', code: 'E-POP-001', title: options.failedText ?? t('pal.err.browser'), dedupeKey: 'open:failed:' + id, userInitiated: true });
  return outcome;
}

/** Values kept in the interface's key/value store as JSON; a missing or unreadable one gives the fallback. */
export async function readStored<T>(s: Services, key: string, fallback: T): Promise<T> {
  try {
    const text = await s.platform.storageGet(key);
    return text === null ? fallback : (JSON.parse(text) as T);
  } catch {
    return fallback;
  }
}

/** Writes a value of the page's own; a failure is ignored. */
export function writeStored(s: Services, key: string, value: unknown): Promise<void> {
  return s.platform.storageSet(key, JSON.stringify(value)).catch(() => {});
}

/** The current time, refreshed every `ms` (for relative texts). */
export function useNow(ms = 1000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const h = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(h);
  }, [ms]);
  return now;
}
