// The suite's applications as the catalogue names them, in Chromium on the in-page simulator:
// the stand-in runs with a fresh suite seed, so every application id and name here is one the
// interface has never seen. One name and mark per application on every page, the cloud bar and
// the report subjects from the catalogue, the courses' watch switch, browser opens that fail,
// the cloud trash's failure and the office page's own downloads.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { ARTIFACTS, browserSlot, EMAIL, installedApp, PASSWORD, randomSeed, seededData, signIn, sim, simCalls, stack, stepUntil, useStack, waitHash } from '../harness.mjs';

useStack({ suiteSeed: randomSeed() });
const browser = browserSlot();
const closeBrowser = () => browser.close();
const signedInAt = (route, data) => browser.at(route, data);

const suite = () => stack.svc.suite;
const servedCatalog = async () => JSON.parse((await stack.svc.request('GET', '/api/catalog.json')).body.toString('utf8'));
const go = (page, route) => page.evaluate((r) => (location.hash = '#' + r), route);
const card = (page, id) => page.locator(`[data-app="${id}"]`);
/** The first mark inside `scope`: its letters and colour. */
const markOf = (scope) => scope.locator('.app-mark').first().evaluate((e) => [e.getAttribute('data-mark'), getComputedStyle(e).backgroundColor]);
const subject = (page) => page.locator('select[name=app]').evaluate((e) => [e.value, e.selectedOptions[0]?.textContent]);

describe('the suite from the catalogue', () => {
  test('the cloud bar names the catalogue\'s suite; report links from installed and detail pages keep their application', async (t) => {
    t.after(closeBrowser);
    const { notes, sketch, board, studio } = suite();
    // A bundle install records no name: the core names the row by its id.
    const data = seededData({ installed: [installedApp(sketch.id, sketch.id), installedApp('zz-local-tool', 'Local Tool')] });
    const page = await signedInAt('/cloud', data);
    const legend = page.locator('.cloud .legend li');
    await legend.first().waitFor();
    for (const app of [notes, sketch, board, studio]) await page.locator(`.cloud .legend li[data-app="${app.id}"]`).getByText(app.name).waitFor();
    assert.deepEqual(await legend.evaluateAll((li) => li.map((x) => x.getAttribute('data-app'))), [notes.id, sketch.id, board.id, studio.id, 'other']);
    await page.screenshot({ path: path.join(ARTIFACTS, 'identity-cloud.png'), fullPage: true });

    // From the installed page's menu: the report is about that application, under its catalogue name.
    await go(page, '/installed');
    await card(page, sketch.id).locator('summary').click();
    await card(page, sketch.id).getByRole('link', { name: 'Báo lỗi' }).click();
    await waitHash(page, /^#\/report\?app=/);
    await page.waitForFunction((name) => document.querySelector('select[name=app]')?.selectedOptions[0]?.textContent === name, sketch.name);
    assert.deepEqual(await subject(page), [sketch.id, sketch.name]);
    // An application the catalogue does not list keeps its subject too, under the core's name.
    await go(page, '/installed');
    await card(page, 'zz-local-tool').locator('summary').click();
    await card(page, 'zz-local-tool').getByRole('link', { name: 'Báo lỗi' }).click();
    await page.waitForFunction(() => document.querySelector('select[name=app]')?.value === 'zz-local-tool');
    await page.waitForFunction(() => document.querySelector('select[name=app]')?.selectedOptions[0]?.textContent === 'Local Tool');
    // And from the detail page.
    await go(page, '/app/' + notes.id);
    await page.getByRole('link', { name: 'Báo lỗi ứng dụng này' }).click();
    await page.waitForFunction((id) => document.querySelector('select[name=app]')?.value === id, notes.id);
    const options = await page.locator('select[name=app] option').evaluateAll((o) => o.map((x) => x.value));
    assert.deepEqual(options, ['launcher', notes.id, sketch.id, board.id, studio.id, 'web-tools', 'cloud', 'credit', 'other']);

    // Sent, the report names the application by its id.
    await page.locator('input[name=title]').fill('Không mở được');
    await page.locator('textarea[name=description]').fill('Bấm mở thì không có gì xảy ra cả.');
    await page.getByRole('button', { name: 'Gửi báo cáo' }).click();
    await page.getByTestId('report-sent').waitFor();
    const { reports } = await stack.svc.control({ op: 'reports' });
    assert.equal(reports.at(-1).payload.app, notes.id);
  });

  test('one name and mark per application on the store, detail, installed, home and quick open; running shows on its store pages', async (t) => {
    t.after(closeBrowser);
    const { notes, sketch } = suite();
    const catalog = await servedCatalog();
    const entry = (id) => catalog.apps.find((a) => a.id === id);
    // The installer's manifest names itself otherwise; the bundle records no name.
    const data = seededData({ installed: [{ ...installedApp(sketch.id, `Orvane Demo ${sketch.name}`), running: true }, installedApp(notes.id, notes.id)] });
    const page = await signedInAt('/store?tab=apps', data);
    const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;
    const want = (id) => [entry(id).icon, rgb(entry(id).color)];

    const sketchCard = page.locator(`article[data-app="${sketch.id}"]`);
    await sketchCard.getByText(sketch.name, { exact: true }).waitFor();
    await sketchCard.getByText('Đang chạy').waitFor();
    assert.equal(await sketchCard.getAttribute('data-running'), 'true');
    assert.deepEqual(await markOf(sketchCard), want(sketch.id));
    // The office suite is served now: it is not among the coming applications.
    const soonSection = page.locator('section[aria-labelledby="store-soon"]');
    await soonSection.waitFor();
    assert.equal(await soonSection.locator('[data-app="office"]').count(), 0);
    await page.locator('section[aria-labelledby="store-office"] [data-app="office"]').waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'identity-store.png'), fullPage: true });

    await go(page, '/app/' + sketch.id);
    await page.getByRole('heading', { level: 1, name: sketch.name }).waitFor();
    await page.getByTestId('detail-running').waitFor();

    await go(page, '/installed');
    for (const app of [sketch, notes]) {
      const row = page.locator(`.inst-row[data-app="${app.id}"]`);
      await row.locator('strong').getByText(app.name, { exact: true }).waitFor();
      assert.deepEqual(await markOf(row), want(app.id));
    }

    await go(page, '/main');
    for (const app of [sketch, notes]) {
      const tile = page.getByTestId('home-app-' + app.id);
      await tile.getByText(app.name, { exact: true }).waitFor();
      assert.deepEqual(await markOf(tile), want(app.id));
    }

    await page.keyboard.press('Control+k');
    await page.getByRole('combobox').fill(sketch.name.split(' ')[0]);
    const item = page.locator(`[id="pal-app:${sketch.id}"]`);
    await item.getByText(sketch.name, { exact: true }).waitFor();
    assert.deepEqual(await markOf(item), want(sketch.id));
  });

  test('closing for an update, its result and an uninstall name the application as the catalogue does', async (t) => {
    t.after(closeBrowser);
    const { notes } = suite();
    const data = seededData({
      installed: [{ ...installedApp(notes.id, notes.id), running: true, requiresClose: true }],
      updates: [{ targetId: notes.id, installedVersion: '1.0.0', latestVersion: '1.1.0', channel: 'stable', sizeBytes: 4096, securityFix: false, requiresClose: true }],
    });
    const page = await signedInAt('/updates', data);
    await card(page, notes.id).getByRole('button', { name: 'Cập nhật' }).click();
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_start_job').length === 1);
    await stepUntil(page, notes.id, 'waitingClose');
    await page.getByRole('dialog').getByText(`Đóng ${notes.name} để cập nhật?`).waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Đóng ứng dụng' }).click();
    await stepUntil(page, notes.id, 'installed');
    await page.getByText(`Đã cập nhật ${notes.name} lên 1.1.0.`).waitFor();

    await go(page, '/installed');
    await card(page, notes.id).locator('summary').click();
    await card(page, notes.id).getByRole('button', { name: 'Gỡ cài đặt' }).click();
    await page.getByRole('dialog').getByText(notes.name, { exact: false }).first().waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Gỡ cài đặt' }).click();
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_start_job').length === 2);
    await stepUntil(page, notes.id, 'installed');
    await page.getByText(`Đã gỡ ${notes.name}.`).waitFor();
    assert.equal(await page.getByText(`Đã gỡ ${notes.id}.`).count(), 0);
  });
});

describe('courses', () => {
  test('the watch switch reads the topics, toasts, retries a failure and asks to sign in when the service wants it', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/courses');
    const box = page.getByRole('checkbox', { name: 'Báo cho tôi khi khóa học mở' });
    await page.waitForFunction(() => document.querySelector('.courses input[type=checkbox]')?.disabled === false);
    await box.click();
    await page.getByText('Bạn sẽ nhận thông báo khi khóa học mở.').waitFor();
    await page.waitForFunction(() => document.querySelector('.courses input[type=checkbox]')?.checked === true);
    assert.deepEqual((await stack.svc.requests('/api/me/watch/courses')).map((r) => [r.method, r.status]), [['PUT', 204]]);

    // What the switch shows once done is the account's topics, read again after the change.
    const reads = (await stack.svc.requests('/api/me/watch')).filter((r) => r.method === 'GET');
    assert.ok(reads.length >= 2, JSON.stringify(reads));

    // A failed request: the error toast with a retry that works.
    await stack.svc.fault({ path: '/api/me/watch/courses', statuses: [503], times: 1 });
    await box.click();
    const toast = page.locator('.toast').filter({ hasText: 'Không lưu được lựa chọn của bạn. Hãy thử lại sau.' });
    await toast.getByRole('button', { name: 'Thử lại' }).click();
    await page.getByText('Đã tắt thông báo khóa học.').waitFor();
    await page.waitForFunction(() => document.querySelector('.courses input[type=checkbox]')?.checked === false);
    assert.deepEqual((await stack.svc.requests('/api/me/watch/courses')).map((r) => [r.method, r.status]).slice(1), [['DELETE', 503], ['DELETE', 204]]);

    // The service no longer knows the session: sign in, and the switch is turned on afterwards.
    await stack.svc.fault({ path: '/api/me/watch/courses', statuses: [401], body: { code: 'SIGNED_OUT', message: 'sign in again' }, times: 1 });
    await box.click();
    await page.getByRole('dialog').getByText('Đăng nhập để nhận thông báo').waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Đăng nhập' }).click();
    await waitHash(page, /^#\/signin/);
    assert.equal(await sim(page, () => window.__orvaneSim.data().store['watch.pending']), 'courses');
    await signIn(page, EMAIL, PASSWORD);
    await waitHash(page, /^#\/courses/);
    await page.waitForFunction(() => document.querySelector('.courses input[type=checkbox]')?.checked === true);
    assert.deepEqual((await stack.svc.requests('/api/me/watch/courses')).map((r) => [r.method, r.status]).at(-1), ['PUT', 204]);
    assert.equal(await sim(page, () => window.__orvaneSim.data().store['watch.pending']), undefined);
  });
});

describe('browser opens that fail', () => {
  test('credit, cloud, business and office say so; nothing waits for a payment no browser shows', async (t) => {
    t.after(closeBrowser);
    const page = await signedInAt('/credit');
    await sim(page, () => window.__orvaneSim.fail('platform_open_external', 'E-SYS-003: open browser: no handler', null));
    await page.getByRole('button', { name: 'Mua' }).first().click();
    await page.getByText('Không mở được trang thanh toán.').waitFor();
    assert.equal(await page.getByText('Hãy hoàn tất thanh toán trong trình duyệt').count(), 0);
    assert.ok((await simCalls(page, 'platform_open_external')).length >= 1);

    await go(page, '/cloud');
    await page.getByRole('button', { name: 'Xem các gói' }).click();
    await page.getByText('Không mở được trang trong trình duyệt.').waitFor();

    await go(page, '/business');
    await page.getByRole('button', { name: 'Bắt đầu' }).click();
    await page.locator('.business [role=alert]').getByText('Không mở được trang trong trình duyệt.').waitFor();

    await go(page, '/office');
    await card(page, 'office-docs').getByRole('button', { name: 'Mở trên web' }).click();
    await page.locator('.toast').getByText('Không mở được trình duyệt.').waitFor();
  });
});

describe('cloud trash', () => {
  test('a failed request shows its error and a retry, never loading for ever', async (t) => {
    t.after(closeBrowser);
    await stack.svc.fault({ path: '/api/me/cloud/files', statuses: [503], times: 1 });
    const page = await signedInAt('/cloud');
    await page.getByText('Không tải được thông tin thùng rác.').waitFor();
    const trash = page.locator('.card').filter({ hasText: 'Thùng rác' });
    await trash.getByRole('button', { name: 'Thử lại' }).click();
    await trash.getByText(/^6 tệp, /).waitFor();
  });
});

describe('office downloads', () => {
  test('cards read the office block\'s marks and texts, with fallbacks; one download is followed by the page', async (t) => {
    t.after(closeBrowser);
    const catalog = await servedCatalog();
    catalog.office.apps = [{ suffix: 'docs', name: 'Văn bản Q', icon: 'VQ', color: '#123456', summary: 'Văn bản của đội.' }, { suffix: 'sheets', name: 'Bảng Q' }];
    await stack.svc.control({ op: 'catalog', json: catalog });
    const page = await signedInAt('/office');
    await card(page, 'office-docs').getByText('Văn bản của đội.').waitFor();
    assert.deepEqual(await markOf(card(page, 'office-docs')), ['VQ', 'rgb(18, 52, 86)']);
    await card(page, 'office-sheets').getByText('Bảng tính và biểu đồ.').waitFor();
    assert.equal((await markOf(card(page, 'office-sheets')))[0], 'S');

    await card(page, 'office-docs').getByRole('button', { name: 'Tải về' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Tải về' }).click();
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_start_job').length === 1);
    await stepUntil(page, 'office-docs', 'installed');
    await page.locator('[data-app="office-docs"][data-mode="offline"]').waitFor();
    // The page shows the outcome on its card: no "installed" toast with its open action.
    assert.equal(await page.locator('.toast').filter({ hasText: 'Đã cài đặt Văn bản Q' }).count(), 0);

    // A single download that fails is told by the page.
    await card(page, 'office-sheets').getByRole('button', { name: 'Tải về' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Tải về' }).click();
    await page.waitForFunction(() => window.__orvaneSim.calls('platform_start_job').length === 2);
    const job = await stepUntil(page, 'office-sheets', 'downloading');
    await sim(page, (id) => window.__orvaneSim.failJob(id, 'E-UPD-001'), job.jobId);
    await page.locator('.toast').getByText('Không tải được Bảng Q. Hãy kiểm tra mạng rồi thử lại.').waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'identity-office.png'), fullPage: true });
  });
});
