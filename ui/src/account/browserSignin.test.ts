import { describe, expect, it } from 'vitest';
import { base64url, challengeOf, checkReturn, createBrowserRequest, parseAuthLink, REQUEST_LIFETIME_MS, sameSecret } from './browserSignin';

const parts = { site: 'https://site.test', device: 'desk one', version: '1.2.3' };
const NOW = 1_700_000_000_000;

describe('browser sign-in request', () => {
  it('derives the challenge with S256 (RFC 7636 example)', async () => {
    expect(await challengeOf('dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk')).toBe('E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM');
    expect(base64url(new Uint8Array([251, 255, 191]))).toBe('-_-_');
  });

  it('builds the sign-in and sign-up addresses with fresh secrets', async () => {
    const a = await createBrowserRequest('signin', parts, NOW);
    const b = await createBrowserRequest('signup', parts, NOW);
    expect(a.state).toMatch(/^[A-Za-z0-9_-]{22}$/);
    expect(a.codeVerifier).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(a.codeChallenge).toBe(await challengeOf(a.codeVerifier));
    expect(a.state).not.toBe(b.state);
    expect(a.expiresAt).toBe(NOW + REQUEST_LIFETIME_MS);
    const su = new URL(a.url);
    expect(su.origin + su.pathname).toBe('https://site.test/auth/launcher');
    expect(Object.fromEntries(su.searchParams)).toEqual({ state: a.state, challenge: a.codeChallenge, method: 'S256', device: 'desk one', v: '1.2.3' });
    const up = new URL(b.url);
    expect(up.pathname).toBe('/signup');
    expect(Object.fromEntries(up.searchParams)).toEqual({ client: 'launcher', state: b.state, challenge: b.codeChallenge, method: 'S256', redirect: 'orvane://auth' });
    expect(a.url).not.toContain(a.codeVerifier);
  });
});

describe('returned link', () => {
  it.each<[string, object | null]>([
    ['orvane://auth?code=c1&state=s1', { code: 'c1', state: 's1' }],
    ['orvane://auth/?code=c1&state=s1', { code: 'c1', state: 's1' }],
    ['ORVANE://AUTH?state=s1', { code: '', state: 's1' }],
    ['orvane://auth', { code: '', state: '' }],
    ['orvane://authx?code=c1&state=s1', null],
    ['orvane://reset?token=t', null],
    ['https://auth?code=c1&state=s1', null],
  ])('%s', (url, out) => {
    expect(parseAuthLink(url)).toEqual(out);
  });

  it('accepts only the pending request of this page, with its exact state, before it expires', async () => {
    const req = await createBrowserRequest('signin', parts, NOW);
    const oneOff = req.state.slice(0, -1) + (req.state.endsWith('A') ? 'B' : 'A');
    const link = (code: string, state: string) => `orvane://auth?code=${code}&state=${encodeURIComponent(state)}`;
    const cases: [string, typeof req | null, 'signin' | 'signup', number, object][] = [
      [link('c1', req.state), req, 'signin', NOW + 1000, { kind: 'exchange', code: 'c1', codeVerifier: req.codeVerifier }],
      [link('c1', oneOff), req, 'signin', NOW + 1000, { kind: 'refuse', key: 'signin.err.022', dropRequest: false }],
      [link('c1', req.state + 'x'), req, 'signin', NOW + 1000, { kind: 'refuse', key: 'signin.err.022', dropRequest: false }],
      [link('c1', ''), req, 'signin', NOW + 1000, { kind: 'refuse', key: 'signin.err.022', dropRequest: false }],
      [link('', req.state), req, 'signin', NOW + 1000, { kind: 'refuse', key: 'signin.err.022', dropRequest: false }],
      [link('c1', req.state), req, 'signup', NOW + 1000, { kind: 'ignore' }],
      [link('c1', req.state), null, 'signin', NOW, { kind: 'refuse', key: 'signin.err.021', dropRequest: false }],
      [link('c1', req.state), req, 'signin', req.expiresAt, { kind: 'refuse', key: 'signin.err.021', dropRequest: true }],
      ['orvane://reset?token=t', req, 'signin', NOW, { kind: 'ignore' }],
    ];
    for (const [url, pending, kind, now, out] of cases) expect(checkReturn(url, pending, kind, now), url).toEqual(out);
    // A refused link leaves the request usable until it expires.
    expect(checkReturn(link('c2', req.state), req, 'signin', req.expiresAt - 1)).toMatchObject({ kind: 'exchange', code: 'c2' });
  });

  it.each<[string, string, boolean]>([
    ['abc', 'abc', true],
    ['abc', 'abd', false],
    ['abc', 'ab', false],
    ['', '', true],
    ['', 'a', false],
    ['a\u0000', 'a', false],
  ])('sameSecret(%j, %j) is %s', (a, b, same) => {
    expect(sameSecret(a, b)).toBe(same);
  });
});
