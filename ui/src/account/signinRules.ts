// Rules of the sign-in form: what each answer of the service shows, the lock after too many
// attempts, and where the page goes once signed in.

import { DEVICE_PLACE_CODES } from '../api/errors';
import { isLaunchId } from '../launch/links';
import { isSafeTarget } from '../shell/routes';

/** What the form does with a refused sign-in. */
export type SigninFailure =
  | { kind: 'message'; key: string; clearPassword?: boolean; resend?: boolean; retry?: boolean }
  | { kind: 'locked'; key: 'signin.err.002'; seconds: number }
  | { kind: 'deviceLimit' };

/** Seconds the form stays locked when the service gives no "retryAfter". */
export const DEFAULT_LOCK_SECONDS = 900;
/** How often the lock's remaining minutes are redrawn. */
export const LOCK_REFRESH_MS = 30_000;

export function signinFailure(code: string | null | undefined, retryAfter?: number | null): SigninFailure {
  if (code && DEVICE_PLACE_CODES.has(code)) return { kind: 'deviceLimit' };
  switch (code) {
    case 'BAD_CREDENTIALS':
      return { kind: 'message', key: 'signin.err.001', clearPassword: true };
    case 'TOO_MANY_ATTEMPTS': {
      const seconds = typeof retryAfter === 'number' && Number.isFinite(retryAfter) && retryAfter > 0 ? retryAfter : DEFAULT_LOCK_SECONDS;
      return { kind: 'locked', key: 'signin.err.002', seconds };
    }
    case 'RATE_LIMITED':
      return { kind: 'message', key: 'signin.err.004' };
    case 'ACCOUNT_LOCKED':
      return { kind: 'message', key: 'signin.err.005' };
    case 'EMAIL_NOT_VERIFIED':
      return { kind: 'message', key: 'signin.err.006', resend: true };
    case 'BAD_CODE':
    case 'CODE_EXPIRED':
      return { kind: 'message', key: 'signin.err.024' };
    default:
      return { kind: 'message', key: 'signin.err.003', retry: true };
  }
}

/** The lock's length an answer gives: the "retryAfter" of its body, else its Retry-After header. */
export function retryAfterOf(details: unknown, header: number | undefined): number | undefined {
  const body = typeof details === 'object' && details !== null ? (details as { retryAfter?: unknown }).retryAfter : undefined;
  return typeof body === 'number' && Number.isFinite(body) && body > 0 ? body : header;
}

/** Whole minutes left of a lock ending at `until` (ms), at least 1 while it lasts; 0 once over. */
export function lockMinutesLeft(until: number, now: number): number {
  const left = until - now;
  if (left <= 0) return 0;
  return Math.max(1, Math.ceil(left / 60_000));
}

/** Where to go after sign-in: a path of this page, an application to open, or "/main". */
export type SigninTarget = { kind: 'route'; path: string } | { kind: 'app'; appId: string };

export function signinTarget(value: unknown): SigninTarget {
  if (typeof value !== 'string') return { kind: 'route', path: '/main' };
  const text: string = value;
  if (isSafeTarget(value)) return { kind: 'route', path: value };
  if (text.startsWith('app:') && isLaunchId(text.slice(4))) return { kind: 'app', appId: text.slice(4) };
  return { kind: 'route', path: '/main' };
}
