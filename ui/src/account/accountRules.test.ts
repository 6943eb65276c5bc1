import { describe, expect, it } from 'vitest';
import { ApiError } from '../api/errors';
import { accountError, endsSession, profileView, readCachedProfile } from './accountRules';

describe('account page rules', () => {
  it.each([
    ['EMAIL_TAKEN', 'signup.err.emailTaken'],
    ['PHONE_INVALID', 'signup.err.phone'],
    ['BAD_CREDENTIALS', 'acc.err.password'],
    ['PASSWORD_WEAK', 'rec.err.passwordWeak'],
    ['PASSWORD_REUSED', 'rec.err.passwordReused'],
    ['CODE_INVALID', 'rec.err.codeInvalid'],
    ['CODE_EXPIRED', 'rec.err.codeExpired'],
    ['RESEND_TOO_SOON', 'rec.err.resendTooSoon'],
    ['NETWORK', 'acc.err.offline'],
    ['SERVER_ERROR', 'acc.err.generic'],
  ])('%s shows %s', (code, key) => {
    expect(accountError(new ApiError(code, 400, 'x'))).toBe(key);
  });

  it('only revoked sessions and devices end the session', () => {
    expect(endsSession(new ApiError('DEVICE_REVOKED', 401, 'x'))).toBe(true);
    expect(endsSession(new ApiError('SESSION_REVOKED', 401, 'x'))).toBe(true);
    expect(endsSession(new ApiError('UNAUTHENTICATED', 401, 'x'))).toBe(false);
    expect(endsSession(new Error('x'))).toBe(false);
  });

  it.each([
    [JSON.stringify({ profile: { id: 'u1', name: 'An' }, at: 5 }), { profile: { id: 'u1', name: 'An' }, at: 5 }],
    [JSON.stringify({ profile: { id: 'u1' } }), { profile: { id: 'u1' }, at: 0 }],
    [JSON.stringify({ profile: { name: 'no id' }, at: 5 }), null],
    [JSON.stringify({ profile: [] }), null],
    ['{broken', null],
    [null, null],
  ])('the kept profile %s reads as %j', (text, cached) => {
    expect(readCachedProfile(text)).toEqual(cached);
  });

  it('shows defaults for missing or odd profile fields', () => {
    expect(profileView({ id: 'u', name: 'An', email: 'a@b.c', language: 'en', country: 'us', phone: { e164: '+84912345678' } })).toEqual({
      name: 'An',
      email: 'a@b.c',
      language: 'en',
      country: 'US',
      phone: '+84912345678',
    });
    expect(profileView({ id: 'u', language: 'fr', country: 'USA', phone: null })).toEqual({ name: '', email: '', language: 'vi', country: 'VN', phone: '' });
  });
});
