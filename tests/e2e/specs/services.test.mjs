// The account's services pages, problem reports and notifications in Chromium on the in-page
// simulator against the stand-in service.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { ARTIFACTS, EMAIL, openBrowser, PASSWORD, seededData, signIn, sim, simCalls, stack, until, useStack, waitHash } from '../harness.mjs';

useStack();
let browser;
const closeBrowser = async () => {
  await browser?.close();
  browser = null;
};

const posts = async (p) => (await stack.svc.requests(p)).filter((r) => r.method !== 'GET' && r.method !== 'OPTIONS');

async function signedInAt(route, data = seededData()) {
  browser = await openBrowser(stack, { data });
  const { page } = browser;
  await page.goto(`${stack.origin}/#/signin?next=${encodeURIComponent(route)}`);
  await signIn(page, EMAIL, PASSWORD);
  await waitHash(page, new RegExp('^#' + route.replace(/[?/]/g, (c) => '\\' + c)));
  return page;
}

describe('cloud and credit', () => {
  test('cloud: use by application, recent files, emptying the trash; the frame widgets follow', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/cloud');
    await page.getByTestId('cloud-used').waitFor();
    assert.match(await page.getByTestId('cloud-used').textContent(), /Đã dùng 12,5 GB \/ 20,0 GB/);
    const files = page.locator('.cloud .rows li').filter({ hasText: 'Tải về' });
    await files.nth(9).waitFor();
    assert.equal(await files.count(), 10);
    await page.getByTestId('usage-widgets').getByText('Đám mây: 12,5 GB / 20,0 GB').waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'services-cloud.png'), fullPage: true });

    await page.getByRole('button', { name: 'Dọn thùng rác' }).click();
    await page.locator('.dialog').getByRole('button', { name: 'Dọn thùng rác' }).click();
    await page.getByText('Đã dọn thùng rác.').first().waitFor();
    await page.getByText('0 tệp, 1 MB').waitFor();
    await page.getByTestId('cloud-used').getByText(/11,8 GB/).waitFor();
    assert.equal((await posts('/api/me/cloud/trash/empty')).length, 1);
  });

  test('cloud: nearly full shows its level; no quota shows the no-cloud card; a failed snapshot offers a retry', async (t) => {
    t.after(closeBrowser);
    await stack.svc.control({ op: 'usage', email: EMAIL, cloud: { quotaBytes: 13 * 2 ** 30 } });
    let page = await signedInAt('/cloud');
    await page.getByText(/Sắp đầy: đã dùng 9\d%/).waitFor();
    await closeBrowser();

    await stack.svc.control({ op: 'usage', email: EMAIL, cloud: { quotaBytes: 0 } });
    await stack.svc.fault({ path: '/api/me/usage', statuses: [503, 503, 503, 503] });
    page = await signedInAt('/cloud');
    await page.getByText('Không tải được số liệu tài khoản.').waitFor();
    await stack.svc.control({ op: 'clearFaults' });
    await page.getByRole('button', { name: 'Thử lại' }).click();
    await page.getByText('Chưa có bộ nhớ đám mây').waitFor();
  });

  test('credit: wallet, chart and ledger pages; threshold rules; auto top-up needs a payment method', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/credit');
    await page.getByTestId('credit-balance').getByText('740 tín dụng').waitFor();
    assert.equal(await page.locator('.chart .bar').count(), 30);
    await page.getByTestId('ledger').locator('li').nth(9).waitFor();
    await page.getByRole('button', { name: 'Xem thêm' }).click();
    await page.getByTestId('ledger').locator('li').nth(19).waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'services-credit.png'), fullPage: true });

    const threshold = page.locator('input[name=threshold]');
    assert.equal(await threshold.inputValue(), '50');
    await threshold.fill('0');
    await page.getByRole('button', { name: 'Lưu', exact: true }).click();
    await page.getByText('Hãy nhập một số nguyên từ 1 đến 100.000.').waitFor();
    assert.equal((await posts('/api/me/credit/settings')).length, 0);
    await threshold.fill('75');
    await page.getByRole('button', { name: 'Lưu', exact: true }).click();
    await page.getByText('Đã lưu.').waitFor();
    assert.deepEqual((await posts('/api/me/credit/settings')).map((r) => r.body), [{ lowThreshold: 75 }]);

    await stack.svc.control({ op: 'usage', email: EMAIL, paymentMethod: false });
    await page.locator('input[name=autoTopup]').click();
    await page.getByText('Hãy thêm phương thức thanh toán ở trang thanh toán trước').waitFor();
    // The billing page opens in the browser, signed in through a one-time address.
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_open_external').length > 0);
    const [opened] = await simCalls(page, 'platform_open_external');
    assert.match(opened.args.url, /^https:\/\/orvane\.example\//);
    assert.deepEqual((await posts('/api/auth/handoff')).map((r) => r.body.next), ['/billing?src=launcher']);
    const settings = await posts('/api/me/credit/settings');
    assert.deepEqual(settings.at(-1).body, { autoTopup: { enabled: true, packId: 'pack-100' } });
    assert.equal(settings.at(-1).status, 402);
  });

  test('business and courses pages (screenshots)', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/business');
    await page.getByText('orvane cho doanh nghiệp').waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'services-business.png') });
    await page.getByRole('button', { name: 'Bắt đầu' }).click();
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_open_external').length > 0);
    assert.deepEqual((await posts('/api/auth/handoff')).map((r) => [r.body.target, r.body.next]), [['halvix', '/start']]);
    await page.goto(`${stack.origin}/#/courses`);
    const watch = page.getByRole('checkbox', { name: 'Báo cho tôi khi khóa học mở' });
    await page.waitForFunction(() => !document.querySelector('.courses input[type=checkbox]')?.disabled);
    await watch.click();
    await page.waitForFunction(() => document.querySelector('.courses input[type=checkbox]')?.checked === true);
    assert.deepEqual((await posts('/api/me/watch/courses')).map((r) => [r.method, r.status]), [['PUT', 204]]);
    await page.screenshot({ path: path.join(ARTIFACTS, 'services-courses.png') });
  });
});

describe('in English', () => {
  test('each page in the "en" language (screenshots)', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/cloud', seededData({ settings: { 'general.language': 'en' } }));
    const pages = [
      ['/cloud', 'Cloud storage'],
      ['/credit', 'AI credit'],
      ['/business', 'orvane for business'],
      ['/courses', 'Courses'],
      ['/report', 'Report a problem'],
      ['/notifications', 'Notifications'],
    ];
    for (const [route, heading] of pages) {
      await page.evaluate((r) => (location.hash = '#' + r), route);
      await page.getByRole('heading', { level: 1, name: heading }).waitFor();
      await page.waitForTimeout(300);
      await page.screenshot({ path: path.join(ARTIFACTS, `services${route.replace('/', '-')}-en.png`), fullPage: true });
    }
    await page.getByText('Mark all read').waitFor();
  });
});

describe('problem reports', () => {
  test('a signed-in report with system information and the log archive is sent; the list shows it', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/report');
    await page.getByTestId('report-list').getByText('Trình khởi chạy chậm khi khởi động').waitFor();
    await page.locator('input[name=title]').fill('Cửa sổ trắng khi mở');
    await page.locator('textarea[name=description]').fill('Ngắn');
    await page.getByRole('button', { name: 'Gửi báo cáo' }).click();
    await page.getByText('Hãy mô tả sự cố trong 10 đến 4.000 ký tự.').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'description');

    await page.locator('textarea[name=description]').fill('Mở trình khởi chạy thì cửa sổ trắng trơn, không bấm được gì.');
    await page.locator('input[name=includeLog]').check();
    await page.getByTestId('log-state').getByText(/từ report-log-\d{8}-\d{6}\.zip/).waitFor();
    await page.getByTestId('upload-what').waitFor();
    await page.locator('input[name=files]').setInputFiles([
      { name: 'man-hinh.png', mimeType: 'image/png', buffer: Buffer.alloc(2048) },
      { name: 'chay.exe', mimeType: 'application/octet-stream', buffer: Buffer.alloc(10) },
    ]);
    await page.getByText('Không thể đính kèm loại tệp này.').waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'services-report.png'), fullPage: true });
    await page.getByRole('button', { name: 'Gửi báo cáo' }).click();
    await page.getByTestId('report-sent').waitFor();
    const code = (await page.getByTestId('report-sent').textContent()).match(/RP-\d+/)[0];

    const [received] = (await stack.svc.control({ op: 'reports' })).reports.filter((r) => r.code === code);
    assert.equal(received.payload.title, 'Cửa sổ trắng khi mở');
    assert.equal(received.payload.anonymous, false);
    assert.equal(received.payload.sysInfo.launcher.length > 0, true);
    assert.equal(received.includeLog, true);
    assert.match(received.log.name, /^report-log-\d{8}-\d{6}\.zip$/);
    assert.equal(received.log.text, '', "the simulator's archives are empty");
    assert.deepEqual(received.attachments, [{ name: 'man-hinh.png', size: 2048, type: 'image/png' }]);
    const [collect] = await simCalls(page, 'platform_collect_log');
    assert.equal(collect.args.hours, 24);
    await page.getByTestId('report-list').getByText(code).waitFor();
  });

  test('a failed send keeps the form and says why; the same key sent again counts as sent', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/report');
    await page.locator('input[name=title]').fill('Không mở được Notes');
    await page.locator('textarea[name=description]').fill('Bấm mở Notes thì không có gì xảy ra cả.');
    await stack.svc.fault({ path: '/api/reports', statuses: [503] });
    await page.getByRole('button', { name: 'Gửi báo cáo' }).click();
    await page.getByTestId('report-error').getByText('Dịch vụ đang gặp sự cố').waitFor();
    assert.equal(await page.locator('input[name=title]').inputValue(), 'Không mở được Notes');
    await page.getByRole('button', { name: 'Gửi báo cáo' }).click();
    await page.getByTestId('report-sent').waitFor();
    const keys = (await posts('/api/reports')).map((r) => [r.status, r.idempotencyKey]);
    assert.equal(keys.length, 2);
    assert.equal(keys[0][0], 503);
    assert.equal(keys[0][1], keys[1][1], 'the retry carries the same idempotency key');
  });

  test('a report written offline waits in the outbox and is sent when the network returns', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/report');
    await sim(page, () => window.__orvaneSim.setOnline(false));
    await page.getByText('Bạn đang ngoại tuyến: báo cáo được giữ').waitFor();
    await page.locator('input[name=title]').fill('Sketch treo khi lưu');
    await page.locator('textarea[name=description]').fill('Lưu bản vẽ lớn thì Sketch treo mãi.');
    await page.getByRole('button', { name: 'Giữ lại để gửi' }).click();
    await page.getByTestId('report-queued').waitFor();
    const outbox = await sim(page, () => window.__orvaneSim.data().outbox);
    assert.equal(outbox.length, 1);
    const queued = JSON.parse(outbox[0].json);
    assert.equal(queued.title, 'Sketch treo khi lưu');
    await page.getByTestId('outbox-list').getByText('Sketch treo khi lưu').waitFor();
    assert.equal((await posts('/api/reports')).length, 0);

    await sim(page, () => window.__orvaneSim.setOnline(true));
    await page.getByText('Một báo cáo giữ lúc ngoại tuyến đã được gửi').waitFor();
    const sent = await posts('/api/reports');
    assert.deepEqual(sent.map((r) => [r.status, r.idempotencyKey]), [[200, queued.idempotencyKey]]);
    await page.waitForFunction(() => window.__orvaneSim.data().outbox.length === 0);
  });

  test('signed out: an anonymous report is remembered with its status and offered to the account after sign-in', async (t) => {
    t.after(closeBrowser);
    browser = await openBrowser(stack, { data: seededData() });
    const { page } = browser;
    await page.goto(`${stack.origin}/#/report`);
    await page.getByText('Bạn chưa đăng nhập').waitFor();
    await page.locator('input[name=title]').fill('Không đăng nhập được');
    await page.locator('textarea[name=description]').fill('Nhập đúng mật khẩu vẫn báo sai.');
    await page.getByRole('button', { name: 'Gửi báo cáo' }).click();
    await page.getByTestId('report-sent').waitFor();
    const code = (await page.getByTestId('report-sent').textContent()).match(/RP-\d+/)[0];
    await page.getByTestId('report-list').getByText('Đã nhận').waitFor();
    const [received] = (await stack.svc.control({ op: 'reports' })).reports.filter((r) => r.code === code);
    assert.equal(received.payload.anonymous, true);
    assert.match(received.clientId, /^[0-9a-f-]{36}$/);

    await page.goto(`${stack.origin}/#/signin?next=%2Freport`);
    await signIn(page, EMAIL, PASSWORD);
    await page.locator('.dialog').getByText('Thêm 1 báo cáo').waitFor();
    await page.locator('.dialog').getByRole('button', { name: 'Thêm vào' }).click();
    await page.getByTestId('report-list').getByText(code).waitFor();
  });
});

describe('notifications', () => {
  test('inbox tabs, reading, a failed mark waits for the network, mark all with undo', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/notifications');
    await page.getByText('Bảo trì định kỳ').first().waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'services-notifications.png'), fullPage: true });
    // Promotions are off by default: not shown.
    assert.equal(await page.getByText('Giảm 30% gói credit').count(), 0);
    await page.getByRole('tab', { name: /Cập nhật/ }).click();
    assert.equal(await page.locator('.noti-list li').count(), 1);
    await page.getByRole('tab', { name: /Tất cả/ }).click();

    await stack.svc.fault({ path: '/api/me/notifications/read', statuses: [503] });
    await page.getByRole('button', { name: /Notes 1.1.0 đã có/ }).click();
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('orvane.noti.queue.v1') ?? '[]').length === 1);
    await sim(page, () => window.__orvaneSim.setOnline(false));
    await sim(page, () => window.__orvaneSim.setOnline(true));
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('orvane.noti.queue.v1') ?? '[]').length === 0);
    const marks = await posts('/api/me/notifications/read');
    assert.deepEqual(marks.map((r) => r.status), [503, 200]);

    await page.getByRole('button', { name: 'Đánh dấu đã đọc tất cả' }).click();
    await page.getByText(/Đã đánh dấu \d+ thông báo là đã đọc/).waitFor();
    assert.equal((await posts('/api/me/notifications/read')).at(-1).body.all, true);
    await page.getByRole('button', { name: 'Hoàn tác' }).click();
    await until(async () => (await posts('/api/me/notifications/read')).at(-1).body.read === false);
  });

  test('a pushed urgent notification raises its banner and an OS notification while the window is hidden', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/main');
    // The first load after sign-in only marks what exists as seen.
    await page.waitForFunction(() => window.__orvaneSim.calls().some((c) => c.command === 'platform_set_tray_state'));
    await page.waitForTimeout(500);
    await stack.svc.control({ op: 'pushNotification', email: EMAIL, notification: { type: 'urgent', title: 'Sự cố đăng nhập', body: 'Chúng tôi đang khắc phục.', channels: ['inbox', 'toast'] } });
    await sim(page, () => window.__orvaneSim.setMainVisible(false));
    await sim(page, () => window.__orvaneSim.emit('window-focus', { window: 'main', focused: true }));
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_show_os_notification').length > 0);
    const [os] = await simCalls(page, 'platform_show_os_notification');
    assert.equal(os.args.notification.kind, 'urgent');
    assert.equal(os.args.notification.important, true);
    assert.match(os.args.notification.target, /^\/notifications\?id=n_/);
    await page.locator('.banner').getByText('Sự cố đăng nhập').waitFor();
  });

  test('signed out, the page shows the public announcements', async (t) => {
    t.after(closeBrowser);
    browser = await openBrowser(stack, { data: seededData() });
    const { page, errors } = browser;
    await page.goto(`${stack.origin}/#/notifications`);
    await page.getByText('Hãy đăng nhập để xem thông báo của riêng bạn').waitFor();
    await page.getByText('orvane cho Linux').waitFor();
    assert.deepEqual(errors, []);
  });
});
