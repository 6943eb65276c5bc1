// Rules of the sign-up form: the whole form's check, what each refusal of the service marks, and
// when the request's idempotency key is renewed.

import { isApiError } from '../api/errors';
import { emailError, nameError, normalizeName, parsePhone, passwordError } from './formRules';
import { retryAfterOf } from './signinRules';

export type SignupField = 'fullName' | 'email' | 'phone' | 'password' | 'consent';

export interface SignupInput {
  fullName: string;
  email: string;
  country: string;
  phone: string;
  password: string;
  terms: boolean;
  privacy: boolean;
}

/** The fields' faults (text keys); empty when the form may be sent. */
export function signupErrors(f: SignupInput): Partial<Record<SignupField, string>> {
  const out: Partial<Record<SignupField, string>> = {};
  const name = nameError(f.fullName);
  if (name) out.fullName = name;
  const email = emailError(f.email);
  if (email) out.email = email;
  const phone = parsePhone(f.phone, f.country);
  if (!phone.ok) out.phone = phone.key;
  const password = passwordError(f.password, f.email);
  if (password) out.password = password;
  if (!f.terms || !f.privacy) out.consent = 'signup.err.consent';
  return out;
}

/** The body's fields as sent; null while the form has faults. */
export function signupFields(f: SignupInput): { fullName: string; email: string; phone: { country: string; e164: string } } | null {
  const phone = parsePhone(f.phone, f.country);
  if (!phone.ok || Object.keys(signupErrors(f)).length > 0) return null;
  return { fullName: normalizeName(f.fullName), email: f.email.trim(), phone: { country: phone.country, e164: phone.e164 } };
}

export type SignupFailure =
  | { kind: 'field'; field: SignupField; key: string }
  | { kind: 'wait'; key: 'signup.err.rate'; seconds: number }
  | { kind: 'message'; key: string };

const FIELD_CODES: Readonly<Record<string, { field: SignupField; key: string }>> = Object.freeze({
  EMAIL_TAKEN: { field: 'email', key: 'signup.err.emailTaken' },
  PHONE_LIMIT: { field: 'phone', key: 'signup.err.phoneLimit' },
  PHONE_INVALID: { field: 'phone', key: 'signup.err.phone' },
  PASSWORD_WEAK: { field: 'password', key: 'signup.err.passwordWeak' },
  CONSENT_REQUIRED: { field: 'consent', key: 'signup.err.consent' },
});

/** Seconds of the countdown after "RATE_LIMITED" when the service gives none. */
export const DEFAULT_RATE_WAIT = 60;

export function signupFailure(err: unknown): SignupFailure {
  if (!isApiError(err)) return { kind: 'message', key: 'signup.err.generic' };
  const field = FIELD_CODES[err.code];
  if (field) return { kind: 'field', ...field };
  if (err.code === 'RATE_LIMITED') {
    const details = (err as { details?: unknown }).details;
    return { kind: 'wait', key: 'signup.err.rate', seconds: Math.ceil(retryAfterOf(details, err.retryAfter) ?? DEFAULT_RATE_WAIT) };
  }
  if (err.code === 'SIGNUP_CLOSED') return { kind: 'message', key: 'signup.err.region' };
  if (err.status >= 500) return { kind: 'message', key: 'signup.err.server' };
  if (err.code === 'NETWORK') return { kind: 'message', key: 'signup.err.network' };
  return { kind: 'message', key: 'signup.err.generic' };
}

/**
 * Whether the next attempt gets a new idempotency key: after a success and after a final refusal
 * (4xx other than 429). A retry after no answer, a 429 or a server error repeats the same action
 * and keeps its key.
 */
export function renewsKey(err: unknown | null): boolean {
  if (err === null) return true;
  return isApiError(err) && err.status >= 400 && err.status < 500 && err.status !== 429;
}

/** Where a finished sign-up goes: the e-mail code step, or home once the first run is done. */
export function afterSignup(answer: { nextStep?: unknown }, onboardingDone: boolean): 'code' | '/main' | '/welcome' {
  if (answer.nextStep === 'verify_email') return 'code';
  return onboardingDone ? '/main' : '/welcome';
}
