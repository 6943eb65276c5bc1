// Rules of the account page: the text each refusal shows, which answers end the session, and
// the cached profile ("me.json") shown while the service cannot be reached.

import { isApiError } from '../api/errors';
import { recoverError } from './recoverRules';

const ERRORS: Readonly<Record<string, string>> = Object.freeze({
  EMAIL_TAKEN: 'signup.err.emailTaken',
  EMAIL_INVALID: 'signup.err.email',
  PHONE_INVALID: 'signup.err.phone',
  PHONE_LIMIT: 'signup.err.phoneLimit',
  BAD_CREDENTIALS: 'acc.err.password',
  NOT_FOUND: 'acc.err.gone',
  NETWORK: 'acc.err.offline',
});

/** The text key for a failed account request. */
export function accountError(err: unknown): string {
  if (isApiError(err) && ERRORS[err.code]) return ERRORS[err.code]!;
  const rec = recoverError(err);
  return rec === 'rec.err.generic' ? 'acc.err.generic' : rec;
}

/** Answers after which this computer is no longer signed in. */
export function endsSession(err: unknown): boolean {
  return isApiError(err) && (err.code === 'DEVICE_REVOKED' || err.code === 'SESSION_REVOKED');
}

export interface CachedProfile {
  profile: Record<string, unknown>;
  /** Epoch ms when it was read. */
  at: number;
}

/** The kept profile, or null when there is none or it cannot be read. */
export function readCachedProfile(text: string | null): CachedProfile | null {
  if (text === null) return null;
  try {
    const v = JSON.parse(text) as { profile?: unknown; at?: unknown };
    if (typeof v.profile !== 'object' || v.profile === null || Array.isArray(v.profile)) return null;
    const profile = v.profile as Record<string, unknown>;
    if (typeof profile.id !== 'string') return null;
    return { profile, at: typeof v.at === 'number' && Number.isFinite(v.at) ? v.at : 0 };
  } catch {
    return null;
  }
}

/** The profile's fields the page shows and edits, with their defaults. */
export function profileView(p: Record<string, unknown>): { name: string; email: string; language: 'vi' | 'en'; country: string; phone: string } {
  const phone = p.phone as { e164?: unknown } | null | undefined;
  return {
    name: typeof p.name === 'string' ? p.name : '',
    email: typeof p.email === 'string' ? p.email : '',
    language: p.language === 'en' ? 'en' : 'vi',
    country: typeof p.country === 'string' && /^[A-Za-z]{2}$/.test(p.country) ? p.country.toUpperCase() : 'VN',
    phone: phone && typeof phone.e164 === 'string' ? phone.e164 : '',
  };
}
