import { describe, expect, it } from 'vitest';
import { allTables } from '../i18n/format';
import { lockMinutesLeft, signinFailure, signinTarget } from './signinRules';

const TABLES = await allTables();

describe('sign-in failures', () => {
  it.each<[string | null, number | undefined, object]>([
    ['BAD_CREDENTIALS', undefined, { kind: 'message', key: 'signin.err.001', clearPassword: true }],
    ['TOO_MANY_ATTEMPTS', 120, { kind: 'locked', key: 'signin.err.002', seconds: 120 }],
    ['TOO_MANY_ATTEMPTS', undefined, { kind: 'locked', key: 'signin.err.002', seconds: 900 }],
    ['TOO_MANY_ATTEMPTS', 0, { kind: 'locked', key: 'signin.err.002', seconds: 900 }],
    ['TOO_MANY_ATTEMPTS', Number.NaN, { kind: 'locked', key: 'signin.err.002', seconds: 900 }],
    ['RATE_LIMITED', 30, { kind: 'message', key: 'signin.err.004' }],
    ['ACCOUNT_LOCKED', undefined, { kind: 'message', key: 'signin.err.005' }],
    ['EMAIL_NOT_VERIFIED', undefined, { kind: 'message', key: 'signin.err.006', resend: true }],
    ['BAD_CODE', undefined, { kind: 'message', key: 'signin.err.024' }],
    ['CODE_EXPIRED', undefined, { kind: 'message', key: 'signin.err.024' }],
    ['DEVICE_LIMIT', undefined, { kind: 'deviceLimit' }],
    ['DEVICE_ALREADY_RELEASED', undefined, { kind: 'deviceLimit' }],
    ['SOMETHING_NEW', undefined, { kind: 'message', key: 'signin.err.003', retry: true }],
    [null, undefined, { kind: 'message', key: 'signin.err.003', retry: true }],
  ])('%s (retryAfter %s)', (code, retryAfter, out) => {
    const failure = signinFailure(code, retryAfter);
    expect(failure).toEqual(out);
    if ('key' in failure) for (const table of Object.values(TABLES)) expect(table).toHaveProperty([failure.key]);
  });
});

describe('lock countdown', () => {
  const until = 1_000_000 + 900_000;
  it.each<[number, number]>([
    [1_000_000, 15],
    [until - 14 * 60_000 - 1, 15],
    [until - 14 * 60_000, 14],
    [until - 59_000, 1],
    [until - 1, 1],
    [until, 0],
    [until + 5_000, 0],
  ])('at %d shows %d minutes', (now, minutes) => {
    expect(lockMinutesLeft(until, now)).toBe(minutes);
  });
});

describe('target after sign-in', () => {
  it.each<[string | null | undefined, object]>([
    ['/store?q=a%20b', { kind: 'route', path: '/store?q=a%20b' }],
    ['/app/notes', { kind: 'route', path: '/app/notes' }],
    ['app:notes', { kind: 'app', appId: 'notes' }],
    ['app:suite.writer-2', { kind: 'app', appId: 'suite.writer-2' }],
    ['//evil.example/x', { kind: 'route', path: '/main' }],
    ['/\\evil.example', { kind: 'route', path: '/main' }],
    ['https://evil.example/', { kind: 'route', path: '/main' }],
    ['javascript:alert(1)', { kind: 'route', path: '/main' }],
    ['app:', { kind: 'route', path: '/main' }],
    ['app:../etc', { kind: 'route', path: '/main' }],
    ['app:a/b', { kind: 'route', path: '/main' }],
    ['/main\nx', { kind: 'route', path: '/main' }],
    ['', { kind: 'route', path: '/main' }],
    [null, { kind: 'route', path: '/main' }],
  ])('%j', (value, out) => {
    expect(signinTarget(value)).toEqual(out);
  });
});
