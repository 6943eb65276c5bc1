// Server and core data of the daily pages, through one query-key factory.

import { useQuery, useQueryClient, type QueryClient } from '@tanstack/react-query';
import { useEffect, useRef } from 'react';
import { catalogQuery, useCatalog as useKeptCatalog } from '../apps/data';
import { t } from '../i18n/format';
import type { InstalledApp } from '../platform';
import { useServices, useSlice } from '../shell/context';
import type { Services } from '../shell/services';
import { PINS_KEY, pinsText, readPins, type Pin } from './pins';
import { PALETTE_USAGE_KEY, readPaletteUsage } from './usage';

export const dailyKeys = {
  installed: ['installed-apps'] as const,
  settings: ['settings'] as const,
  pins: ['daily', 'pins'] as const,
  paletteUsage: ['daily', 'palette-usage'] as const,
  usage: ['usage'] as const,
  me: ['daily', 'me'] as const,
  notifications: ['daily', 'notifications'] as const,
  prefs: ['daily', 'notification-prefs'] as const,
  pause: ['daily', 'pause'] as const,
  device: ['daily', 'device'] as const,
};

// What home shows, asked for alike by its hooks and ahead of it (prefetchHome).
const installedQuery = (s: Services) => ({ queryKey: dailyKeys.installed, queryFn: () => s.platform.listInstalledApps() });
const settingsQuery = (s: Services) => ({ queryKey: dailyKeys.settings, queryFn: () => s.platform.settingsGet() });
// Only this window changes the pins, through the query data and then the store: a refetch while a
// write is on its way would bring an older list back, so the list is read once.
const pinsQuery = (s: Services) => ({
  queryKey: dailyKeys.pins,
  queryFn: async () => readPins(await s.platform.storageGet(PINS_KEY).catch(() => null)),
  staleTime: Infinity,
});

/**
 * Starts asking for what home shows, for a start that will most likely show home: the answers
 * are in the cache when it mounts, instead of being asked for only then, after the session is
 * restored. Failures are left for home's own queries to meet again.
 */
export function prefetchHome(qc: QueryClient, s: Services): void {
  void qc.prefetchQuery(catalogQuery(s));
  void qc.prefetchQuery(installedQuery(s));
  void qc.prefetchQuery(settingsQuery(s));
  void qc.prefetchQuery(pinsQuery(s));
}

/**
 * The catalogue of home, quick open, the pins and the quick panel: the one the store views keep
 * (apps/data), so that offline or after a failed fetch they show the last kept copy; asked
 * again when the network comes back while only a kept copy, or nothing, is shown.
 */
export function useCatalog() {
  const s = useServices();
  const online = useSlice(s.app, (a) => a.online);
  const query = useKeptCatalog(s);
  const { refetch } = query;
  const missing = query.isError || query.data?.stale === true;
  const wasOnline = useRef(online);
  useEffect(() => {
    if (online && !wasOnline.current && missing) void refetch();
    wasOnline.current = online;
  }, [online, missing, refetch]);
  return query;
}

/** The installed applications, kept current by the core's change events. */
export function useInstalled() {
  const s = useServices();
  const qc = useQueryClient();
  useEffect(
    () =>
      s.platform.on('installed-apps-changed', (apps) => {
        if (Array.isArray(apps)) qc.setQueryData<InstalledApp[]>(dailyKeys.installed, apps);
        else void qc.invalidateQueries({ queryKey: dailyKeys.installed });
      }),
    [s, qc],
  );
  return useQuery(installedQuery(s));
}

export function useSettings() {
  const s = useServices();
  return useQuery(settingsQuery(s));
}

export function usePins() {
  const s = useServices();
  return useQuery(pinsQuery(s));
}

export function usePaletteUsage() {
  const s = useServices();
  return useQuery({ queryKey: dailyKeys.paletteUsage, queryFn: async () => readPaletteUsage(await s.platform.storageGet(PALETTE_USAGE_KEY).catch(() => null)) });
}

/** Rewrites "pins.json"; a failed write is shown and logged, and answers false. */
let pinsWrites: Promise<unknown> = Promise.resolve();

export async function savePins(s: Services, pins: readonly Pin[]): Promise<boolean> {
  // One write at a time, in the order they were asked for: the core may run two writes at once,
  // and the older list must never land last.
  const write = pinsWrites.then(() => s.platform.storageSet(PINS_KEY, pinsText(pins)));
  pinsWrites = write.catch(() => undefined);
  try {
    await write;
    return true;
  } catch {
    s.notify.toasts.show({ kind: 'error', code: 'editpins.err.write', title: t('editpins.err.write'), userInitiated: true });
    await s.platform.logWrite('error', 'E-PINS-002 pins.json not written').catch(() => {});
    return false;
  }
}
