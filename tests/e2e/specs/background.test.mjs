// The main page's background work in Chromium on the in-page simulator against the stand-in
// service, whatever page is open: the report outbox and its toasts, the claim of anonymous
// reports after sign-in, what the account's reports say, read marks that waited for the
// network, the one update check behind the badge and the updates page, and the job toasts.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { ARTIFACTS, EMAIL, installedApp, openBrowser, PASSWORD, seededData, signIn, sim, simCalls, stack, useStack, waitHash } from '../harness.mjs';

useStack();
let browser;
const closeBrowser = async () => {
  await browser?.close();
  browser = null;
};
const MIB = 1_048_576;
const NOTES = 'orvane-demo-notes';
const SKETCH = 'orvane-demo-sketch';

async function signedInAt(route, data = seededData(), before = async () => {}) {
  browser = await openBrowser(stack, { data });
  const { page } = browser;
  await before(page);
  await page.goto(`${stack.origin}/#/signin?next=${encodeURIComponent(route)}`);
  await signIn(page, EMAIL, PASSWORD);
  await waitHash(page, new RegExp('^#' + route.replace(/[?/]/g, (c) => '\\' + c)));
  return page;
}
const go = (page, route) => page.evaluate((r) => (location.hash = '#' + r), route);
const toast = (page, code) => page.locator(`[data-testid=toast][data-code="${code}"]`);
const posts = async (p) => (await stack.svc.requests(p)).filter((r) => r.method === 'POST');
const reportOf = async (title) => (await stack.svc.control({ op: 'reports' })).reports.find((r) => r.title === title || r.payload?.title === title);
const focusWindow = (page) => sim(page, () => window.__orvaneSim.emit('window-focus', { window: 'main', focused: true }));

async function queueOffline(page, title, files = []) {
  await page.locator('input[name=title]').fill(title);
  await page.locator('textarea[name=description]').fill('Mô tả đủ dài của sự cố này.');
  if (files.length > 0) await page.locator('input[name=files]').setInputFiles(files);
  await page.getByRole('button', { name: 'Giữ lại để gửi' }).click();
}

describe('problem reports in the background', () => {
  test('a report queued offline is sent from the home page when the network returns; its toast opens it', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/report');
    await sim(page, () => window.__orvaneSim.setOnline(false));
    await queueOffline(page, 'Cloud không đồng bộ');
    await page.getByTestId('report-queued').waitFor();
    await go(page, '/main');
    await waitHash(page, /^#\/main/);
    assert.equal((await posts('/api/reports')).length, 0);

    await sim(page, () => window.__orvaneSim.setOnline(true));
    await toast(page, 'T-11').getByText(/Đã gửi báo lỗi RP-\d+/).waitFor();
    const received = await reportOf('Cloud không đồng bộ');
    await toast(page, 'T-11').getByRole('button', { name: 'Xem báo lỗi' }).click();
    await waitHash(page, new RegExp(`^#/report\\?id=${received.id}$`));
    await page.getByTestId('report-detail').getByText(`${received.code} · Cloud không đồng bộ`).waitFor();
    assert.equal((await sim(page, () => window.__orvaneSim.data().outbox)).length, 0);
  });

  test('the outbox counts the files a queued report names: a third report of 20 MiB does not fit', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/report');
    await sim(page, () => window.__orvaneSim.setOnline(false));
    const files = (n) => [1, 2].map((i) => ({ name: `anh-${n}-${i}.png`, mimeType: 'image/png', buffer: Buffer.alloc(10 * MIB) }));
    for (const n of [1, 2]) {
      await queueOffline(page, `Báo lỗi số ${n}`, files(n));
      await page.getByTestId('report-queued').waitFor();
      await page.getByRole('button', { name: 'Viết báo cáo khác' }).click();
    }
    await queueOffline(page, 'Báo lỗi số 3', files(3));
    await page.getByTestId('report-error').getByText('Có quá nhiều báo cáo đang chờ trên máy này').waitFor();
    assert.equal((await sim(page, () => window.__orvaneSim.data().outbox)).length, 2);
  });

  test('after sign-in on the home page, the anonymous reports of this computer are offered to the account', async (t) => {
    t.after(closeBrowser);
    browser = await openBrowser(stack, { data: seededData() });
    const { page } = browser;
    await page.goto(`${stack.origin}/#/report`);
    await page.getByText('Bạn chưa đăng nhập').waitFor();
    await page.locator('input[name=title]').fill('Quên mật khẩu không nhận thư');
    await page.locator('textarea[name=description]').fill('Bấm quên mật khẩu nhưng không có thư nào đến.');
    await page.getByRole('button', { name: 'Gửi báo cáo' }).click();
    await page.getByTestId('report-sent').waitFor();

    await go(page, '/signin?next=%2Fmain');
    await signIn(page, EMAIL, PASSWORD);
    await waitHash(page, /^#\/main/);
    await page.locator('.dialog').getByText('Thêm 1 báo cáo').waitFor();
    await page.locator('.dialog').getByRole('button', { name: 'Thêm vào' }).click();
    await page.waitForFunction(() => JSON.parse(window.__orvaneSim.data().store['report-anon'] ?? '[]').length === 0);
    const claimed = await reportOf('Quên mật khẩu không nhận thư');
    assert.notEqual(claimed.userId, null);
  });

  test('offline, the sent list is the first page as last fetched, with its note', async (t) => {
    t.after(closeBrowser);
    const kept = { at: Date.now() - 3_600_000, items: [{ id: 'r_old', code: 'RP-777', title: 'Báo lỗi đã lưu', status: 'processing', createdAt: new Date().toISOString() }] };
    const page = await signedInAt('/main', seededData(), (p) => p.addInitScript((v) => localStorage.setItem('orvane.cache.reports.v1', v), JSON.stringify(kept)));
    await sim(page, () => window.__orvaneSim.setOnline(false));
    await go(page, '/report');
    await page.getByTestId('report-list-cached').getByText('Ngoại tuyến: đang hiện danh sách báo cáo tải lần trước.').waitFor();
    await page.getByTestId('report-list').getByText('RP-777 · Báo lỗi đã lưu').waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'report-offline.png'), fullPage: true });

    // Back online the live list replaces the copy; going offline again keeps it, with the note.
    await sim(page, () => window.__orvaneSim.setOnline(true));
    await page.getByTestId('report-list').getByText('Trình khởi chạy chậm khi khởi động').waitFor();
    await page.getByTestId('report-list-cached').waitFor({ state: 'detached' });
    await sim(page, () => window.__orvaneSim.setOnline(false));
    await page.getByTestId('report-list-cached').waitFor();
  });

  test('a question and a reply on the account’s reports become toasts on any page; "later" snoozes the question', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/main');
    // The first look only records what the reports say.
    await page.waitForFunction(() => localStorage.getItem('orvane.report.watch.v1') !== null);
    const slow = await reportOf('Trình khởi chạy chậm khi khởi động');
    const fixed = await reportOf('Notes không đồng bộ khi mất mạng');
    await stack.svc.control({ op: 'reportStatus', code: slow.code, status: 'needInfo', reply: 'Máy bạn dùng ổ cứng gì?' });
    await stack.svc.control({ op: 'reportStatus', code: fixed.code, status: 'resolved', reply: 'Bản 1.1.1 đã sửa thêm.' });
    await focusWindow(page);
    await toast(page, 'T-13').getByText(`Báo lỗi ${slow.code} cần thêm thông tin`).waitFor();
    await toast(page, 'T-12').getByText(`Có phản hồi cho báo lỗi ${fixed.code}`).waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'report-toasts.png') });

    await toast(page, 'T-13').getByRole('button', { name: 'Để sau' }).click();
    const snoozes = await page.evaluate(() => JSON.parse(localStorage.getItem('orvane.popup.snooze.v1')));
    assert.ok(snoozes[`report:${slow.id}`] - Date.now() > 3.9 * 3_600_000, JSON.stringify(snoozes));
    await toast(page, 'T-12').getByRole('button', { name: 'Xem' }).click();
    await waitHash(page, new RegExp(`^#/report\\?id=${fixed.id}$`));
    await page.getByTestId('report-detail').getByText('Bản 1.1.1 đã sửa thêm.').waitFor();
  });
});

describe('notifications in the background', () => {
  test('the inbox follows the window coming to the front; marks that waited go out from any page', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/notifications');
    await page.getByText('Bảo trì định kỳ').first().waitFor();
    await stack.svc.control({ op: 'pushNotification', email: EMAIL, notification: { type: 'news', title: 'Tin mới khi cửa sổ quay lại' } });
    await focusWindow(page);
    await page.getByText('Tin mới khi cửa sổ quay lại').waitFor();

    await stack.svc.fault({ path: '/api/me/notifications/read', statuses: [503] });
    await page.getByRole('button', { name: /Tin mới khi cửa sổ quay lại/ }).click();
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('orvane.noti.queue.v1') ?? '[]').length === 1);
    await go(page, '/main');
    await sim(page, () => window.__orvaneSim.setOnline(false));
    await sim(page, () => window.__orvaneSim.setOnline(true));
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('orvane.noti.queue.v1') ?? '[]').length === 0);
    assert.deepEqual((await posts('/api/me/notifications/read')).map((r) => r.status), [503, 200]);
  });
});

describe('updates in the background', () => {
  const update = (id, v, securityFix = false) => ({ targetId: id, installedVersion: '1.0.0', latestVersion: v, channel: 'stable', sizeBytes: 4096, securityFix, requiresClose: true });
  const data = () =>
    seededData({
      installed: [{ ...installedApp(NOTES, 'Notes'), running: true, requiresClose: true }, installedApp(SKETCH, 'Sketch')],
      updates: [update(NOTES, '1.1.0'), update(SKETCH, '1.1.0')],
    });

  test('the updates page shows the check the badge counts, without checking again; one update makes one progress and one result toast', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/main', data());
    await page.getByTestId('badge-updates').getByText('2').waitFor();
    const checks = (await simCalls(page, 'platform_check_updates')).length;
    await page.evaluate(() => {
      window.__e2eToasts = [];
      const seen = () =>
        document.querySelectorAll('[data-testid=toast]').forEach((el) => {
          const entry = `${el.dataset.id}|${el.dataset.code}|${el.querySelector('.toast-title').textContent}`;
          if (!window.__e2eToasts.includes(entry)) window.__e2eToasts.push(entry);
        });
      new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await go(page, '/updates');
    await page.locator('.upd-row').nth(1).waitFor();
    assert.equal(await page.locator('.upd-row').count(), 2);
    assert.equal((await simCalls(page, 'platform_check_updates')).length, checks, 'the kept check is shown as it is');

    // The offers made at start are closed; they are made again below for what does not run.
    await toast(page, 'T-02').first().waitFor();
    while ((await toast(page, 'T-02').count()) > 0) await toast(page, 'T-02').first().locator('.toast-close').click();
    const offeredBefore = (await page.evaluate(() => window.__e2eToasts)).length;
    await page.locator(`.upd-row[data-app="${NOTES}"]`).getByRole('button', { name: 'Cập nhật' }).click();
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_start_job').length === 1);
    const job = () => page.evaluate((id) => window.__orvaneSim.data().jobs.filter((j) => j.targetId === id).at(-1), NOTES);
    for (let i = 0; i < 40 && (await job()).state !== 'waitingClose'; i++) await page.evaluate((id) => window.__orvaneSim.step(id), (await job()).jobId);
    await toast(page, 'T-03').getByText('Đang chờ đóng Notes').waitFor();
    // An installed-list change checks again and, with the offers forgotten, offers again what
    // does not run (Sketch), never the running update of Notes.
    await page.evaluate(() => {
      localStorage.removeItem('orvane.popup.updateSeen.v1');
      window.__orvaneSim.emit('installed-apps-changed', window.__orvaneSim.data().installed);
    });
    await toast(page, 'T-02').getByText('Sketch có bản cập nhật 1.1.0').waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Đóng ứng dụng' }).click();
    for (let i = 0; i < 40 && (await job()).state !== 'installed'; i++) await page.evaluate((id) => window.__orvaneSim.step(id), (await job()).jobId);
    await page.getByText('Đã cập nhật Notes lên 1.1.0.').waitFor();
    await page.getByTestId('badge-updates').getByText('1').waitFor();
    assert.equal(await page.locator('.upd-row').count(), 1, 'the page and the badge agree');

    const seen = await page.evaluate(() => window.__e2eToasts);
    const ids = (code) => [...new Set(seen.filter((e) => e.split('|')[1] === code).map((e) => e.split('|')[0]))];
    assert.equal(ids('T-03').length, 1, 'one progress toast: ' + seen.join('; '));
    assert.equal(ids('T-05').length, 0, 'no "is installed" toast: ' + seen.join('; '));
    assert.equal(seen.filter((e) => e.endsWith('Đã cập nhật Notes lên 1.1.0.')).length, 1, 'one result toast: ' + seen.join('; '));
    const later = seen.slice(offeredBefore);
    assert.deepEqual(later.filter((e) => e.split('|')[1] === 'T-02').map((e) => e.split('|')[2]), ['Sketch có bản cập nhật 1.1.0'], 'no offer of the update that runs: ' + seen.join('; '));
  });

  test('installed: nothing installed is a known total of 0 B in the folder installs really go to; a failed open says one thing', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/installed', seededData());
    await page.getByTestId('inst-usage').getByText('Tổng dung lượng 0 B · Thư mục cài đặt /home/user/.local/share/orvane/apps').waitFor();

    await sim(page, (app) => {
      const d = window.__orvaneSim.data();
      d.installed.push(app);
      localStorage.setItem('orvane.webplatform.v1', JSON.stringify(d));
      window.__orvaneSim.emit('installed-apps-changed', d.installed);
    }, { ...installedApp(NOTES, 'Notes'), installedSizeBytes: 300 * MIB });
    await page.getByTestId('inst-usage').getByText('Tổng dung lượng 300 MB').waitFor();
    await sim(page, () => window.__orvaneSim.fail('platform_launch_app', 'E-MAIN-002: could not start'));
    await page.locator(`.inst-row[data-app="${NOTES}"]`).getByRole('button', { name: 'Mở' }).click();
    const text = 'Không mở được ứng dụng. Vui lòng thử lại.';
    await toast(page, 'E-MAIN-002').getByText(text).waitFor();
    await page.locator(`.inst-row[data-app="${NOTES}"] .row-note`).getByText(text).waitFor();
  });
});
