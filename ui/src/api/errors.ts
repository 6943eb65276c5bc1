// Failed requests to the web service, as pages see them.

/** The code of an answer whose body names none, from its HTTP status. */
export function codeForStatus(status: number): string {
  switch (status) {
    case 401:
      return 'UNAUTHENTICATED';
    case 403:
      return 'FORBIDDEN';
    case 404:
      return 'NOT_FOUND';
    case 409:
      return 'CONFLICT';
    case 429:
      return 'RATE_LIMITED';
    default:
      return status >= 500 ? 'SERVER_ERROR' : `HTTP_${status}`;
  }
}

export class ApiError extends Error {
  readonly code: string;
  /** HTTP status; 0 when no answer came. */
  readonly status: number;
  /** Seconds, only when the answer carried a positive Retry-After. */
  readonly retryAfter?: number;

  constructor(code: string, status: number, message: string, retryAfter?: number, options?: { cause?: unknown }) {
    super(message, options);
    this.name = 'ApiError';
    this.code = code;
    this.status = status;
    if (retryAfter !== undefined) this.retryAfter = retryAfter;
  }
}

/** A failed sign-in call: the code may come from the body's `error`, and the body is kept. */
export class AuthApiError extends ApiError {
  readonly details: unknown;

  constructor(code: string, status: number, message: string, details: unknown, retryAfter?: number) {
    super(code, status, message, retryAfter);
    this.name = 'AuthApiError';
    this.details = details;
  }
}

/** Codes meaning the account has no free device place. */
export const DEVICE_PLACE_CODES: ReadonlySet<string> = new Set(['DEVICE_LIMIT', 'DEVICE_ALREADY_RELEASED']);

export function isApiError(e: unknown): e is ApiError {
  return e instanceof ApiError;
}

/** True for a request that the caller cancelled (an abort), which is not a service error. */
export function isCancelled(e: unknown): boolean {
  return typeof e === 'object' && e !== null && (e as { name?: unknown }).name === 'AbortError';
}

/** The positive whole seconds of a Retry-After header (seconds or an HTTP date), else undefined. */
export function parseRetryAfter(value: string | null, now: number): number | undefined {
  if (value === null) return undefined;
  const text = value.trim();
  if (/^\d+$/.test(text)) {
    const n = Number(text);
    return n > 0 ? n : undefined;
  }
  const at = Date.parse(text);
  if (Number.isNaN(at)) return undefined;
  const seconds = Math.ceil((at - now) / 1000);
  return seconds > 0 ? seconds : undefined;
}
