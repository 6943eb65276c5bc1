import { describe, expect, it } from 'vitest';
import { ApiError, AuthApiError } from '../api/errors';
import { afterSignup, renewsKey, signupErrors, signupFailure, signupFields, type SignupInput } from './signupRules';

const GOOD: SignupInput = {
  fullName: '  Nguyễn   Văn An ',
  email: 'an@example.test',
  country: 'VN',
  phone: '0912 345 678',
  password: 'Strong pass 9',
  terms: true,
  privacy: true,
};

describe('sign-up form', () => {
  it('a good form has no faults and sends the cleaned name and the E.164 number', () => {
    expect(signupErrors(GOOD)).toEqual({});
    expect(signupFields(GOOD)).toEqual({ fullName: 'Nguyễn Văn An', email: 'an@example.test', phone: { country: 'VN', e164: '+84912345678' } });
  });

  it.each([
    [{ fullName: 'A' }, { fullName: 'signup.err.nameShort' }],
    [{ email: 'an@gmail' }, { email: 'signup.err.email' }],
    [{ phone: '' }, { phone: 'signup.err.phoneRequired' }],
    [{ password: 'an' }, { password: 'signup.err.passwordShort' }],
    [{ email: 'anbinh@example.test', password: 'anbinh12' }, {}],
    [{ email: 'anbinh1@example.test', password: 'anbinh1' }, { password: 'signup.err.passwordShort' }],
    [{ email: 'anbinh12@example.test', password: 'ANBINH12' }, { password: 'signup.err.passwordWeak' }],
    [{ terms: false }, { consent: 'signup.err.consent' }],
    [{ privacy: false, fullName: '<b>' }, { consent: 'signup.err.consent', fullName: 'signup.err.nameChars' }],
  ])('%j has the faults %j', (change, faults) => {
    const f = { ...GOOD, ...change };
    expect(signupErrors(f)).toEqual(faults);
    expect(signupFields(f) === null).toBe(Object.keys(faults).length > 0);
  });

  it.each([
    [new AuthApiError('EMAIL_TAKEN', 409, 'x', {}), { kind: 'field', field: 'email', key: 'signup.err.emailTaken' }],
    [new AuthApiError('PHONE_LIMIT', 409, 'x', {}), { kind: 'field', field: 'phone', key: 'signup.err.phoneLimit' }],
    [new AuthApiError('PHONE_INVALID', 400, 'x', {}), { kind: 'field', field: 'phone', key: 'signup.err.phone' }],
    [new AuthApiError('PASSWORD_WEAK', 400, 'x', {}), { kind: 'field', field: 'password', key: 'signup.err.passwordWeak' }],
    [new AuthApiError('RATE_LIMITED', 429, 'x', { retryAfter: 30 }), { kind: 'wait', key: 'signup.err.rate', seconds: 30 }],
    [new AuthApiError('RATE_LIMITED', 429, 'x', {}, 45), { kind: 'wait', key: 'signup.err.rate', seconds: 45 }],
    [new AuthApiError('RATE_LIMITED', 429, 'x', {}), { kind: 'wait', key: 'signup.err.rate', seconds: 60 }],
    [new AuthApiError('SIGNUP_CLOSED', 403, 'x', {}), { kind: 'message', key: 'signup.err.region' }],
    [new AuthApiError('SERVER_ERROR', 503, 'x', {}), { kind: 'message', key: 'signup.err.server' }],
    [new ApiError('NETWORK', 0, 'x'), { kind: 'message', key: 'signup.err.network' }],
    [new AuthApiError('IDEMPOTENCY_MISMATCH', 422, 'x', {}), { kind: 'message', key: 'signup.err.generic' }],
    [new Error('boom'), { kind: 'message', key: 'signup.err.generic' }],
  ])('refusal %#', (err, failure) => {
    expect(signupFailure(err)).toEqual(failure);
  });

  it.each([
    [null, true],
    [new ApiError('EMAIL_TAKEN', 409, 'x'), true],
    [new ApiError('HTTP_400', 400, 'x'), true],
    [new ApiError('RATE_LIMITED', 429, 'x'), false],
    [new ApiError('SERVER_ERROR', 500, 'x'), false],
    [new ApiError('NETWORK', 0, 'x'), false],
  ])('after %s the key is renewed: %s', (err, renew) => {
    expect(renewsKey(err)).toBe(renew);
  });

  it('goes to the e-mail code, else home once the first run is done', () => {
    expect(afterSignup({ nextStep: 'verify_email' }, true)).toBe('code');
    expect(afterSignup({}, true)).toBe('/main');
    expect(afterSignup({}, false)).toBe('/welcome');
  });
});
