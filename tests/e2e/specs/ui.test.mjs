// The interface in Chromium on the in-page simulator against the stand-in service.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { ARTIFACTS, EMAIL, installedApp, openBrowser, PASSWORD, seededData, settled, signIn, sim, simCalls, stack, useStack, waitHash } from '../harness.mjs';

useStack();
let browser;
const closeBrowser = async () => {
  await browser?.close();
  browser = null;
};

async function signedInAt(route, data = seededData()) {
  browser = await openBrowser(stack, { data });
  const { page } = browser;
  await page.goto(`${stack.origin}/#${route}`);
  await waitHash(page, /^#\/signin/);
  await signIn(page, EMAIL, PASSWORD);
  await waitHash(page, new RegExp('^#' + route.replace(/[?/]/g, (c) => '\\' + c)));
  return page;
}

describe('first run', () => {
  test('"/" leads to the welcome page; continuing saves the choice and goes to sign-in', async (t) => {
    t.after(closeBrowser);
    browser = await openBrowser(stack);
    const { page, errors } = browser;
    await page.goto(`${stack.origin}/`);
    await waitHash(page, /^#\/welcome$/);
    await page.getByText('Chào mừng đến với orvane').waitFor();
    assert.equal(await page.title(), 'Chào mừng · orvane');
    await page.getByText('Nhấn Ctrl Alt Space ở bất cứ đâu để mở nhanh.').waitFor();
    await page.getByRole('button', { name: 'Tiếp tục' }).click();
    await waitHash(page, /^#\/signin$/);
    const data = await sim(page, () => window.__orvaneSim.data());
    assert.equal(data.settings['firstrun.done'], true);
    assert.equal(data.settings['consent.terms'].version, '2026-10-15');
    assert.equal(data.store['onboarding.done'], '1');
    assert.deepEqual(errors, []);
  });
});

describe('sign-in and the guard', () => {
  test('a guarded page sends a guest to sign-in with "next"; signing in at the stand-in returns there', async (t) => {
    t.after(closeBrowser);
    browser = await openBrowser(stack, { data: seededData() });
    const { page, errors } = browser;
    await page.goto(`${stack.origin}/#/installed?filter=apps`);
    await waitHash(page, /^#\/signin\?next=%2Finstalled%3Ffilter%3Dapps$/);
    await signIn(page, EMAIL, 'wrong password');
    await page.getByText('Email hoặc mật khẩu không đúng.').waitFor();
    await signIn(page, EMAIL, PASSWORD);
    await waitHash(page, /^#\/installed\?filter=apps$/);
    await page.getByTestId('account-entry').getByText('Nguyễn An').waitFor();
    assert.equal(await page.title(), 'Đã cài đặt · orvane');

    const logins = (await stack.svc.requests('/api/auth/login')).map((e) => [e.status, e.origin, e.body.device.id]);
    assert.deepEqual(logins, [
      [401, stack.origin, 'dev_0123456789abcdef0123456789'],
      [200, stack.origin, 'dev_0123456789abcdef0123456789'],
    ]);
    const stored = await sim(page, () => window.__orvaneSim.data().store);
    assert.equal(stored['last-login'], EMAIL);
    assert.equal(stored['session.mode'], 'user');
    assert.deepEqual(errors, []);
  });

  test('a "next" that leaves the page is not followed', async (t) => {
    t.after(closeBrowser);
    browser = await openBrowser(stack, { data: seededData() });
    const { page } = browser;
    await page.goto(`${stack.origin}/#/signin?next=${encodeURIComponent('//evil.example/x')}`);
    await signIn(page, EMAIL, PASSWORD);
    await waitHash(page, /^#\/main$/);
  });
});

describe('sign-in', () => {
  test('each refusal of the stand-in shows its text; too many attempts locks the form', async (t) => {
    t.after(closeBrowser);
    browser = await openBrowser(stack, { data: seededData() });
    const { page, errors } = browser;
    await page.goto(`${stack.origin}/#/signin`);
    const cases = [
      [429, { code: 'RATE_LIMITED' }, 'Bạn thao tác quá nhanh. Vui lòng đợi một lát rồi thử lại.'],
      [403, { code: 'ACCOUNT_LOCKED' }, 'Tài khoản đã bị khóa. Vui lòng liên hệ hỗ trợ.'],
      [403, { error: 'EMAIL_NOT_VERIFIED' }, 'Email chưa được xác minh. Hãy kiểm tra hộp thư của bạn.'],
      [400, { code: 'CODE_EXPIRED' }, 'Mã không đúng hoặc đã hết hạn.'],
      [500, {}, 'Không đăng nhập được. Vui lòng thử lại.'],
      [429, { code: 'TOO_MANY_ATTEMPTS', retryAfter: 120 }, 'Bạn đã thử quá nhiều lần. Vui lòng thử lại sau 2 phút.'],
    ];
    for (const [status, body, text] of cases) {
      await stack.svc.fault({ path: '/api/auth/login', statuses: [status], body });
      await signIn(page, EMAIL, PASSWORD);
      await page.getByRole('alert').getByText(text, { exact: true }).waitFor();
    }
    assert.equal(await page.locator('section.signin button[type=submit]').isDisabled(), true);
    await page.screenshot({ path: path.join(ARTIFACTS, 'signin-locked.png') });

    // Without retryAfter the lock lasts 15 minutes.
    await page.reload();
    await stack.svc.fault({ path: '/api/auth/login', statuses: [429], body: { code: 'TOO_MANY_ATTEMPTS' } });
    await signIn(page, EMAIL, PASSWORD);
    await page.getByText('Bạn đã thử quá nhiều lần. Vui lòng thử lại sau 15 phút.').waitFor();
    assert.equal((await stack.svc.requests('/api/auth/login')).length, cases.length + 1);
    assert.deepEqual(errors, []);
  });
});

describe('shell', () => {
  test('the shell layout renders (screenshot) and tray actions navigate and pause', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/main', seededData({ updates: [], installed: [installedApp('orvane-demo-notes', 'Notes')] }));
    await page.getByRole('navigation').getByText('Cửa hàng').waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'shell-main.png') });

    await sim(page, () => window.__orvaneSim.emit('tray-action', { action: 'open-settings' }));
    await waitHash(page, /^#\/settings$/);
    await sim(page, () => window.__orvaneSim.emit('tray-action', { action: 'open-launcher', route: '//evil.example' }));
    await waitHash(page, /^#\/main$/);
    const until = new Date(Date.now() + 3_600_000).toISOString();
    await sim(page, (u) => window.__orvaneSim.emit('tray-action', { action: 'pause-set', until: u }), until);
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_set_notification_pause').length > 0);
    const [pause] = await simCalls(page, 'platform_set_notification_pause');
    assert.deepEqual(pause.args, { until });
    // The tray hears about the pause.
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_set_tray_state').some((c) => c.args.appState.paused));
  });

  test('the side navigation marks the one entry the route table names', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/account');
    const cases = [
      ['/account', 'Cài đặt'],
      ['/store/ai', 'Cửa hàng'],
      ['/pins', 'Trang chủ'],
      ['/settings', 'Cài đặt'],
      ['/report', null],
    ];
    for (const [route, marked] of cases) {
      await page.evaluate((r) => { location.hash = '#' + r; }, route);
      await waitHash(page, new RegExp('^#' + route.replace(/\//g, '\\/') + '$'));
      const nav = page.locator('nav.side-nav');
      await nav.waitFor();
      // The mark follows the route once the page has drawn it.
      const want = marked ? [marked] : [];
      const texts = await settled(async () => (await nav.locator('a[aria-current="page"]').allInnerTexts()).map((x) => x.trim()), want);
      assert.deepEqual(texts, want, route);
      assert.equal(await nav.locator('a.active').count(), marked ? 1 : 0, route);
    }
  });

  test('"/popups" shows every popup with sample content (screenshot)', async (t) => {
    t.after(closeBrowser);
    browser = await openBrowser(stack);
    const { page, errors } = browser;
    await page.goto(`${stack.origin}/#/popups`);
    await page.getByText('Đang tải 3 mục').waitFor();
    assert.equal(await page.locator('[data-testid=toast]').count(), 18);
    assert.equal(await page.locator('.dialog').count(), 15);
    assert.equal(await page.locator('.banner').count(), 7);
    assert.equal(await page.locator('.banner strong').first().textContent(), 'Cảnh báo bảo mật.');
    await page.screenshot({ path: path.join(ARTIFACTS, 'popups.png'), fullPage: true });
    await page.goto(`${stack.origin}/#/states`);
    await page.getByText('Không đủ dung lượng ổ đĩa').waitFor();
    assert.equal(await page.locator('.state-card').count(), 6);
    assert.deepEqual(errors, []);
  });
});

describe('launch links', () => {
  const LINK = 'orvane://launch/orvane-demo-notes/?arg=-x&arg=notes.txt&arg=%5Cevil';

  test('a deep link launches a signed-in user\'s application with a launch token', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/main', seededData({ installed: [installedApp('orvane-demo-notes', 'Notes')] }));
    await sim(page, (url) => window.__orvaneSim.emit('deep-link', { url }), LINK);
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_launch_app').length > 0);
    const [launch] = await simCalls(page, 'platform_launch_app');
    assert.equal(launch.args.appId, 'orvane-demo-notes');
    const args = launch.args.options.args;
    assert.deepEqual(args.slice(0, 2), ['notes.txt', '--env=prod']);
    assert.match(args[2], /^--auth-token=lt_/);
    assert.equal(args.length, 3);
    const [tokenCall] = await stack.svc.requests('/api/launcher/get-launch-token');
    assert.equal(tokenCall.bearer, true);
    assert.deepEqual(tokenCall.body, { app_id: 'orvane-demo-notes' });
    // The event's link was also taken from the core's slot, once.
    assert.ok((await simCalls(page, 'platform_get_pending_deep_link')).length >= 2);
  });

  test('a pending link at start waits for sign-in, then launches', async (t) => {
    t.after(closeBrowser);
    browser = await openBrowser(stack, {
      data: seededData({ installed: [installedApp('orvane-demo-notes', 'Notes')], pendingDeepLink: 'orvane://launch/orvane-demo-notes' }),
    });
    const { page } = browser;
    await page.goto(`${stack.origin}/#/main`);
    await waitHash(page, /^#\/signin/);
    await page.getByText('Vui lòng đăng nhập để tiếp tục').waitFor();
    assert.equal((await simCalls(page, 'platform_launch_app')).length, 0);
    await signIn(page, EMAIL, PASSWORD);
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_launch_app').length === 1);
    assert.equal((await sim(page, () => window.__orvaneSim.data())).pendingDeepLink, null);
  });
});

describe('job toasts', () => {
  test('progress toasts follow simulator jobs step by step; three jobs share one summary', async (t) => {
    t.after(closeBrowser);
    browser = await openBrowser(stack, { data: seededData() });
    const { page } = browser;
    await page.goto(`${stack.origin}/#/popups`);
    await page.getByText('Đang tải 3 mục').waitFor(); // the samples
    await page.goto(`${stack.origin}/#/welcome`);
    const start = (id) => page.evaluate((target) => window.__orvaneSim.invoke('platform_start_job', { targetId: target, kind: 'install' }), id);
    const live = page.locator('.toast-host [data-testid=toast]');

    const first = await start('orvane-demo-notes');
    await live.filter({ hasText: 'Đang tải orvane-demo-notes' }).waitFor();
    await sim(page, () => window.__orvaneSim.step()); // downloading
    await live.filter({ hasText: '/ 48 MB' }).waitFor();

    await start('orvane-demo-sketch');
    await start('orvane-demo-studio');
    await live.filter({ hasText: 'Đang tải 3 mục' }).waitFor();
    assert.equal(await live.filter({ hasText: 'Đang tải orvane-demo' }).count(), 0);

    await sim(page, (id) => window.__orvaneSim.failJob(id, 'E-UPD-021'), first.jobId);
    await live.filter({ hasText: 'Tải orvane-demo-notes thất bại' }).waitFor();
    await live.filter({ hasText: 'Đang tải orvane-demo-sketch' }).waitFor();
    assert.equal(await live.filter({ hasText: 'Đang tải 3 mục' }).count(), 0);

    // 48 MB at 4 MB a step, then verifying, installing and finalizing.
    for (let i = 0; i < 16; i += 1) await sim(page, () => window.__orvaneSim.step());
    await live.filter({ hasText: 'Đã cài đặt orvane-demo-sketch' }).waitFor();
    const states = await sim(page, () => window.__orvaneSim.data().jobs.map((j) => j.state));
    assert.deepEqual(states, ['failed', 'installed', 'installed']);
  });
});
