// The account page's server data: query keys, the profile read (kept in "me.json" for offline
// use) and the devices of the account.

import type { QueryClient } from '@tanstack/react-query';
import { KEYS, toUser } from '../api/session';
import type { Services } from '../shell/services';
import { readCachedProfile, type CachedProfile } from './accountRules';
import type { AccountDevice } from './calls';
import { deviceRecord } from '../api/device';

export const accountKeys = {
  all: ['account'] as const,
  me: () => ['account', 'me'] as const,
  cached: () => ['account', 'me', 'cached'] as const,
  devices: () => ['account', 'devices'] as const,
};

/** Keeps a fresh profile: the query cache, "me.json", and the session's copy of the user. */
export async function keepProfile(s: Services, client: QueryClient, profile: Record<string, unknown>): Promise<void> {
  const at = Date.now();
  client.setQueryData(accountKeys.me(), profile);
  client.setQueryData(accountKeys.cached(), { profile, at } satisfies CachedProfile);
  await s.platform.storageSet(KEYS.me, JSON.stringify({ profile, at })).catch(() => {});
  const user = toUser(profile);
  const current = s.session.store.getState().user;
  if (user && current && user.userId === current.userId && (user.name !== current.name || user.email !== current.email)) {
    await s.platform.storageSet(KEYS.user, JSON.stringify(user)).catch(() => {});
    s.session.store.setState({ user });
  }
}

export const meQuery = (s: Services, client: QueryClient) => ({
  queryKey: accountKeys.me(),
  queryFn: async () => {
    const profile = await s.service.me();
    await keepProfile(s, client, profile);
    return profile;
  },
  retry: false,
});

export const cachedMeQuery = (s: Services) => ({
  queryKey: accountKeys.cached(),
  queryFn: async () => readCachedProfile(await s.platform.storageGet(KEYS.me).catch(() => null)),
  staleTime: Infinity,
});

export const devicesQuery = (s: Services) => ({
  queryKey: accountKeys.devices(),
  queryFn: async (): Promise<AccountDevice[]> => {
    const answer = await s.service.devices(deviceRecord(await s.platform.getDeviceInfo()));
    return Array.isArray(answer?.devices) ? (answer.devices as AccountDevice[]).filter((d) => typeof d?.id === 'string') : [];
  },
  retry: false,
});
