// The web-service calls that the shell and the sign-in pages share.

import { path, type ApiClient } from './client';
import type { DeviceRecord } from './device';
import type { SignInAnswer } from './session';

export interface Catalog {
  apps: CatalogApp[];
  tools: unknown[];
  toolGroups: unknown[];
  collections: unknown[];
  plugins: unknown[];
  pluginCategories: unknown[];
  links: unknown[];
  pluginsEnabled: boolean;
  [key: string]: unknown;
}

export interface CatalogApp {
  id: string;
  name: string;
  summary?: string;
  kind?: 'desktop' | 'web';
  status?: 'available' | 'coming-soon';
  latest?: string;
  [key: string]: unknown;
}

const LIST_KEYS = ['apps', 'tools', 'toolGroups', 'collections', 'plugins', 'pluginCategories', 'links'] as const;

/** The catalogue with every missing list read as empty. */
export function normaliseCatalog(raw: unknown): Catalog {
  const src = raw !== null && typeof raw === 'object' && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
  const out: Record<string, unknown> = { ...src };
  for (const k of LIST_KEYS) out[k] = Array.isArray(src[k]) ? src[k] : [];
  out.pluginsEnabled = src.pluginsEnabled === true;
  return out as Catalog;
}

export interface LaunchToken {
  token: string;
  expiresIn: number;
}

export function serviceCalls(api: ApiClient) {
  return {
    health: () => api.get<{ status?: string }>('/api/health', { noRefresh: true }),
    catalog: async () => normaliseCatalog(await api.get('/api/catalog.json')),
    login: (email: string, password: string, device: DeviceRecord, signal?: AbortSignal) =>
      api.post<SignInAnswer & { nextStep?: string }>('/api/auth/login', { email, password, device }, { auth: true, noRefresh: true, timeoutMs: 15_000, signal }),
    loginComplete: (body: Record<string, unknown>) =>
      api.post<SignInAnswer>('/api/auth/login/complete', body, { auth: true, noRefresh: true }),
    exchangeCode: (code: string, codeVerifier: string, device: DeviceRecord) =>
      api.post<SignInAnswer>('/api/auth/token', { code, code_verifier: codeVerifier, device }, { auth: true, noRefresh: true, timeoutMs: 15_000 }),
    me: () => api.get<Record<string, unknown>>('/api/me'),
    devices: (device: DeviceRecord) =>
      api.get<{ devices: unknown[] }>('/api/me/devices', {
        query: { deviceId: device.id, name: device.name, os: device.os, launcher: device.launcher },
      }),
    signOutDevice: (id: string) => api.post(path`/api/me/devices/${id}/signout`),
    /** `token` or `launchToken`, `expires_in` or `expiresIn` (30 s when absent). */
    launchToken: async (appId: string): Promise<LaunchToken> => {
      const a = (await api.post<Record<string, unknown>>('/api/launcher/get-launch-token', { app_id: appId })) ?? {};
      const token = typeof a.token === 'string' ? a.token : typeof a.launchToken === 'string' ? a.launchToken : '';
      if (token === '') throw new Error('the launch-token answer has no token');
      const exp = typeof a.expires_in === 'number' ? a.expires_in : typeof a.expiresIn === 'number' ? a.expiresIn : 30;
      return { token, expiresIn: exp };
    },
  };
}

export type ServiceCalls = ReturnType<typeof serviceCalls>;
