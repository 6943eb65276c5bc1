// The sign-in session: the user and access token in memory, the refresh token in the core's
// credential store, and copies of the user in the interface's key/value store.

import { createStore, type StoreApi } from 'zustand/vanilla';
import type { Platform } from '../platform';
import type { ApiClient } from './client';
import { ApiError, isApiError } from './errors';

export interface SessionUser {
  userId: string;
  name: string;
  email: string;
}

export type SessionStatus = 'restoring' | 'signedIn' | 'signedOut';

export interface SessionState {
  status: SessionStatus;
  user: SessionUser | null;
  /** In memory only; null for a user restored without the service ("offline"). */
  accessToken: string | null;
}

export type BannerReason = 'revoked' | 'expired' | 'signedOutAll';

/** What the sign-in calls answer once the user is through. */
export interface SignInAnswer {
  accessToken: string;
  refreshToken: string;
  user: { id?: string; userId?: string; name?: string; email?: string };
}

export const CREDENTIAL_NAME = 'orvane/session';
export const KEYS = {
  user: 'session.user',
  mode: 'session.mode',
  lastLogin: 'last-login',
  me: 'me.json',
  banner: 'signin.banner',
  returnTo: 'signin.returnTo',
  onboarding: 'onboarding.done',
} as const;

const RESTORE_TIMEOUT_MS = 8000;
export const REVOKED_CODES = new Set(['SESSION_REVOKED', 'DEVICE_REVOKED', 'REFRESH_REUSED']);

export interface SessionDeps {
  platform: Platform;
  api: () => ApiClient;
  /** Moves the page to a route (used when a refresh ends the session). */
  navigate: (route: string) => void;
  now?: () => number;
}

export interface Session {
  readonly store: StoreApi<SessionState>;
  restore(): Promise<void>;
  /** Refreshes the access token; true when a new one is in place. */
  refresh(): Promise<boolean>;
  complete(answer: SignInAnswer): Promise<void>;
  end(reason?: BannerReason): Promise<void>;
  signOut(): Promise<void>;
  /** Forgets the user in this page only, leaving what is stored alone (another page ended the session). */
  forget(): void;
  /** Reads and forgets the reason the last session ended. */
  takeBanner(): Promise<BannerReason | null>;
  isSignedIn(): boolean;
}

export function toUser(raw: unknown): SessionUser | null {
  if (raw === null || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const id = typeof r.userId === 'string' ? r.userId : typeof r.id === 'string' ? r.id : null;
  if (id === null) return null;
  return { userId: id, name: typeof r.name === 'string' ? r.name : '', email: typeof r.email === 'string' ? r.email : '' };
}

/** The JSON value of a stored text; null when there is none or it is not JSON. */
export function parseJsonOrNull(text: string | null): unknown {
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function withTimeout<T>(p: Promise<T>, ms: number): Promise<T> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new ApiError('NETWORK', 0, 'the service did not answer in time')), ms);
    p.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

export function createSession(deps: SessionDeps): Session {
  const { platform } = deps;
  const now = deps.now ?? (() => Date.now());
  const store = createStore<SessionState>(() => ({ status: 'restoring', user: null, accessToken: null }));

  const quiet = async (p: Promise<unknown>) => {
    try {
      await p;
    } catch {
      // Clean-up steps go on when one of them fails.
    }
  };

  async function storedUser(): Promise<SessionUser | null> {
    const fromSession = toUser(parseJsonOrNull(await platform.storageGet(KEYS.user).catch(() => null)));
    if (fromSession) return fromSession;
    const me = parseJsonOrNull(await platform.storageGet(KEYS.me).catch(() => null)) as { profile?: unknown } | null;
    return toUser(me?.profile ?? null);
  }

  async function deviceId(): Promise<string | undefined> {
    try {
      return (await platform.getDeviceInfo()).deviceId;
    } catch {
      return undefined;
    }
  }

  /**
   * Sends the refresh with the stored token (`stored`, when the caller has just read it);
   * answers 'ok', 'ended' (a 401 ended the session) or 'failed'.
   */
  async function runRefresh(timeoutMs?: number, stored?: Promise<string | null>): Promise<'ok' | 'ended' | 'failed'> {
    // The device id is asked for while the token is read.
    const device = deviceId();
    const token = await (stored ?? platform.credentialGet(CREDENTIAL_NAME).catch(() => null));
    if (!token) return 'failed';
    const body = { refreshToken: token, deviceId: await device };
    try {
      const call = deps.api().post<{ accessToken?: string; refreshToken?: string }>('/api/auth/refresh', body, { noRefresh: true });
      const answer = timeoutMs === undefined ? await call : await withTimeout(call, timeoutMs);
      if (!answer || typeof answer.accessToken !== 'string') return 'failed';
      if (typeof answer.refreshToken === 'string' && answer.refreshToken !== '' && answer.refreshToken !== token) {
        await platform.credentialSet(CREDENTIAL_NAME, answer.refreshToken);
      }
      store.setState({ accessToken: answer.accessToken });
      return 'ok';
    } catch (err) {
      if (isApiError(err) && err.status === 401) {
        await end(REVOKED_CODES.has(err.code) ? 'revoked' : 'expired');
        return 'ended';
      }
      return 'failed';
    }
  }

  async function refresh(): Promise<boolean> {
    if (store.getState().user === null) return false;
    const outcome = await runRefresh();
    if (outcome === 'ended') deps.navigate('/signin');
    return outcome === 'ok';
  }

  async function restore(): Promise<void> {
    const stored = platform.credentialGet(CREDENTIAL_NAME).catch(() => null);
    const token = await stored;
    if (!token) {
      store.setState({ status: 'signedOut', user: null, accessToken: null });
      return;
    }
    const outcome = await runRefresh(RESTORE_TIMEOUT_MS, stored);
    if (outcome === 'ended') return;
    if (outcome === 'ok') {
      try {
        const profile = await deps.api().get<Record<string, unknown>>('/api/me');
        const user = toUser(profile);
        if (user) {
          // Signed in first: the copies for the next start need not hold up this one's page.
          store.setState({ status: 'signedIn', user });
          await Promise.all([
            quiet(platform.storageSet(KEYS.me, JSON.stringify({ profile, at: now() }))),
            quiet(platform.storageSet(KEYS.user, JSON.stringify(user))),
          ]);
          return;
        }
      } catch (err) {
        if (isApiError(err) && err.status === 401) {
          await end('expired');
          return;
        }
      }
    }
    const user = await storedUser();
    if (user) {
      // Signed in from what was kept, without the service; a token only if the refresh gave one.
      store.setState({ status: 'signedIn', user, accessToken: outcome === 'ok' ? store.getState().accessToken : null });
    } else {
      store.setState({ status: 'signedOut', user: null, accessToken: null });
    }
  }

  async function complete(answer: SignInAnswer): Promise<void> {
    const user = toUser(answer.user);
    if (!user) throw new ApiError('BAD_ANSWER', 200, 'the sign-in answer has no user');
    const before = store.getState().user ?? (await storedUser());
    if (before && before.userId !== user.userId) await quiet(platform.storageRemove(KEYS.me));
    await platform.credentialSet(CREDENTIAL_NAME, answer.refreshToken);
    await quiet(platform.storageSet(KEYS.lastLogin, user.email));
    await quiet(platform.storageSet(KEYS.user, JSON.stringify(user)));
    await quiet(platform.storageSet(KEYS.mode, 'user'));
    await quiet(platform.storageRemove(KEYS.banner));
    store.setState({ status: 'signedIn', user, accessToken: answer.accessToken });
  }

  async function end(reason?: BannerReason): Promise<void> {
    // The reason is stored first: leaving the session moves guarded pages to sign-in at once,
    // and that page reads the reason as it opens.
    if (reason) await quiet(platform.storageSet(KEYS.banner, reason));
    store.setState({ status: 'signedOut', user: null, accessToken: null });
    await quiet(platform.credentialDelete(CREDENTIAL_NAME));
    await quiet(platform.storageRemove(KEYS.me));
    await quiet(platform.storageRemove(KEYS.user));
    await quiet(platform.storageRemove(KEYS.mode));
  }

  async function signOut(): Promise<void> {
    const token = await platform.credentialGet(CREDENTIAL_NAME).catch(() => null);
    if (token) await quiet(deps.api().post('/api/auth/logout', { refreshToken: token }, { noRefresh: true }));
    await end();
  }

  async function takeBanner(): Promise<BannerReason | null> {
    const v = await platform.storageGet(KEYS.banner).catch(() => null);
    if (v === null) return null;
    await quiet(platform.storageRemove(KEYS.banner));
    return v === 'revoked' || v === 'expired' || v === 'signedOutAll' ? v : null;
  }

  return {
    store,
    restore,
    refresh,
    complete,
    end,
    signOut,
    forget: () => store.setState({ status: 'signedOut', user: null, accessToken: null }),
    takeBanner,
    isSignedIn: () => store.getState().status === 'signedIn',
  };
}
