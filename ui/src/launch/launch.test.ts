import { afterEach, describe, expect, it } from 'vitest';
import { t } from '../i18n/format';
import { launchAppWithCode, launchProblemKey } from './launch';
import { flush } from '../test/fakes';
import { testPage, type TestPage } from '../test/page';
import type { Answer, SeenRequest } from '../test/http';
import type { InstalledApp } from '../platform';

const APP: InstalledApp = {
  id: 'notes',
  name: 'Notes',
  version: '1.0.0',
  channel: 'stable',
  installPath: '/opt/orvane/notes',
  exePath: '/opt/orvane/notes/notes',
  installedSizeBytes: 1,
  installedAt: '2026-01-01T00:00:00Z',
  running: false,
  requiresClose: false,
};

const pages: TestPage[] = [];
afterEach(() => pages.splice(0).forEach((p) => p.sim.dispose()));

async function page(route: (r: SeenRequest) => Answer, signedIn = true) {
  const p = testPage(route);
  pages.push(p);
  await p.services.platform.storageSet('x', 'y'); // creates the stored data
  const data = p.sim.test.data();
  data.installed = [APP];
  p.storage.setItem('orvane.webplatform.v1', JSON.stringify(data));
  if (signedIn) await p.services.session.complete({ accessToken: 'at', refreshToken: 'rt', user: { id: 'u1', name: 'An', email: 'a@x' } });
  return p;
}

const launches = (p: TestPage) => p.sim.test.calls('launchApp').map((c) => c.args);
const toastTitles = (p: TestPage) => p.services.notify.toasts.store.getState().visible.map((t) => t.title);

describe('launch operation', () => {
  it('adds "--env=prod" and the launch token for a signed-in user', async () => {
    const p = await page(() => ({ status: 200, body: { launchToken: 'lt-9', expires_in: 20 } }));
    expect(await p.services.open('notes', ['a.txt'])).toBe('launched');
    expect(launches(p)).toEqual([{ appId: 'notes', options: { args: ['a.txt', '--env=prod', '--auth-token=lt-9'] } }]);
    expect(p.seen[0]!.body).toEqual({ app_id: 'notes' });
  });

  it('launches without a token when the token request fails, with a warning', async () => {
    const p = await page(() => ({ status: 503 }));
    expect(await p.services.open('notes')).toBe('launched');
    expect(launches(p)[0]!.options).toEqual({ args: ['--env=prod'] });
    expect(toastTitles(p)).toEqual(['Không lấy được mã đăng nhập cho ứng dụng. Ứng dụng sẽ mở mà không đăng nhập sẵn.']);
  });

  it('remembers the launch and goes to sign-in when a 401 ends the session', async () => {
    const p = await page((r) => (r.url.endsWith('/refresh') ? { status: 401, body: { code: 'SESSION_REVOKED' } } : { status: 401, body: { code: 'UNAUTHENTICATED' } }));
    expect(await p.services.open('notes', ['f'])).toBe('signin');
    expect(launches(p)).toEqual([]);
    expect(p.services.app.getState().pendingLaunch).toEqual({ appId: 'notes', args: ['f'] });
    expect(p.navigated.at(-1)).toBe('/signin');
    expect(toastTitles(p)).toContain('Vui lòng đăng nhập để tiếp tục');
  });

  it.each<[string, () => Promise<{ ok: boolean; errorCode?: string }>, string, boolean]>([
    ['E-MAIN-001', () => Promise.resolve({ ok: false, errorCode: 'E-MAIN-001' }), 'Không tìm thấy tệp chạy của ứng dụng.', true],
    ['E-INST-010', () => Promise.resolve({ ok: false, errorCode: 'E-INST-010' }), 'Không tìm thấy tệp chạy của ứng dụng.', true],
    ['E-INST-013', () => Promise.resolve({ ok: false, errorCode: 'E-INST-013' }), 'Không mở được ứng dụng. Vui lòng thử lại.', false],
    ['a rejection (E-MAIN-002)', () => Promise.reject(new Error('bridge gone')), 'Không mở được ứng dụng. Vui lòng thử lại.', false],
  ])('a failure %s shows its toast', async (_code, answer, title, repair) => {
    const p = await page(() => ({ status: 200, body: { token: 't' } }), false);
    const platform = { ...p.services.platform, launchApp: answer } as typeof p.services.platform;
    const failed = await launchAppWithCode({ ...p.services.launch, platform }, { appId: 'notes', args: [] });
    expect(failed.outcome).toBe('failed');
    const [toast] = p.services.notify.toasts.store.getState().visible;
    expect(toast!.title).toBe(title);
    // The installed page's row shows the toast's text.
    expect(t(launchProblemKey(failed.code!))).toBe(title);
    expect(toast!.actions?.map((a) => a.name) ?? []).toEqual(repair ? ['repair'] : []);
    if (repair) {
      toast!.actions![0]!.run!();
      expect(p.navigated.at(-1)).toBe('/installed');
    }
  });

  it('an application the simulator does not have comes back as E-MAIN-001', async () => {
    const p = await page(() => ({ status: 404 }), false);
    expect(await p.services.open('missing')).toBe('failed');
    expect(p.sim.test.calls('launchApp')[0]).toMatchObject({ ok: true, result: { ok: false, errorCode: 'E-MAIN-001' } });
  });
});

describe('deep-link dispatcher', () => {
  it('takes the pending link once after the session is known, and routes each kind', async () => {
    const p = await page(() => ({ status: 200, body: { token: 't' } }));
    p.sim.test.setPendingDeepLink('orvane://launch/notes?arg=x.txt');
    let ready!: () => void;
    const stop = p.services.deepLinks.start(new Promise<void>((r) => (ready = r)));
    await flush();
    expect(p.sim.test.calls('getPendingDeepLink')).toHaveLength(0);
    ready();
    await flush();
    await flush();
    expect(launches(p)).toEqual([{ appId: 'notes', options: { args: ['x.txt', '--env=prod', '--auth-token=t'] } }]);

    // An event whose link the core also keeps as pending acts once.
    p.sim.test.setPendingDeepLink('orvane://auth?code=c&state=s');
    p.sim.test.emit('deep-link', { url: 'orvane://auth?code=c&state=s' });
    await flush();
    await flush();
    expect(p.navigated.at(-1)).toBe('/signin');
    expect(p.services.deepLinks.take('auth')?.params.get('code')).toBe('c');
    expect(p.services.deepLinks.take('auth')).toBeNull();
    expect(p.sim.test.data().pendingDeepLink).toBeNull();

    p.sim.test.emit('deep-link', { url: 'orvane://reset?token=t1' });
    await flush();
    await flush();
    expect(p.navigated.at(-1)).toBe('/recover');
    stop();
    p.sim.test.emit('deep-link', { url: 'orvane://launch/notes' });
    await flush();
    expect(launches(p)).toHaveLength(1);
  });
});
