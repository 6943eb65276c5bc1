// The one request function for the web service: headers, errors, idempotency keys and the
// shared token refresh after a 401.

import { ApiError, AuthApiError, codeForStatus, isCancelled, parseRetryAfter } from './errors';

export type Method = 'GET' | 'POST' | 'PUT' | 'PATCH' | 'DELETE';

export interface RequestOptions {
  body?: unknown;
  /** Query values; undefined ones are left out. */
  query?: Record<string, string | number | boolean | undefined | null>;
  /**
   * The key of the user's action. Give the same key to every retry of the same action; a
   * request marked `idempotent` without one gets a fresh key (one call, one action).
   */
  idempotencyKey?: string;
  idempotent?: boolean;
  /** Failures become AuthApiError (sign-in calls). */
  auth?: boolean;
  signal?: AbortSignal;
  /** Skips the refresh-and-retry on 401 (the refresh call itself). */
  noRefresh?: boolean;
  /** Gives up after this many milliseconds with a NETWORK error. */
  timeoutMs?: number;
}

export interface ApiClientOptions {
  baseUrl: string;
  fetch?: typeof fetch;
  /** The access token of the signed-in user, when there is one. */
  accessToken: () => string | null;
  /**
   * Refreshes the session; resolves true when a new access token is in place. Called at most
   * once at a time: concurrent 401s share the refresh in flight.
   */
  refresh: () => Promise<boolean>;
  uuid?: () => string;
  now?: () => number;
}

export interface ApiClient {
  readonly baseUrl: string;
  request<T = unknown>(method: Method, path: string, options?: RequestOptions): Promise<T>;
  get<T = unknown>(path: string, options?: RequestOptions): Promise<T>;
  post<T = unknown>(path: string, body?: unknown, options?: RequestOptions): Promise<T>;
}

/** Codes of a 401 after which a refreshed token may help. */
const REFRESHABLE = new Set(['UNAUTHENTICATED', 'session_required']);

/** A path with each value percent-encoded: path`/api/apps/${id}/bundle`. */
export function path(strings: TemplateStringsArray, ...values: (string | number)[]): string {
  return strings.reduce((out, s, i) => out + s + (i < values.length ? encodeURIComponent(String(values[i])) : ''), '');
}

export function newActionKey(uuid: () => string = () => globalThis.crypto.randomUUID()): string {
  return uuid();
}

function textOf(body: unknown, key: string): string | undefined {
  if (body !== null && typeof body === 'object' && !Array.isArray(body)) {
    const v = (body as Record<string, unknown>)[key];
    if (typeof v === 'string' && v !== '') return v;
  }
  return undefined;
}

export function createApiClient(options: ApiClientOptions): ApiClient {
  const baseUrl = options.baseUrl.replace(/\/+$/, '');
  const doFetch = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
  const uuid = options.uuid ?? (() => globalThis.crypto.randomUUID());
  const now = options.now ?? (() => Date.now());
  let refreshing: Promise<boolean> | null = null;

  function sharedRefresh(): Promise<boolean> {
    if (!refreshing) {
      refreshing = options
        .refresh()
        .catch(() => false)
        .finally(() => {
          refreshing = null;
        });
    }
    return refreshing;
  }

  function urlOf(p: string, query: RequestOptions['query']): string {
    let url = baseUrl + p;
    if (query) {
      const params = new URLSearchParams();
      for (const [k, v] of Object.entries(query)) if (v !== undefined) params.append(k, String(v));
      const q = params.toString();
      if (q) url += (url.includes('?') ? '&' : '?') + q;
    }
    return url;
  }

  async function once<T>(method: Method, p: string, o: RequestOptions, key: string | undefined): Promise<T> {
    const headers: Record<string, string> = { Accept: 'application/json' };
    const token = options.accessToken();
    if (token) headers.Authorization = 'Bearer ' + token;
    let body: string | undefined;
    if (o.body !== undefined) {
      headers['Content-Type'] = 'application/json';
      body = JSON.stringify(o.body);
    }
    if (key !== undefined) headers['Idempotency-Key'] = key;

    let timer: ReturnType<typeof setTimeout> | undefined;
    let signal = o.signal;
    let timedOut = false;
    if (o.timeoutMs !== undefined) {
      const ctl = new AbortController();
      const forward = () => ctl.abort(o.signal?.reason);
      if (o.signal) {
        if (o.signal.aborted) forward();
        else o.signal.addEventListener('abort', forward, { once: true });
      }
      timer = setTimeout(() => {
        timedOut = true;
        ctl.abort();
      }, o.timeoutMs);
      signal = ctl.signal;
    }

    let res: Response;
    try {
      res = await doFetch(urlOf(p, o.query), { method, headers, body, signal });
    } catch (err) {
      if (isCancelled(err) && !timedOut) throw err;
      throw fail(o, 'NETWORK', 0, timedOut ? 'the service did not answer in time' : String((err as Error)?.message ?? err), undefined, undefined, err);
    } finally {
      if (timer !== undefined) clearTimeout(timer);
    }
    if (res.status === 204) return undefined as T;
    let parsed: unknown = undefined;
    const text = await res.text().catch(() => '');
    if (text !== '') {
      try {
        parsed = JSON.parse(text);
      } catch {
        parsed = undefined;
      }
    }
    if (res.ok) return parsed as T;
    const code = textOf(parsed, 'code') ?? (o.auth ? textOf(parsed, 'error') : undefined) ?? codeForStatus(res.status);
    const message = textOf(parsed, 'message') ?? (res.statusText || code);
    throw fail(o, code, res.status, message, parseRetryAfter(res.headers.get('Retry-After'), now()), parsed);
  }

  function fail(o: RequestOptions, code: string, status: number, message: string, retryAfter: number | undefined, details: unknown, cause?: unknown): ApiError {
    if (o.auth) return new AuthApiError(code, status, message, details, retryAfter);
    return new ApiError(code, status, message, retryAfter, { cause });
  }

  async function request<T>(method: Method, p: string, o: RequestOptions = {}): Promise<T> {
    const key = o.idempotencyKey ?? (o.idempotent ? uuid() : undefined);
    try {
      return await once<T>(method, p, o, key);
    } catch (err) {
      if (
        o.noRefresh ||
        !(err instanceof ApiError) ||
        err.status !== 401 ||
        !REFRESHABLE.has(err.code) ||
        !(await sharedRefresh())
      ) {
        throw err;
      }
      // The same action, tried once more with the new token: the same idempotency key.
      return once<T>(method, p, o, key);
    }
  }

  return {
    baseUrl,
    request,
    get: (p, o) => request('GET', p, o),
    post: (p, body, o) => request('POST', p, { ...o, body }),
  };
}
