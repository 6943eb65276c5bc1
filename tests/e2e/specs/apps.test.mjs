// The store, detail, installed, updates and office pages in Chromium on the in-page simulator
// against the stand-in service: step-by-step jobs and scripted failures.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { ARTIFACTS, EMAIL, installedApp, openSignedIn, PASSWORD, seededData, sim, simCalls, stack, useStack } from '../harness.mjs';

const NOTES = 'orvane-demo-notes';
const SKETCH = 'orvane-demo-sketch';
useStack();
let browser;
const closeBrowser = async () => {
  await browser?.close();
  browser = null;
};

async function signedInAt(route, data = seededData()) {
  browser = await openSignedIn(stack, route, { data, email: EMAIL, password: PASSWORD });
  return browser.page;
}

const jobOf = (page, target) => page.evaluate((id) => window.__orvaneSim.data().jobs.filter((j) => j.targetId === id).at(-1), target);
const step = (page, jobId) => page.evaluate((id) => window.__orvaneSim.step(id), jobId);
async function stepUntil(page, target, state, max = 40) {
  for (let i = 0; i < max; i++) {
    const job = await jobOf(page, target);
    if (job?.state === state) return job;
    await step(page, job.jobId);
  }
  throw new Error(`${target} never reached ${state}`);
}
const card = (page, id) => page.locator(`[data-app="${id}"]`);

describe('store', () => {
  test('install from a card: progress while the job runs, then open (screenshots)', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/store?tab=apps');
    const { errors } = browser;
    await card(page, NOTES).getByRole('button', { name: 'Cài đặt' }).click();
    await page.waitForFunction((id) => window.__orvaneSim.data().jobs.some((j) => j.targetId === id), NOTES);
    const [start] = await simCalls(page, 'platform_start_job');
    assert.deepEqual(start.args, { targetId: NOTES, kind: 'install', options: { version: '1.1.0' } });
    const job = await jobOf(page, NOTES);
    await step(page, job.jobId);
    await card(page, NOTES).locator('[data-state="installing"], [role=progressbar]').first().waitFor();
    await card(page, NOTES).getByRole('button', { name: 'Hủy' }).waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'store-installing.png') });
    await stepUntil(page, NOTES, 'installed');
    await page.locator(`[data-app="${NOTES}"][data-state="installed"]`).waitFor();
    await card(page, NOTES).getByRole('button', { name: 'Mở' }).click();
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_launch_app').length === 1);
    const [launch] = await simCalls(page, 'platform_launch_app');
    assert.equal(launch.args.appId, NOTES);
    assert.ok(!launch.args.options.args.includes('--from-launcher'));
    assert.ok(launch.args.options.args.includes('--env=prod'));
    await page.getByRole('heading', { name: 'Sắp ra mắt' }).waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'store-vi.png'), fullPage: true });
    assert.deepEqual(errors, []);
  });

  test('the pages in English (screenshots)', async (t) => {
    t.after(closeBrowser);
    const data = seededData({ settings: { 'general.language': 'en' }, installed: [installedApp(NOTES, 'Notes')] });
    const page = await signedInAt('/store?tab=apps', data);
    await page.getByRole('heading', { name: 'Coming soon' }).waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'store-en.png'), fullPage: true });
    for (const [route, text, file] of [
      ['/installed', 'Install folder /home/user/.local/share/orvane/apps', 'installed-en.png'],
      ['/updates', 'Every app is up to date.', 'updates-en.png'],
      ['/office', 'Download all', 'office-en.png'],
      ['/store/plugins', 'Comes with the app; it is not installed separately here.', 'plugins-en.png'],
      ['/store/ai', 'Recently used', null],
    ]) {
      await page.evaluate((r) => (location.hash = '#' + r), route);
      if (file === null) {
        await page.getByRole('heading', { name: 'AI tools' }).waitFor();
        await page.screenshot({ path: path.join(ARTIFACTS, 'ai-en.png'), fullPage: true });
        continue;
      }
      await page.getByText(text).first().waitFor();
      await page.screenshot({ path: path.join(ARTIFACTS, file), fullPage: true });
    }
  });

  test('scripted failures: no disk space, no release, a refused start, a failed download, offline', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/store?tab=apps');
    await sim(page, () => window.__orvaneSim.setDiskFree(1024));
    await card(page, SKETCH).getByRole('button', { name: 'Cài đặt' }).click();
    await page.getByText('Không đủ dung lượng trống để cài Sketch.').waitFor();
    await page.getByText(/Cần thêm khoảng \d+ MB\./).waitFor();
    await sim(page, () => window.__orvaneSim.setDiskFree(64 * 2 ** 30));

    await stack.svc.control({ op: 'fault', path: '/api/apps/orvane-demo-sketch/releases.json', statuses: [500], times: 1 });
    await card(page, SKETCH).getByRole('button', { name: 'Cài đặt' }).click();
    await page.getByText('Chưa có bản phát hành của Sketch. Hãy thử lại sau.').waitFor();

    await sim(page, () => window.__orvaneSim.fail('platform_start_job', 'E-SYS-003: spawn failed'));
    await card(page, SKETCH).getByRole('button', { name: 'Cài đặt' }).click();
    await page.getByText('Cài đặt Sketch không thành công.').waitFor();
    assert.equal((await simCalls(page, 'platform_start_job')).filter((c) => c.ok).length, 0);

    // A download that fails: the failure toast with retry, and the card can install again.
    await sim(page, () => window.__orvaneSim.clearFailures());
    while ((await page.locator('.toast-close').count()) > 0) await page.locator('.toast-close').first().click();
    await card(page, SKETCH).getByRole('button', { name: 'Cài đặt' }).click();
    await page.waitForFunction((id) => window.__orvaneSim.data().jobs.some((j) => j.targetId === id), SKETCH);
    const job = await stepUntil(page, SKETCH, 'downloading');
    await sim(page, (id) => window.__orvaneSim.failJob(id, 'E-UPD-001'), job.jobId);
    await page.getByText('Mã lỗi: E-UPD-001').waitFor();
    await page.locator(`[data-app="${SKETCH}"][data-state="notInstalled"]`).waitFor();

    await sim(page, () => window.__orvaneSim.setOnline(false));
    await card(page, SKETCH).getByRole('button', { name: 'Cài đặt' }).waitFor();
    assert.equal(await card(page, SKETCH).getByRole('button', { name: 'Cài đặt' }).isDisabled(), true);
  });

  test('a busy service shows the cached catalogue behind the server card; without a cache, the no-catalogue card', async (t) => {
    t.after(closeBrowser);
    const cached = { fetchedAt: Date.UTC(2026, 9, 20, 8), data: { apps: [{ id: NOTES, name: 'Notes cũ', kind: 'desktop', status: 'available', latest: '1.0.0' }] } };
    const data = seededData();
    data.store['catalog.cache.json'] = JSON.stringify(cached);
    await stack.svc.control({ op: 'fault', path: '/api/catalog.json', statuses: Array(100).fill(503) });
    const page = await signedInAt('/store?tab=apps', data);
    await page.locator('[data-state="server"]').waitFor();
    await card(page, NOTES).getByText('Notes cũ').waitFor();
    await closeBrowser();
    const fresh = await signedInAt('/store?tab=apps');
    await fresh.locator('[data-state="nocatalog"]').waitFor();
  });

  test('tools tab groups, a chosen group, and the detail and coming-soon pages with the watch switch', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/store?tab=tools');
    await page.locator('[data-group="image"]').getByText('Xem tất cả 7 công cụ').click();
    await page.waitForFunction(() => location.hash.includes('group=image'));
    await page.getByText('Làm nét ảnh').waitFor();
    await page.getByRole('link', { name: 'Nén ảnh' }).first().click();
    await page.getByRole('heading', { name: 'Nén ảnh' }).waitFor();
    await page.getByText('Công cụ cùng nhóm').waitFor();

    await page.evaluate(() => (location.hash = '#/app/orvane-demo-notes'));
    await page.getByText('Lịch sử phiên bản').waitFor();
    await page.getByText('German texts; the help file is gone.').waitFor();
    await page.getByText('Markdown').first().waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'app-detail.png'), fullPage: true });

    await page.evaluate(() => (location.hash = '#/soon/orvane-demo-studio'));
    await page.getByLabel('Báo cho tôi khi ra mắt').click();
    await page.getByText('Bạn sẽ nhận thông báo khi ứng dụng ra mắt.').waitFor();
    const puts = await stack.svc.requests('/api/me/watch/orvane-demo-studio');
    assert.deepEqual(puts.map((r) => [r.method, r.status]), [['PUT', 204]]);
    await stack.svc.control({ op: 'fault', path: '/api/me/watch/orvane-demo-studio', statuses: [503], times: 1 });
    await page.getByLabel('Báo cho tôi khi ra mắt').click();
    await page.getByText('Không lưu được lựa chọn. Hãy kiểm tra mạng.').first().waitFor();
  });
});

describe('installed', () => {
  const data = () =>
    seededData({
      installed: [
        { ...installedApp(SKETCH, 'Sketch'), running: true, installedSizeBytes: 300 * 1024 * 1024 },
        { ...installedApp(NOTES, 'Notes') },
        { ...installedApp('office-docs', 'Docs') },
        { ...installedApp('notes-markdown', 'Markdown'), hostAppId: NOTES },
      ],
    });

  test('rows in order, open through the launch operation, uninstall and repair with their dialogs', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/installed', data());
    await page.locator('.inst-row').first().waitFor();
    const order = await page.locator('.inst-row').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-app')));
    assert.deepEqual(order, [NOTES, 'notes-markdown', SKETCH, 'office-docs']);
    await page.screenshot({ path: path.join(ARTIFACTS, 'installed.png'), fullPage: true });

    await card(page, NOTES).getByRole('button', { name: 'Mở' }).click();
    await card(page, NOTES).getByRole('button', { name: 'Đang mở…' }).waitFor();
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_launch_app').length === 1);
    const [launch] = await simCalls(page, 'platform_launch_app');
    assert.equal(launch.args.options.args.filter((a) => a === '--from-launcher').length, 0);

    // The install folder is shown with a copy action; nothing claims to have opened it.
    await card(page, NOTES).locator('summary').click();
    await card(page, NOTES).getByRole('button', { name: 'Thư mục cài đặt' }).click();
    await card(page, NOTES).getByText(`/opt/orvane/${NOTES}`).waitFor();
    assert.ok((await simCalls(page, 'platform_log_write')).some((c) => c.args.message === 'open_folder ' + NOTES));

    // Repairing a running app asks to close it first.
    await card(page, SKETCH).locator('summary').click();
    await card(page, SKETCH).getByRole('button', { name: 'Sửa chữa' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Sửa chữa' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Đóng và tiếp tục' }).click();
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_start_job').length === 1);
    assert.equal((await simCalls(page, 'platform_request_close_app'))[0].args.appId, SKETCH);
    assert.deepEqual((await simCalls(page, 'platform_start_job'))[0].args, { targetId: SKETCH, kind: 'repair', options: { version: '1.0.0' } });
    await stepUntil(page, SKETCH, 'installed');
    await page.getByText('Đã sửa chữa Sketch.').waitFor();

    // Uninstall: confirmation, the job, the toast with reinstall, the report to the account.
    await card(page, NOTES).locator('summary').click();
    await card(page, NOTES).getByRole('button', { name: 'Gỡ cài đặt' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Gỡ cài đặt' }).click();
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_start_job').length === 2);
    await stepUntil(page, NOTES, 'installed');
    await page.getByText('Đã gỡ Notes.').waitFor();
    await page.waitForFunction(() => !document.querySelector('[data-app="orvane-demo-notes"]'));
    const reports = await stack.svc.requests('/api/me/installs');
    assert.deepEqual(reports.map((r) => r.body), [{ appId: NOTES, kind: 'uninstall', ok: true }]);
  });
});

describe('updates', () => {
  const data = (extra = {}) =>
    seededData({
      installed: [{ ...installedApp(NOTES, 'Notes'), running: true, requiresClose: true }, installedApp(SKETCH, 'Sketch')],
      updates: [
        { targetId: NOTES, installedVersion: '1.0.0', latestVersion: '1.1.0', channel: 'stable', sizeBytes: 4096, securityFix: false, requiresClose: true },
        { targetId: SKETCH, installedVersion: '1.0.0', latestVersion: '1.1.0', channel: 'stable', sizeBytes: 4096, securityFix: true, requiresClose: true },
      ],
      ...extra,
    });

  test('checks, updates one with the close dialog, keeps history; a metered pause asks; failures show per row', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/updates', data());
    await page.locator(`.upd-row[data-app="${NOTES}"]`).waitFor();
    await page.getByText('Bản vá bảo mật').waitFor();
    await page.getByText('Kiểm tra lần cuối: vừa xong').waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'updates.png'), fullPage: true });

    await card(page, NOTES).getByRole('button', { name: 'Cập nhật' }).click();
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_start_job').length === 1);
    const [start] = await simCalls(page, 'platform_start_job');
    assert.deepEqual(start.args, { targetId: NOTES, kind: 'update', options: { version: '1.1.0', channel: 'stable', installDir: '/opt/orvane', automatic: false } });
    await stepUntil(page, NOTES, 'waitingClose');
    await page.getByRole('dialog').getByText('Đóng Notes để cập nhật?').waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Đóng ứng dụng' }).click();
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_request_close_app').length === 1);
    await stepUntil(page, NOTES, 'installed');
    await page.getByText('Đã cập nhật Notes lên 1.1.0.').waitFor();
    await page.getByText('Cập nhật gần đây').waitFor();
    await page.waitForFunction(() => !document.querySelector('.upd-row[data-app="orvane-demo-notes"]'));
    const stored = await sim(page, () => window.__orvaneSim.data().store);
    assert.equal(JSON.parse(stored['history.json'])[0].to, '1.1.0');
    assert.deepEqual((await stack.svc.requests('/api/me/installs')).map((r) => r.body), [{ appId: NOTES, kind: 'update', from: '1.0.0', to: '1.1.0', ok: true }]);

    // Sketch: a metered pause asks, continuing resumes; a signature failure shows on the row.
    await card(page, SKETCH).getByRole('button', { name: 'Cập nhật' }).click();
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_start_job').length === 2);
    let job = await jobOf(page, SKETCH);
    await step(page, job.jobId);
    await sim(page, (id) => window.__orvaneSim.pauseJob(id, 'metered'), job.jobId);
    await page.getByRole('dialog').getByRole('button', { name: 'Tiếp tục tải' }).click();
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_resume_job').length === 1);
    job = await jobOf(page, SKETCH);
    await sim(page, (id) => window.__orvaneSim.failJob(id, 'E-UPD-021'), job.jobId);
    await card(page, SKETCH).getByText('Tệp tải về không khớp chữ ký.').waitFor();
    await card(page, SKETCH).getByRole('link', { name: 'Báo lỗi' }).waitFor();
    const fails = JSON.parse((await sim(page, () => window.__orvaneSim.data().store))['updates.failures']);
    assert.deepEqual(fails[SKETCH], { version: '1.1.0', count: 1 });
  });

  test('no space opens the disk dialog; a failed check shows its banner', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/updates', data());
    await page.locator(`.upd-row[data-app="${SKETCH}"]`).waitFor();
    await sim(page, () => window.__orvaneSim.setDiskFree(1024));
    await card(page, SKETCH).getByRole('button', { name: 'Cập nhật' }).click();
    await page.getByRole('dialog').getByText('Không đủ dung lượng').waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Dọn bộ nhớ đệm' }).click();
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_clean_cache').length === 1);
    assert.equal((await simCalls(page, 'platform_start_job')).length, 0);

    await sim(page, () => window.__orvaneSim.fail('platform_check_updates', 'E-UPD-003: https://x/apps/a/releases.json: HTTP 503 Service Unavailable'));
    await page.getByRole('button', { name: 'Kiểm tra ngay' }).click();
    await page.getByText('Máy chủ cập nhật đang gặp sự cố.').waitFor();
  });

  test('update all starts two at a time and the rest as places free up', async (t) => {
    t.after(closeBrowser);
    const office = { ...installedApp('office-docs', 'Docs') };
    const page = await signedInAt('/updates', {
      ...data(),
      installed: [installedApp(NOTES, 'Notes'), installedApp(SKETCH, 'Sketch'), office],
      updates: [
        ...data().updates,
        { targetId: 'office-docs', installedVersion: '1.0.0', latestVersion: '2.0.0', channel: 'stable', sizeBytes: 4096, securityFix: false, requiresClose: true },
      ],
      settings: { ...data().settings, 'update.auto_office_plugins': false },
    });
    await page.locator('.upd-row').nth(2).waitFor();
    await page.getByRole('button', { name: 'Cập nhật tất cả' }).click();
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_start_job').length === 2);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal((await simCalls(page, 'platform_start_job')).length, 2);
    const first = (await simCalls(page, 'platform_start_job'))[0].args.targetId;
    await stepUntil(page, first, 'installed');
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_start_job').length === 3);
  });
});

describe('office', () => {
  test('six apps, open on the web or blocked offline, download one for offline use', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/office');
    await page.locator('[data-app="office-html"]').waitFor();
    assert.equal(await page.locator('.office .app-card').count(), 6);
    await page.screenshot({ path: path.join(ARTIFACTS, 'office.png'), fullPage: true });
    await card(page, 'office-docs').getByRole('button', { name: 'Tải về' }).click();
    await page.getByRole('dialog').getByText('Tải Docs để dùng ngoại tuyến?').waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Tải về' }).click();
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_start_job').length === 1);
    assert.deepEqual((await simCalls(page, 'platform_start_job'))[0].args, { targetId: 'office-docs', kind: 'install', options: { version: '2.0.0' } });
    await stepUntil(page, 'office-docs', 'installed');
    await page.locator('[data-app="office-docs"][data-mode="offline"]').waitFor();
    await sim(page, () => window.__orvaneSim.setOnline(false));
    await page.locator('[data-app="office-sheets"][data-mode="blocked"]').waitFor();
    assert.equal(await card(page, 'office-sheets').getByRole('button', { name: 'Mở trên web' }).isDisabled(), true);
  });
});
