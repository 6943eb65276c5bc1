import { describe, expect, it } from 'vitest';
import { deviceRecord, osGeneration } from './device';
import { CREDENTIAL_NAME, KEYS } from './session';
import { testPage } from '../test/page';
import type { Answer, SeenRequest } from '../test/http';

const USER = { id: 'u1', name: 'An', email: 'an@example.test' };

/** A service whose refresh answers `refresh` and whose /api/me answers `me`. */
function service(refresh: Answer, me: Answer = { status: 200, body: USER }) {
  return (r: SeenRequest): Answer => {
    if (r.url.endsWith('/api/auth/refresh')) return refresh;
    if (r.url.endsWith('/api/me')) return me;
    if (r.url.endsWith('/api/auth/logout')) return { status: 503 };
    return { status: 404 };
  };
}

async function pageWithToken(refresh: Answer, me?: Answer, stored: Record<string, string> = {}) {
  const p = testPage(service(refresh, me));
  p.sim.test.setCredential(CREDENTIAL_NAME, 'rt-1');
  for (const [k, v] of Object.entries(stored)) await p.services.platform.storageSet(k, v);
  await p.services.session.restore();
  return p;
}

const credential = (p: ReturnType<typeof testPage>) => p.services.platform.credentialGet(CREDENTIAL_NAME);
const stored = (p: ReturnType<typeof testPage>, key: string) => p.services.platform.storageGet(key);

describe('session restore', () => {
  it('signs in with a refreshed token and keeps the profile; a rotated refresh token is stored', async () => {
    const p = await pageWithToken({ status: 200, body: { accessToken: 'at-2', refreshToken: 'rt-2' } });
    expect(p.services.session.store.getState()).toEqual({ status: 'signedIn', user: { userId: 'u1', name: 'An', email: 'an@example.test' }, accessToken: 'at-2' });
    expect(await credential(p)).toBe('rt-2');
    expect(JSON.parse((await stored(p, KEYS.me))!).profile).toEqual(USER);
    const refresh = p.seen.find((r) => r.url.endsWith('/api/auth/refresh'))!;
    expect(refresh.body).toEqual({ refreshToken: 'rt-1', deviceId: expect.stringMatching(/^dev_[0-9a-f]{26}$/) });
    expect(p.seen.find((r) => r.url.endsWith('/api/me'))!.headers.Authorization).toBe('Bearer at-2');
  });

  it('keeps the stored refresh token when the answer carries none', async () => {
    const p = await pageWithToken({ status: 200, body: { accessToken: 'at-2' } });
    expect(await credential(p)).toBe('rt-1');
  });

  it.each([
    ['REFRESH_REUSED', 'revoked'],
    ['SESSION_REVOKED', 'revoked'],
    ['DEVICE_REVOKED', 'revoked'],
    ['UNAUTHENTICATED', 'expired'],
  ])('a 401 %s ends the session with the banner "%s"', async (code, banner) => {
    const p = await pageWithToken({ status: 401, body: { code } }, undefined, { [KEYS.user]: JSON.stringify({ userId: 'u1', name: 'An', email: 'x' }) });
    expect(p.services.session.store.getState().status).toBe('signedOut');
    expect(await credential(p)).toBeNull();
    expect(await stored(p, KEYS.user)).toBeNull();
    expect(await stored(p, KEYS.banner)).toBe(banner);
    expect(await p.services.session.takeBanner()).toBe(banner);
    expect(await p.services.session.takeBanner()).toBeNull();
  });

  it('without the service, signs in the stored user offline (session copy, else the profile copy)', async () => {
    const fromUser = await pageWithToken({ status: 503 }, undefined, { [KEYS.user]: JSON.stringify({ userId: 'u1', name: 'An', email: 'a@x' }) });
    expect(fromUser.services.session.store.getState()).toMatchObject({ status: 'signedIn', accessToken: null, user: { userId: 'u1' } });
    const fromMe = await pageWithToken(new TypeError('offline'), undefined, { [KEYS.me]: JSON.stringify({ profile: { id: 'u9', name: 'B', email: 'b@x' }, at: 1 }) });
    expect(fromMe.services.session.store.getState()).toMatchObject({ status: 'signedIn', user: { userId: 'u9' } });
    const nobody = await pageWithToken({ status: 500 });
    expect(nobody.services.session.store.getState().status).toBe('signedOut');
    expect(await credential(nobody)).toBe('rt-1'); // kept for the next try
  });

  it('without a stored refresh token nothing is asked and nobody is signed in', async () => {
    const p = testPage(service({ status: 200, body: { accessToken: 'x' } }));
    await p.services.session.restore();
    expect(p.services.session.store.getState().status).toBe('signedOut');
    expect(p.seen).toEqual([]);
  });
});

describe('completing and ending a session', () => {
  it('stores the token and copies, drops the banner, and forgets the profile of another user', async () => {
    const p = testPage();
    const s = p.services.session;
    await p.services.platform.storageSet(KEYS.banner, 'expired');
    await s.complete({ accessToken: 'a1', refreshToken: 'r1', user: USER });
    await p.services.platform.storageSet(KEYS.me, '{"profile":{"id":"u1"}}');
    expect([await credential(p), await stored(p, KEYS.lastLogin), await stored(p, KEYS.mode), await stored(p, KEYS.banner)]).toEqual(['r1', USER.email, 'user', null]);

    await s.complete({ accessToken: 'a2', refreshToken: 'r2', user: { id: 'u1', name: 'An', email: USER.email } });
    expect(await stored(p, KEYS.me)).not.toBeNull(); // same user: the profile stays
    await s.complete({ accessToken: 'a3', refreshToken: 'r3', user: { id: 'u2', name: 'Bo', email: 'bo@x' } });
    expect(await stored(p, KEYS.me)).toBeNull();
  });

  it('signing out sends the refresh token, ignores the failure and clears everything', async () => {
    const p = testPage(service({ status: 200 }));
    await p.services.session.complete({ accessToken: 'a1', refreshToken: 'r1', user: USER });
    await p.services.session.signOut();
    const logout = p.seen.find((r) => r.url.endsWith('/api/auth/logout'))!;
    expect(logout.body).toEqual({ refreshToken: 'r1' });
    expect(p.services.session.store.getState()).toEqual({ status: 'signedOut', user: null, accessToken: null });
    expect([await credential(p), await stored(p, KEYS.user), await stored(p, KEYS.mode), await stored(p, KEYS.banner)]).toEqual([null, null, null, null]);
  });

  it('a 401 during use refreshes once, and a refused refresh moves the page to sign-in', async () => {
    const p = testPage((r) => {
      if (r.url.endsWith('/api/auth/refresh')) return { status: 401, body: { code: 'SESSION_REVOKED' } };
      return { status: 401, body: { code: 'UNAUTHENTICATED' } };
    });
    await p.services.session.complete({ accessToken: 'a1', refreshToken: 'r1', user: USER });
    await expect(p.services.api.get('/api/me')).rejects.toMatchObject({ code: 'UNAUTHENTICATED' });
    expect(p.navigated).toEqual(['/signin']);
    expect(await stored(p, KEYS.banner)).toBe('revoked');
  });
});

describe('device record', () => {
  it.each([
    ['10.0.22631', '11'],
    ['10.0.22000', '11'],
    ['10.0.19045', '10'],
    ['10.0', '10'],
    ['6.1.0-18-amd64', '10'],
  ])('OS version %s is "%s"', (version, os) => {
    expect(osGeneration(version)).toBe(os);
  });

  it('cuts the computer name to 40 characters', () => {
    const r = deviceRecord({ deviceId: 'dev_1', deviceName: 'x'.repeat(45) + 'ở'.repeat(5), os: 'linux', osVersion: '1.2.3', arch: 'x86_64', launcherVersion: '0.1.9' });
    expect(r).toEqual({ id: 'dev_1', name: 'x'.repeat(40), os: '10', launcher: '0.1.9' });
  });
});
