import { describe, expect, it } from 'vitest';
import { createApiClient, path } from './client';
import { ApiError, AuthApiError } from './errors';
import { scriptedFetch, type Answer } from '../test/http';

function client(route: Parameters<typeof scriptedFetch>[0], opts: { token?: () => string | null; refresh?: () => Promise<boolean> } = {}) {
  const http = scriptedFetch(route);
  let n = 0;
  const api = createApiClient({
    baseUrl: 'https://svc.example/',
    fetch: http.fetch,
    accessToken: opts.token ?? (() => null),
    refresh: opts.refresh ?? (() => Promise.resolve(false)),
    uuid: () => `key-${++n}`,
    now: () => Date.UTC(2026, 0, 1),
  });
  return { api, seen: http.seen };
}

async function errorOf(p: Promise<unknown>): Promise<ApiError> {
  try {
    await p;
  } catch (e) {
    return e as ApiError;
  }
  throw new Error('expected a failure');
}

describe('request function', () => {
  it('sends the headers, the JSON body and the query without undefined values', async () => {
    const { api, seen } = client(() => ({ status: 200, body: { ok: true } }), { token: () => 'tok' });
    expect(await api.post('/api/x', { a: 1 }, { query: { q: 'a b', skip: undefined, n: 2 }, idempotencyKey: 'act-1' })).toEqual({ ok: true });
    expect(seen[0]).toEqual({
      url: 'https://svc.example/api/x?q=a+b&n=2',
      method: 'POST',
      headers: { Accept: 'application/json', Authorization: 'Bearer tok', 'Content-Type': 'application/json', 'Idempotency-Key': 'act-1' },
      body: { a: 1 },
    });
    await api.get('/api/y');
    expect(seen[1]!.headers).toEqual({ Accept: 'application/json', Authorization: 'Bearer tok' });
  });

  it('percent-encodes path parts and answers nothing for 204', async () => {
    const { api, seen } = client(() => ({ status: 204 }));
    expect(await api.get(path`/api/apps/${'a/b?c'}/bundle`)).toBeUndefined();
    expect(seen[0]!.url).toBe('https://svc.example/api/apps/a%2Fb%3Fc/bundle');
  });

  it.each<[Answer, string, string, number | undefined]>([
    [{ status: 401 }, 'UNAUTHENTICATED', 'UNAUTHENTICATED', undefined],
    [{ status: 403, statusText: 'Forbidden' }, 'FORBIDDEN', 'Forbidden', undefined],
    [{ status: 404, body: { message: 'gone' } }, 'NOT_FOUND', 'gone', undefined],
    [{ status: 409 }, 'CONFLICT', 'CONFLICT', undefined],
    [{ status: 429, headers: { 'Retry-After': '30' } }, 'RATE_LIMITED', 'RATE_LIMITED', 30],
    [{ status: 429, headers: { 'Retry-After': '0' } }, 'RATE_LIMITED', 'RATE_LIMITED', undefined],
    [{ status: 429, headers: { 'Retry-After': 'Thu, 01 Jan 2026 00:01:00 GMT' } }, 'RATE_LIMITED', 'RATE_LIMITED', 60],
    [{ status: 503, body: 'not json', statusText: 'Service Unavailable' }, 'SERVER_ERROR', 'Service Unavailable', undefined],
    [{ status: 418 }, 'HTTP_418', 'HTTP_418', undefined],
    [{ status: 400, body: { code: 'EMAIL_TAKEN', message: 'taken' } }, 'EMAIL_TAKEN', 'taken', undefined],
  ])('maps %j to its code and message', async (answer, code, message, retryAfter) => {
    const { api } = client(() => answer);
    const e = await errorOf(api.get('/api/x'));
    expect(e).toBeInstanceOf(ApiError);
    expect([e.code, e.status, e.message, e.retryAfter]).toEqual([code, (answer as { status: number }).status, message, retryAfter]);
  });

  it('fails with NETWORK when no answer comes, and lets a cancellation through as it is', async () => {
    const { api } = client(() => new TypeError('Failed to fetch'));
    const e = await errorOf(api.get('/api/x'));
    expect([e.code, e.status]).toEqual(['NETWORK', 0]);

    const ctl = new AbortController();
    ctl.abort();
    const cancelled = await errorOf(client(() => ({ status: 200 })).api.get('/api/x', { signal: ctl.signal }));
    expect(cancelled).not.toBeInstanceOf(ApiError);
    expect((cancelled as unknown as DOMException).name).toBe('AbortError');
  });

  it('gives sign-in calls an AuthApiError with the code from "error" and the whole body', async () => {
    const body = { error: 'DEVICE_LIMIT', limitTicket: 't', devices: [] };
    const { api } = client(() => ({ status: 409, body }));
    const e = await errorOf(api.post('/api/auth/login', {}, { auth: true }));
    expect(e).toBeInstanceOf(AuthApiError);
    expect(e.code).toBe('DEVICE_LIMIT');
    expect((e as AuthApiError).details).toEqual(body);
  });

  it('makes a key for an idempotent call without one', async () => {
    const { api, seen } = client(() => ({ status: 200, body: {} }));
    await api.post('/api/reports', {}, { idempotent: true });
    await api.post('/api/reports', {}, { idempotent: true });
    expect(seen.map((r) => r.headers['Idempotency-Key'])).toEqual(['key-1', 'key-2']);
  });
});

describe('token refresh', () => {
  it('two concurrent 401s share one refresh, then both are sent again with the new token', async () => {
    let token = 'old';
    let refreshes = 0;
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const { api, seen } = client((r) => (r.headers.Authorization === 'Bearer new' ? { status: 200, body: { url: r.url } } : { status: 401, body: { code: 'UNAUTHENTICATED' } }), {
      token: () => token,
      refresh: async () => {
        refreshes += 1;
        await gate;
        token = 'new';
        return true;
      },
    });
    const both = Promise.all([api.get('/api/a'), api.post('/api/b', {}, { idempotencyKey: 'act-7' })]);
    await new Promise((r) => setTimeout(r, 0));
    release();
    expect(await both).toEqual([{ url: 'https://svc.example/api/a' }, { url: 'https://svc.example/api/b' }]);
    expect(refreshes).toBe(1);
    expect(seen).toHaveLength(4);
    // The retry of the same action carries the same key.
    expect(seen.filter((r) => r.url.endsWith('/b')).map((r) => r.headers['Idempotency-Key'])).toEqual(['act-7', 'act-7']);
  });

  it('keeps the first error when the refresh fails, and refreshes only for the refreshable codes', async () => {
    let refreshes = 0;
    const refresh = async () => {
      refreshes += 1;
      return false;
    };
    const first = client(() => ({ status: 401, body: { code: 'session_required', message: 'first' } }), { refresh });
    const e = await errorOf(first.api.get('/api/me'));
    expect([e.code, e.message, refreshes, first.seen.length]).toEqual(['session_required', 'first', 1, 1]);

    const other = client(() => ({ status: 401, body: { code: 'BAD_CREDENTIALS' } }), { refresh });
    await errorOf(other.api.get('/api/me'));
    const noRefresh = client(() => ({ status: 401 }), { refresh });
    await errorOf(noRefresh.api.get('/api/me', { noRefresh: true }));
    expect(refreshes).toBe(1);
  });
});
