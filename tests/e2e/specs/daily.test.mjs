// The daily pages in Chromium on the simulator against the stand-in service: home, quick open
// and "/palette", the pin editor by keyboard, the quick panel and every settings section.

import { beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { ARTIFACTS, drawn, EMAIL, installedApp, openSignedIn, PASSWORD, seededData, settled, sim, simCalls, stack, useStack, waitHash } from '../harness.mjs';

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

describe('home', () => {
  test('shows the date, the apps by the rule, office and the pins; opens a desktop app (screenshots in vi and en)', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/main', seededData({ installed: [installedApp('orvane-demo-notes', 'Notes'), installedApp('zz-local', 'Zeta')] }));
    await page.getByTestId('home-app-orvane-demo-notes').waitFor();
    // The catalogue's web application joins the installed ones when the catalogue arrives.
    const wantTiles = ['home-app-orvane-demo-notes', 'home-app-orvane-web-board', 'home-app-zz-local'];
    const tiles = await settled(() => page.locator('[data-testid^=home-app-]').evaluateAll((els) => els.map((e) => e.dataset.testid)), wantTiles);
    assert.deepEqual(tiles, wantTiles);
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
    await drawn(page);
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
  test('profile, live meters, news and apps; navigation shows the main window and hides the panel', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/main');
    let balance = 320;
    await page.route('**/api/me/usage*', (r) => r.fulfill({ json: { ...USAGE, credit: { ...USAGE.credit, wallet: { balance } } } }));
    await page.route('**/api/me/notifications', (r) =>
      r.fulfill({ json: { items: [{ id: 'n1', type: 'news', title: 'Bản tin tháng 12', createdAt: new Date(Date.now() - 120_000).toISOString() }, { id: 'n2', type: 'news', title: 'Đã đọc', read: true }] } }),
    );
    await page.evaluate(() => (location.hash = '#/tray-panel'));
    const panel = page.getByTestId('tray-panel');
    await panel.getByText('NA').waitFor();
    await panel.getByText('Plus').waitFor();
    await page.getByTestId('meter-credit').getByText('Tín dụng: còn 320/500').waitFor();
    await page.getByTestId('meter-cloud').getByText('Đám mây: 1,3/5,0 GB').waitFor();
    await panel.getByText('Bản tin tháng 12').waitFor();
    assert.equal(await panel.getByText('Đã đọc').count(), 0);
    const apps = await panel.locator('#panel-apps + ul button').allTextContents();
    assert.deepEqual(apps, ['Sketch', 'Notes', 'Board']);
    await page.screenshot({ path: path.join(ARTIFACTS, 'daily-tray-panel-vi.png') });

    // The simulated main window follows the route in this same page, so each navigation is
    // checked from a freshly shown panel.
    await panel.getByRole('button', { name: /^Bản tin tháng 12 · 2 phút trước/ }).click();
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_show_window').some((c) => c.args.route === '/notifications?id=n1'));
    await page.evaluate(() => (location.hash = '#/tray-panel'));
    await panel.getByRole('button', { name: 'Mở nhanh' }).click();
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_hide_window').length >= 2);
    assert.deepEqual((await lastCall(page, 'platform_show_window')).args, { name: 'main', route: '/palette' });
    assert.deepEqual((await lastCall(page, 'platform_hide_window')).args, { name: 'quick-panel' });
    await page.evaluate(() => (location.hash = '#/tray-panel'));
    await sim(page, () => window.__orvaneSim.setOnline(false));
    await panel.getByText('Bạn đang ngoại tuyến.').waitFor();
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
    assert.deepEqual(await settled(async () => [await webOpen.inputValue(), await webOpen.isDisabled()], ['browser', true]), ['browser', true]);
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
    assert.equal(await settled(() => promo.isChecked(), was), was);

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

describe('in English', () => {
  test('the palette, the pin editor and the quick panel draw in English (screenshots)', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/palette', seededData({ settings: { 'general.language': 'en' } }));
    await page.getByText('Report a problem').waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'daily-palette-en.png') });
    await page.evaluate(() => (location.hash = '#/pins'));
    await page.getByTestId('pins-count').getByText('6 of 12 pinned').waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'daily-pins-en.png'), fullPage: true });
    await page.route('**/api/me/usage*', (r) => r.fulfill({ json: USAGE }));
    await page.evaluate(() => (location.hash = '#/tray-panel'));
    await page.getByTestId('meter-cloud').getByText('Cloud: 1.3 of 5.0 GB').waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'daily-tray-panel-en.png') });
    assert.deepEqual(browser.errors, []);
  });
});
