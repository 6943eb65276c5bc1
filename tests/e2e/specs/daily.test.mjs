// The daily pages in Chromium on the simulator against the stand-in service: home, quick open
// and "/palette", the pin editor by keyboard, the quick panel and every settings section.

import { beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { ARTIFACTS, EMAIL, installedApp, openBrowser, openSignedIn, PASSWORD, seededData, signIn, sim, simCalls, stack, until, useStack, waitHash } from '../harness.mjs';

const CATALOG = {
  apps: [
    { id: 'orvane-demo-notes', name: 'Notes', summary: 'Ghi chú nhanh.', kind: 'desktop', status: 'available' },
    { id: 'orvane-demo-sketch', name: 'Sketch', summary: 'Vẽ phác thảo.', kind: 'desktop', status: 'available' },
    { id: 'orvane-web-board', name: 'Board', summary: 'Bảng công việc.', kind: 'web', status: 'available', url: 'https://halvix.example/board/' },
    { id: 'orvane-demo-studio', name: 'Studio', kind: 'desktop', status: 'coming-soon' },
  ],
  tools: [
    ['img-compress', 'Nén ảnh'],
    ['pdf-merge', 'Gộp PDF'],
    ['pdf-convert', 'Chuyển đổi PDF'],
    ['img-remove-bg', 'Tách nền ảnh'],
    ['ocr-scan', 'OCR Quét văn bản'],
    ['qr-gen', 'Tạo QR Code'],
    ...Array.from({ length: 8 }, (_, i) => [`extra-${i}`, `Công cụ ${i}`]),
  ].map(([id, name]) => ({ id, name, group: 'misc', url: `https://halvix.example/tools/${id}` })),
  office: { online: 'https://office.halvix.example/' },
  mainApps: ['orvane-demo-sketch', 'orvane-demo-notes'],
};
const USAGE = { cloud: { usedBytes: 1.25 * 2 ** 30, quotaBytes: 5 * 2 ** 30, plan: { name: 'Plus' } }, credit: { wallet: { balance: 320 }, monthlyGrant: 500 } };

useStack();
let browser;
beforeEach(async () => {
  await stack.svc.control({ op: 'catalog', json: CATALOG });
});
const closeBrowser = async () => {
  await browser?.close();
  browser = null;
};
const lastCall = async (page, command) => (await simCalls(page, command)).at(-1);
const waitCall = (page, command, n = 1) => page.waitForFunction(([c, k]) => window.__orvaneSim.calls(c).length >= k, [command, n]);

async function signedInAt(route, data = seededData()) {
  browser = await openSignedIn(stack, route, { data, email: EMAIL, password: PASSWORD });
  return browser.page;
}

/** A browser at `route` after signing in, with `prepare(page)` run before the page first loads. */
async function signedInWith(route, data, prepare) {
  browser = await openBrowser(stack, { data });
  const { page } = browser;
  await prepare(page);
  await page.goto(`${stack.origin}/#${route}`);
  await waitHash(page, /^#\/signin/);
  await signIn(page, EMAIL, PASSWORD);
  await waitHash(page, new RegExp('^#' + route.replace(/[?/]/g, (c) => '\\' + c)));
  return page;
}

describe('home', () => {
  test('shows the date, the apps by the rule, office and the pins; opens a desktop app (screenshots in vi and en)', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/main', seededData({ installed: [installedApp('orvane-demo-notes', 'Notes'), installedApp('zz-local', 'Zeta')] }));
    await page.getByTestId('home-app-orvane-demo-notes').waitFor();
    const tiles = await page.locator('[data-testid^=home-app-]').evaluateAll((els) => els.map((e) => e.dataset.testid));
    assert.deepEqual(tiles, ['home-app-orvane-demo-notes', 'home-app-orvane-web-board', 'home-app-zz-local']);
    assert.match(await page.getByTestId('date-line').textContent(), /^Thứ|^Chủ nhật/);
    await page.getByRole('button', { name: 'Gộp PDF' }).waitFor();
    await page.getByRole('button', { name: 'Mở Notes' }).click();
    await waitCall(page, 'platform_launch_app');
    assert.equal((await lastCall(page, 'platform_launch_app')).args.appId, 'orvane-demo-notes');
    await page.screenshot({ path: path.join(ARTIFACTS, 'daily-home-vi.png'), fullPage: true });
    await closeBrowser();

    const en = await signedInAt('/main', seededData({ settings: { 'general.language': 'en' } }));
    await en.getByText('Your apps').waitFor();
    assert.match(await en.getByTestId('date-line').textContent(), /^(Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday), /);
    // Nothing installed: the available desktop apps are suggested.
    await en.getByTestId('home-suggest').getByText('Sketch').waitFor();
    await en.screenshot({ path: path.join(ARTIFACTS, 'daily-home-en.png'), fullPage: true });
    assert.deepEqual(browser.errors, []);
  });
});

describe('quick open', () => {
  test('Ctrl K searches by folded words, pins from the keyboard, and an offline tool is refused', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/main', seededData({ installed: [installedApp('orvane-demo-notes', 'Notes')] }));
    await page.getByTestId('home-app-orvane-demo-notes').waitFor();
    await page.keyboard.press('Control+k');
    const box = page.getByRole('combobox');
    await box.waitFor();
    await page.keyboard.type('chuyen doi');
    await page.locator('[role=option][aria-selected=true]').getByText('Chuyển đổi PDF').waitFor();
    await page.keyboard.press('Control+p');
    await page.getByText('Đã bỏ ghim Chuyển đổi PDF.').waitFor();
    const pins = JSON.parse((await sim(page, () => window.__orvaneSim.data())).store['pins.json']);
    assert.equal(pins.pins.some((p) => p.id === 'pdf-convert'), false);
    await page.screenshot({ path: path.join(ARTIFACTS, 'daily-quickopen-vi.png') });

    await box.fill('pdf');
    const names = await page.locator('[role=option]').allTextContents();
    // Apps first (the office PDF app), then pinned tools, then the other tools.
    assert.deepEqual(names.slice(0, 3), ['quillon PDF', 'Gộp PDF', 'Chuyển đổi PDF']);
    await sim(page, () => window.__orvaneSim.setOnline(false));
    await page.keyboard.press('Enter');
    await page.getByText('Bạn đang ngoại tuyến. Mục này cần Internet.').waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('combobox').waitFor({ state: 'detached' });
  });

  test('"/palette" fills the page; the hotkey event never closes it; a typed query opens an installed app and hides the window', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/palette', seededData({ installed: [installedApp('orvane-demo-notes', 'Notes')] }));
    await page.getByRole('combobox').waitFor();
    await page.getByText('Báo lỗi').waitFor(); // the first commands, with no query
    for (let i = 0; i < 2; i++) await sim(page, () => window.__orvaneSim.emit('hotkey-triggered', { combo: 'Ctrl+Alt+Space' }));
    await page.waitForTimeout(100);
    assert.equal(await page.getByRole('combobox').count(), 1);
    await page.getByRole('combobox').fill('notes');
    await page.keyboard.press('Enter');
    await waitCall(page, 'platform_launch_app');
    await waitCall(page, 'platform_hide_window');
    assert.deepEqual((await lastCall(page, 'platform_hide_window')).args, { name: 'palette' });
    await waitHash(page, /^#\/main$/);
    // The hotkey event on another page goes to "/palette".
    await sim(page, () => window.__orvaneSim.emit('hotkey-triggered', { combo: 'Ctrl+Alt+Space' }));
    await waitHash(page, /^#\/palette$/);
    // A command goes to its page and keeps the window.
    await page.getByRole('combobox').fill('cai dat');
    await page.keyboard.press('Enter');
    await waitHash(page, /^#\/settings$/);
    assert.equal((await simCalls(page, 'platform_hide_window')).length, 1);
    assert.deepEqual(browser.errors, []);
  });
});

describe('pins', () => {
  test('keyboard only: lift, move and drop with announcements; the thirteenth pin is refused; done saves', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/pins');
    await page.getByTestId('pins-count').getByText('Đã ghim 6/12').waitFor();
    await page.locator('#pin-row-0').focus();
    await page.keyboard.press('Space');
    await page.getByTestId('pins-live').getByText('Đã nhấc Nén ảnh, vị trí 1/6.').waitFor();
    await page.keyboard.press('ArrowDown');
    await page.getByTestId('pins-live').getByText('Đã chuyển Nén ảnh tới vị trí 2/6.').waitFor();
    await page.keyboard.press('Space');
    await page.getByTestId('pins-live').getByText('Đã thả Nén ảnh ở vị trí 2/6.').waitFor();
    let stored = JSON.parse((await sim(page, () => window.__orvaneSim.data())).store['pins.json']);
    assert.deepEqual(stored.pins.slice(0, 2).map((p) => p.id), ['pdf-merge', 'img-compress']);

    for (let i = 0; i < 6; i++) {
      await page.getByRole('button', { name: `Ghim Công cụ ${i}` }).focus();
      await page.keyboard.press('Enter');
    }
    await page.getByTestId('pins-count').getByText('Đã ghim 12/12').waitFor();
    await page.getByRole('button', { name: 'Ghim Công cụ 6' }).focus();
    await page.keyboard.press('Enter');
    await page.getByText('Bạn chỉ ghim được tối đa 12 công cụ.').waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'daily-pins-vi.png'), fullPage: true });
    await page.getByRole('button', { name: 'Xong' }).focus();
    await page.keyboard.press('Enter');
    await waitHash(page, /^#\/main$/);
    stored = JSON.parse((await sim(page, () => window.__orvaneSim.data())).store['pins.json']);
    assert.equal(stored.pins.length, 12);
  });
});

describe('quick panel', () => {
  test('profile, live meters, news and the apps that open; main buttons stay at the bottom edge; navigation shows the main window', async (t) => {
    t.after(closeBrowser);
    // The account's figures arrive only when the test lets them, to see the panel before and after.
    let release;
    const arrived = new Promise((r) => (release = r));
    const at = (s) => new Date(Date.now() - s * 1000).toISOString();
    const news = [
      { id: 'n1', type: 'news', title: 'Bản tin tháng 12', createdAt: at(120) },
      { id: 'n2', type: 'news', title: 'Đã đọc', read: true },
      { id: 'n3', type: 'news', title: 'Một tin khá dài để chiếm chỗ trong khung nhỏ của bảng', createdAt: at(300) },
      { id: 'n4', type: 'update', title: 'Bản cập nhật mới cho ứng dụng của bạn', createdAt: at(600) },
    ];
    const later = (json) => async (r) => {
      await arrived;
      await r.fulfill({ json });
    };
    const page = await signedInWith('/main', seededData({ installed: [installedApp('orvane-demo-notes', 'Notes')] }), (page) =>
      Promise.all([page.route('**/api/me/usage*', later(USAGE)), page.route('**/api/me/notifications', later({ items: news }))]),
    );
    await page.setViewportSize({ width: 320, height: 480 });
    await page.evaluate(() => (location.hash = '#/tray-panel'));
    const panel = page.getByTestId('tray-panel');
    await panel.getByText('NA').waitFor();
    const open = panel.getByRole('button', { name: 'Mở orvane' });
    const before = await open.boundingBox();
    release();
    await panel.getByText('Plus').waitFor();
    await page.getByTestId('meter-credit').getByText('Tín dụng: còn 320/500').waitFor();
    await page.getByTestId('meter-cloud').getByText('Đám mây: 1,3/5,0 GB').waitFor();
    await panel.getByText('Bản tin tháng 12').waitFor();
    assert.equal(await panel.getByText('Đã đọc').count(), 0);
    // Only what opens from here: the installed desktop app and the web app; Sketch is not installed.
    const apps = await panel.locator('#panel-apps + ul button').allTextContents();
    assert.deepEqual(apps, ['Notes', 'Board']);
    const after = await open.boundingBox();
    assert.deepEqual(after, before, 'the main buttons did not move when the data arrived');
    assert.ok(after.y + after.height <= 480, `the main buttons stay above the fold: ${JSON.stringify(after)}`);
    await page.screenshot({ path: path.join(ARTIFACTS, 'daily-tray-panel-vi.png') });

    // A web app opens in the browser; a desktop app that cannot start says so in the panel.
    await panel.getByTestId('panel-app-orvane-web-board').click();
    await waitCall(page, 'platform_open_external');
    assert.match(decodeURIComponent((await lastCall(page, 'platform_open_external')).args.url), /^https:\/\/halvix\.example\/.*\/board\//);
    await sim(page, () => window.__orvaneSim.fail('platform_launch_app', 'E-MAIN-003: could not start', 1));
    await panel.getByTestId('panel-app-orvane-demo-notes').click();
    await panel.getByRole('alert').getByText('Không mở được ứng dụng. Vui lòng thử lại.').waitFor();
    assert.deepEqual((await lastCall(page, 'platform_launch_app')).args, { appId: 'orvane-demo-notes' });
    await sim(page, () => window.__orvaneSim.setOnline(false));
    await panel.getByTestId('panel-app-orvane-web-board').click();
    await panel.getByRole('alert').getByText('Bạn đang ngoại tuyến. Mục này cần Internet.').waitFor();
    await panel.getByText('Bạn đang ngoại tuyến.', { exact: true }).waitFor();
    await sim(page, () => window.__orvaneSim.setOnline(true));

    // The simulated main window follows the route in this same page, so each navigation is
    // checked from a freshly shown panel.
    await panel.getByRole('button', { name: /^Bản tin tháng 12 · 2 phút trước/ }).click();
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_show_window').some((c) => c.args.route === '/notifications?id=n1'));
    await page.evaluate(() => (location.hash = '#/tray-panel'));
    await panel.getByRole('button', { name: 'Mở nhanh' }).click();
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_hide_window').length >= 2);
    assert.deepEqual((await lastCall(page, 'platform_show_window')).args, { name: 'main', route: '/palette' });
    assert.deepEqual((await lastCall(page, 'platform_hide_window')).args, { name: 'quick-panel' });
    assert.deepEqual(browser.errors, []);
  });

  test('signed out: no account figures or news, and the meters lead to sign-in', async (t) => {
    t.after(closeBrowser);
    browser = await openBrowser(stack, { data: seededData() });
    const { page } = browser;
    await page.setViewportSize({ width: 320, height: 480 });
    await page.goto(`${stack.origin}/#/tray-panel`);
    const panel = page.getByTestId('tray-panel');
    await panel.getByText('Bạn chưa đăng nhập.').waitFor();
    await page.getByTestId('meter-credit').getByText('Tín dụng', { exact: true }).waitFor();
    await page.getByTestId('meter-credit').click();
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_show_window').some((c) => c.args.route === '/signin'));
    await waitHash(page, /^#\/signin/);
    await page.evaluate(() => (location.hash = '#/tray-panel'));
    await page.getByTestId('meter-cloud').click();
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_show_window').filter((c) => c.args.route === '/signin').length === 2);
    assert.equal((await stack.svc.requests('/api/me/usage')).length, 0);
    assert.equal((await stack.svc.requests('/api/me/notifications')).length, 0);
    assert.deepEqual(browser.errors, []);
  });
});

describe('the kept catalogue', () => {
  /** A browser at "/main" after signing in, with `route` answering the catalogue from the start. */
  const signedInWithCatalog = (data, route) => signedInWith('/main', data, (page) => page.route('**/api/catalog.json', route));

  test('home, quick open and the panel show the last catalogue when the service fails, named from it; retry, and again when back online', async (t) => {
    t.after(closeBrowser);
    const data = seededData({ installed: [installedApp('orvane-demo-notes', 'orvane-demo-notes')] });
    data.store['catalog.cache.json'] = JSON.stringify({ fetchedAt: Date.parse('2026-11-02T08:30:00Z'), data: CATALOG });
    let failing = true;
    let asked = 0;
    const page = await signedInWithCatalog(data, (r) => {
      asked += 1;
      return failing ? r.abort('connectionrefused') : r.continue();
    });
    const stale = page.locator('.notice', { hasText: 'Đang hiện dữ liệu lưu lúc' });
    await stale.waitFor();
    // Its retry asks the service again (which still fails).
    const before = asked;
    await stale.getByRole('button', { name: 'Thử lại' }).click();
    await until(() => asked > before);
    await stale.waitFor();
    // The installed app carries the catalogue's name, not the id its core row has.
    await page.getByTestId('home-app-orvane-demo-notes').getByText('Notes', { exact: true }).waitFor();
    await page.getByTestId('home-app-orvane-web-board').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Gộp PDF' }).isEnabled(), true);

    // Offline too, web apps and tools stay in quick open (marked as needing the network).
    await sim(page, () => window.__orvaneSim.setOnline(false));
    await page.keyboard.press('Control+k');
    await page.getByRole('combobox').fill('board');
    await page.locator('[role=option]', { hasText: 'Board' }).getByText('cần Internet', { exact: false }).waitFor();
    await page.getByRole('combobox').fill('gop pdf');
    await page.locator('[role=option]').getByText('Gộp PDF').waitFor();
    await page.keyboard.press('Escape');
    await page.evaluate(() => (location.hash = '#/tray-panel'));
    await page.getByTestId('panel-app-orvane-web-board').waitFor();
    await page.getByTestId('panel-app-orvane-demo-notes').getByText('Notes', { exact: true }).waitFor();
    await page.evaluate(() => (location.hash = '#/main'));
    await stale.waitFor();

    // Back online, with the service answering again, the page asks at once.
    failing = false;
    await sim(page, () => window.__orvaneSim.setOnline(true));
    await stale.waitFor({ state: 'detached' });
    await page.getByTestId('home-app-orvane-web-board').waitFor();
    assert.deepEqual(browser.errors, []);
  });

  test('with nothing kept: a loading state, then the no-catalogue card and its retry, on home and in quick open', async (t) => {
    t.after(closeBrowser);
    let mode = 'hold';
    let decided;
    let decision = new Promise((r) => (decided = r));
    const decide = (m) => {
      mode = m;
      decided();
      decision = new Promise((r) => (decided = r));
    };
    const page = await signedInWithCatalog(seededData(), async (r) => {
      while (mode === 'hold') await decision;
      if (mode === 'fail') await r.fulfill({ status: 404, json: { code: 'NOT_FOUND', message: 'no catalogue' } });
      else await r.continue();
    });
    await page.locator('.page-loading', { hasText: 'Đang tải…' }).waitFor();
    decide('fail');
    const card = page.locator('[data-state=nocatalog]');
    await card.waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'daily-home-nocatalog-vi.png'), fullPage: true });
    await page.keyboard.press('Control+k');
    await page.getByRole('dialog').getByText('Chưa có danh mục ứng dụng').waitFor();
    await page.keyboard.press('Escape');
    decide('pass');
    await card.getByRole('button', { name: 'Thử lại' }).click();
    await page.getByTestId('home-app-orvane-web-board').waitFor();
    await card.waitFor({ state: 'detached' });
    assert.deepEqual(browser.errors, []);
  });
});

describe('settings', () => {
  test('every section: language, notifications with the account, pause, hotkey, updates, storage, crash, plugins, account, about', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/settings?section=quick', seededData({ installed: [installedApp('orvane-demo-notes', 'Notes')] }));
    await page.locator('#set-quick.highlight').waitFor();
    await page.locator('#set-quick:not(.highlight)').waitFor();
    // Web tools open in the browser only; the page says so rather than offering a launcher window.
    const webOpen = page.getByLabel('Mở công cụ web trong');
    assert.equal(await webOpen.inputValue(), 'browser');
    assert.equal(await webOpen.isDisabled(), true);
    await page.screenshot({ path: path.join(ARTIFACTS, 'daily-settings-vi.png'), fullPage: true });

    // Notifications: a topic goes to the account; a refusal restores the switch.
    const news = page.getByRole('switch', { name: 'Tin tức' });
    await news.uncheck();
    await page.waitForFunction(() => window.__orvaneSim.data().settings['notify.news'] === false);
    const puts = (await stack.svc.requests('/api/me/notification-prefs')).filter((r) => r.method === 'PUT');
    assert.deepEqual(puts.at(-1).body, { news: false });
    await stack.svc.control({ op: 'fault', path: '/api/me/notification-prefs', statuses: [503] });
    const promo = page.getByRole('switch', { name: 'Ưu đãi' });
    const was = await promo.isChecked();
    await promo.click();
    await page.getByText('Không lưu được lựa chọn thông báo vào tài khoản của bạn.').waitFor();
    assert.equal(await promo.isChecked(), was);

    // Pause for an hour, then resume.
    await page.getByLabel('Tạm dừng thông báo').selectOption('1h');
    await page.getByTestId('pause-active').waitFor();
    const until = Date.parse((await lastCall(page, 'platform_set_notification_pause')).args.until);
    assert.ok(Math.abs(until - Date.now() - 3_600_000) < 60_000);
    await page.getByRole('button', { name: 'Bật lại ngay' }).click();
    await page.getByTestId('pause-active').waitFor({ state: 'detached' });

    // Hotkey: refusals in the dialog's own words, then a new combination.
    await page.getByRole('button', { name: 'Đổi' }).first().click();
    const capture = page.getByTestId('hotkey-capture');
    await capture.focus();
    await page.keyboard.press('a');
    await page.getByText('A cần thêm Ctrl, Alt, Shift hoặc Super.').waitFor();
    await page.keyboard.press('Alt+Tab');
    await page.getByText('Alt Tab do hệ thống dùng. Hãy chọn tổ hợp khác.').waitFor();
    await page.keyboard.press('Control+Alt+KeyJ');
    await page.getByRole('button', { name: 'Lưu' }).click();
    await page.getByTestId('hotkey-value').getByText('Ctrl Alt J').waitFor();
    assert.deepEqual((await lastCall(page, 'platform_register_hotkey')).args, { combo: 'Ctrl+Alt+J' });

    // Autostart is shown as always on; updates install when the app closes; beta after confirmation, with an update check.
    await page.locator('#set-general').getByText('Luôn bật').waitFor();
    await page.getByLabel('Cài cập nhật').selectOption('auto_on_close');
    await page.waitForFunction(() => window.__orvaneSim.data().settings['update.mode'] === 'auto_on_close');
    await page.getByLabel('Kênh').selectOption('beta');
    await page.getByRole('button', { name: 'Xác nhận' }).click();
    await page.waitForFunction(() => window.__orvaneSim.data().settings['update.channel'] === 'beta');
    await waitCall(page, 'platform_check_updates', 2);

    // Storage: a network path is refused, an absolute folder is kept; the cache shows what it freed.
    page.once('dialog', (d) => d.accept('//server/share'));
    await page.getByRole('button', { name: 'Đổi' }).nth(1).click();
    await page.getByTestId('dir-note').getByText('Hãy chọn thư mục có đường dẫn đầy đủ, ví dụ /home/ban/Apps.').waitFor();
    page.once('dialog', (d) => d.accept('/home/an/Apps'));
    await page.getByRole('button', { name: 'Đổi' }).nth(1).click();
    await page.getByTestId('install-dir').getByText('/home/an/Apps').waitFor();
    await page.getByTestId('dir-note').getByText('Thư mục mới chỉ áp dụng cho các lần cài mới.').waitFor();
    await page.getByRole('button', { name: 'Dọn bộ nhớ đệm' }).click();
    await page.locator('.dialog').getByRole('button', { name: 'Dọn bộ nhớ đệm' }).click();
    await page.getByText('Lần dọn gần nhất đã giải phóng 0 MB.').waitFor();

    // Crash reports, plugins.
    await page.getByLabel('Gửi báo cáo sự cố').selectOption('never');
    await page.getByRole('switch', { name: 'Cho phép tiện ích của bên khác' }).check();
    await page.waitForFunction(() => window.__orvaneSim.data().settings['plugins.allow_third_party'] === true && window.__orvaneSim.data().settings['crash.mode'] === 'never');

    // Account: billing opens through the hand-off; an answer on another host is not followed.
    await page.getByText(EMAIL).waitFor();
    await page.getByRole('button', { name: 'Thanh toán' }).click();
    await waitCall(page, 'platform_open_external');
    assert.match((await lastCall(page, 'platform_open_external')).args.url, /^https:\/\/orvane\.example\/auth\/handoff\?ticket=/);
    await stack.svc.control({ op: 'uiConfig', handoffBases: { orvane: 'https://evil.example' } });
    await page.getByRole('button', { name: 'Thanh toán' }).click();
    await waitCall(page, 'platform_open_external', 2);
    assert.equal((await lastCall(page, 'platform_open_external')).args.url, 'https://orvane.example/billing');
    await page.getByText('Bạn chưa được đăng nhập sẵn trên trang web; hãy đăng nhập ở đó nếu được hỏi.').waitFor();

    // About: version and the update check.
    await page.getByTestId('about-version').getByText(/^orvane \d/).waitFor();
    await page.getByRole('button', { name: 'Kiểm tra bản cập nhật trình khởi chạy' }).click();
    await page.getByText('Trình khởi chạy đã là bản mới nhất.').waitFor();

    // Language last: the page turns English.
    await page.getByLabel('Ngôn ngữ').selectOption('en');
    await page.getByRole('heading', { name: 'Settings', exact: true }).waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'daily-settings-en.png'), fullPage: true });
    const patch = (await stack.svc.requests('/api/me')).filter((r) => r.method === 'PATCH');
    assert.deepEqual(patch.at(-1).body, { language: 'en' });
    assert.deepEqual(browser.errors, []);
  });
});

describe('language before sign-in', () => {
  test('welcome, sign-in, sign-up and recovery offer the language; the choice is kept and applied at once', async (t) => {
    t.after(closeBrowser);
    browser = await openBrowser(stack, { data: { ...seededData(), settings: {} } });
    const { page } = browser;
    await page.goto(`${stack.origin}/#/welcome`);
    const choice = page.getByRole('group', { name: 'Ngôn ngữ' });
    await page.getByRole('heading', { name: 'Chào mừng đến với orvane' }).waitFor();
    assert.equal(await choice.getByRole('button', { name: 'Tiếng Việt' }).getAttribute('aria-pressed'), 'true');
    await choice.getByRole('button', { name: 'English' }).click();
    await page.getByRole('heading', { name: 'Welcome to orvane' }).waitFor();
    await page.waitForFunction(() => window.__orvaneSim.data().settings['general.language'] === 'en');
    assert.equal(await page.getByRole('group', { name: 'Language' }).getByRole('button', { name: 'English' }).getAttribute('aria-pressed'), 'true');
    await page.screenshot({ path: path.join(ARTIFACTS, 'daily-welcome-language-en.png') });
    for (const [route, heading] of [
      ['/signin', 'Sign in'],
      ['/signup', 'Create an account'],
      ['/recover', 'Forgot your password'],
    ]) {
      await page.evaluate((r) => (location.hash = '#' + r), route);
      await page.getByRole('heading', { name: heading, exact: true }).waitFor();
      await page.getByRole('group', { name: 'Language' }).waitFor();
    }
    // Back to Vietnamese from the recovery page, from the keyboard.
    await page.getByRole('group', { name: 'Language' }).getByRole('button', { name: 'Tiếng Việt' }).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Quên mật khẩu' }).waitFor();
    await page.waitForFunction(() => window.__orvaneSim.data().settings['general.language'] === 'vi');

    // A choice the core cannot keep changes nothing and says so.
    await sim(page, () => window.__orvaneSim.fail('platform_settings_set', 'E-SYS-003: disk full', 1));
    await page.getByRole('group', { name: 'Ngôn ngữ' }).getByRole('button', { name: 'English' }).click();
    await page.getByText('Không lưu được cài đặt.').waitFor();
    assert.equal(await page.getByRole('heading', { name: 'Quên mật khẩu' }).count(), 1);
    // Signed-in pages do not show it.
    await page.evaluate(() => (location.hash = '#/states'));
    await page.locator('[data-state=nocatalog]').waitFor();
    assert.equal(await page.getByTestId('language-choice').count(), 0);
    assert.deepEqual(browser.errors, []);
  });
});

describe('layout', () => {
  test('the side search is one line in both languages at the smallest window; the quick-open box stays put as results change', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/main', seededData({ installed: [installedApp('orvane-demo-notes', 'Notes')] }));
    await page.setViewportSize({ width: 960, height: 600 });
    const search = page.getByTestId('side-search');
    const oneLine = () =>
      search.evaluate((el) => {
        const text = el.querySelector('.search-text');
        const line = parseFloat(getComputedStyle(el).lineHeight) || 20;
        return { whole: text.scrollWidth <= text.clientWidth, height: el.clientHeight, line };
      });
    for (const lang of ['vi', 'en']) {
      if (lang === 'en') {
        await page.evaluate(() => (location.hash = '#/settings'));
        await page.getByLabel('Ngôn ngữ').selectOption('en');
        await page.getByRole('heading', { name: 'Settings', exact: true }).waitFor();
      }
      const got = await oneLine();
      assert.ok(got.whole && got.height < 2 * got.line, `${lang}: ${JSON.stringify(got)}`);
    }

    await search.click();
    const box = page.getByRole('dialog').getByRole('combobox');
    await box.waitFor();
    const at = async () => (await box.boundingBox()).y;
    const first = await at();
    for (const query of ['p', 'pdf', 'zzzzzz', 'notes', '']) {
      await box.fill(query);
      await page.waitForFunction((q) => document.querySelector('[role=dialog] [role=combobox]').value === q, query);
      assert.equal(await at(), first, `the box moved for "${query}"`);
    }
    assert.deepEqual(browser.errors, []);
  });
});

describe('in English', () => {
  test('the palette, the pin editor and the quick panel draw in English (screenshots); a balance above the plan reads as a balance', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/palette', seededData({ settings: { 'general.language': 'en' } }));
    await page.getByText('Report a problem').waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'daily-palette-en.png') });
    await page.evaluate(() => (location.hash = '#/pins'));
    await page.getByTestId('pins-count').getByText('6 of 12 pinned').waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'daily-pins-en.png'), fullPage: true });
    // The stand-in's account holds 740 credits on a plan that grants 500 a month.
    await page.setViewportSize({ width: 320, height: 480 });
    await page.evaluate(() => (location.hash = '#/tray-panel'));
    await page.getByTestId('meter-credit').getByText('Credit: 740 left', { exact: true }).waitFor();
    await page.getByTestId('meter-cloud').getByText('Cloud: 12.5 of 20.0 GB').waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'daily-tray-panel-en.png') });
    assert.deepEqual(browser.errors, []);
  });
});
