import { describe, expect, it } from 'vitest';
import { ApiError, AuthApiError } from '../api/errors';
import { authSiteBase } from './browserSession';
import { codeOf, recoverError, resendWait, resetToken } from './recoverRules';

describe('recovery rules', () => {
  it.each([
    ['ATTEMPTS_EXCEEDED', 'rec.err.attempts'],
    ['CODE_EXPIRED', 'rec.err.codeExpired'],
    ['CODE_INVALID', 'rec.err.codeInvalid'],
    ['LINK_INVALID', 'rec.err.linkInvalid'],
    ['PASSWORD_REUSED', 'rec.err.passwordReused'],
    ['PASSWORD_WEAK', 'rec.err.passwordWeak'],
    ['RATE_LIMITED', 'rec.err.rateLimited'],
    ['RESEND_TOO_SOON', 'rec.err.resendTooSoon'],
    ['NETWORK', 'rec.err.network'],
    ['SERVER_ERROR', 'rec.err.generic'],
  ])('%s shows %s', (code, key) => {
    expect(recoverError(new ApiError(code, 400, 'x'))).toBe(key);
  });

  it('an error that is no service error shows the general text', () => {
    expect(recoverError(new TypeError('boom'))).toBe('rec.err.generic');
  });

  it('waits for the body\'s retryAfter, else the header, else a minute; other refusals do not wait', () => {
    expect(resendWait(new AuthApiError('RESEND_TOO_SOON', 429, 'x', { retryAfter: 12.2 }, 40))).toBe(13);
    expect(resendWait(new ApiError('RATE_LIMITED', 429, 'x', 40))).toBe(40);
    expect(resendWait(new ApiError('RESEND_TOO_SOON', 429, 'x'))).toBe(60);
    expect(resendWait(new ApiError('CODE_INVALID', 400, 'x', 40))).toBe(0);
  });

  it.each([
    ['token=abcDEF_-12345', 'abcDEF_-12345'],
    ['token=short', null],
    ['token=has%20blank1', null],
    ['other=abcdefghij', null],
  ])('reset link query %s gives the token %s', (query, token) => {
    expect(resetToken(new URLSearchParams(query))).toBe(token);
  });

  it.each([
    ['123456', '123456'],
    [' 123 456 ', '123456'],
    ['12345', null],
    ['12345a', null],
  ])('code %j reads as %s', (typed, code) => {
    expect(codeOf(typed)).toBe(code);
  });
});

describe('browser sign-in site', () => {
  it.each([
    ['https://127.0.0.1:8765/', 'https://127.0.0.1:8765'],
    ['http://localhost:9000', 'http://localhost:9000'],
    ['https://api.orvane.example', 'https://orvane.example'],
    ['not a url', 'https://orvane.example'],
  ])('a service at %s signs in through %s', (service, site) => {
    expect(authSiteBase(service, 'https://orvane.example/')).toBe(site);
  });
});
