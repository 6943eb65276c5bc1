// The browser sign-in request (PKCE with S256): one at a time, valid for ten minutes, and the
// check of the "orvane://auth" link the product site sends back.

export type BrowserKind = 'signin' | 'signup';

export interface BrowserRequest {
  kind: BrowserKind;
  state: string;
  codeVerifier: string;
  codeChallenge: string;
  /** Epoch milliseconds after which the request is no longer accepted. */
  expiresAt: number;
  url: string;
}

export const REQUEST_LIFETIME_MS = 10 * 60_000;
export const AUTH_REDIRECT = 'orvane://auth';

export function base64url(bytes: Uint8Array): string {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export async function challengeOf(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
  return base64url(new Uint8Array(digest));
}

export interface AddressParts {
  /** The product site's base, without a final "/". */
  site: string;
  device: string;
  version: string;
}

function randomText(n: number): string {
  return base64url(crypto.getRandomValues(new Uint8Array(n)));
}

/** A new request and the address to open in the browser. */
export async function createBrowserRequest(kind: BrowserKind, parts: AddressParts, now: number): Promise<BrowserRequest> {
  const state = randomText(16);
  const codeVerifier = randomText(32);
  const codeChallenge = await challengeOf(codeVerifier);
  const q =
    kind === 'signin'
      ? new URLSearchParams({ state, challenge: codeChallenge, method: 'S256', device: parts.device, v: parts.version })
      : new URLSearchParams({ client: 'launcher', state, challenge: codeChallenge, method: 'S256', redirect: AUTH_REDIRECT });
  const path = kind === 'signin' ? '/auth/launcher' : '/signup';
  return { kind, state, codeVerifier, codeChallenge, expiresAt: now + REQUEST_LIFETIME_MS, url: `${parts.site}${path}?${q}` };
}

/** Equal texts, in a time that does not depend on where they differ. */
export function sameSecret(a: string, b: string): boolean {
  let diff = a.length ^ b.length;
  const n = Math.max(a.length, b.length);
  // Past the end of the shorter text charCodeAt gives NaN, which "| 0" turns into 0.
  for (let i = 0; i < n; i++) diff |= (a.charCodeAt(i) | 0) ^ (b.charCodeAt(i) | 0);
  return diff === 0;
}

/** The code and state of an "orvane://auth" link (an optional "/" before the query), or null. */
export function parseAuthLink(url: string): { code: string; state: string } | null {
  const m = /^orvane:\/\/auth\/?(?:\?([^#]*))?(?:#.*)?$/i.exec(url.trim());
  if (!m) return null;
  const q = new URLSearchParams(m[1] ?? '');
  return { code: q.get('code') ?? '', state: q.get('state') ?? '' };
}

/**
 * What a returned link does to the pending request: ignored (not an auth link, or one for the
 * other kind), refused with a text key (the request is kept unless it has expired), or accepted
 * with the code to exchange (the caller then drops the request).
 */
export type ReturnOutcome =
  | { kind: 'ignore' }
  | { kind: 'refuse'; key: 'signin.err.020' | 'signin.err.021' | 'signin.err.022'; dropRequest: boolean }
  | { kind: 'exchange'; code: string; codeVerifier: string };

export function checkReturn(url: string, pending: BrowserRequest | null, pageKind: BrowserKind, now: number): ReturnOutcome {
  const link = parseAuthLink(url);
  if (!link) return { kind: 'ignore' };
  if (!pending || now >= pending.expiresAt) return { kind: 'refuse', key: 'signin.err.021', dropRequest: pending !== null };
  if (pending.kind !== pageKind) return { kind: 'ignore' };
  if (link.code === '' || !sameSecret(link.state, pending.state)) return { kind: 'refuse', key: 'signin.err.022', dropRequest: false };
  return { kind: 'exchange', code: link.code, codeVerifier: pending.codeVerifier };
}

/** The text shown when the pending request runs out unanswered. */
export const EXPIRED_KEY = 'signin.err.020';
