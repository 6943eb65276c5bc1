// Rules of the recovery page: its steps and the text each refusal of the service shows.

import { isApiError } from '../api/errors';

export type RecoverStep = 'forgot' | 'sent' | 'reset' | 'done' | 'code';

const ERRORS: Readonly<Record<string, string>> = Object.freeze({
  ATTEMPTS_EXCEEDED: 'rec.err.attempts',
  CODE_EXPIRED: 'rec.err.codeExpired',
  CODE_INVALID: 'rec.err.codeInvalid',
  BAD_CODE: 'rec.err.codeInvalid',
  LINK_INVALID: 'rec.err.linkInvalid',
  PASSWORD_REUSED: 'rec.err.passwordReused',
  PASSWORD_WEAK: 'rec.err.passwordWeak',
  RATE_LIMITED: 'rec.err.rateLimited',
  RESEND_TOO_SOON: 'rec.err.resendTooSoon',
  NETWORK: 'rec.err.network',
});

/** The text key for a failed recovery request. */
export function recoverError(err: unknown): string {
  return (isApiError(err) && ERRORS[err.code]) || 'rec.err.generic';
}

/** Seconds to wait before another code may be asked for: the answer's, else a minute. */
export function resendWait(err: unknown): number {
  if (!isApiError(err) || (err.code !== 'RESEND_TOO_SOON' && err.code !== 'RATE_LIMITED')) return 0;
  const details = (err as { details?: unknown }).details;
  const body = typeof details === 'object' && details !== null ? (details as { retryAfter?: unknown }).retryAfter : undefined;
  if (typeof body === 'number' && Number.isFinite(body) && body > 0) return Math.ceil(body);
  return err.retryAfter ?? 60;
}

/** The reset link's token, when it has a usable one. */
export function resetToken(params: URLSearchParams): string | null {
  const token = params.get('token');
  return token !== null && /^[A-Za-z0-9._~-]{8,256}$/.test(token) ? token : null;
}

/** A six-digit code as typed: blanks dropped; null until it is six digits. */
export function codeOf(typed: string): string | null {
  const c = typed.replace(/\s+/g, '');
  return /^\d{6}$/.test(c) ? c : null;
}
