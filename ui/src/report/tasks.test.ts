import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { testPage, type TestPage } from '../test/page';
import type { SeenRequest } from '../test/http';
import { MemoryStorage } from '../test/fakes';
import { reportTasks } from './tasks';
import { markReportSeen, recordSeen, reportNews, seenReports, WATCH_KEY, type WatchedReport } from './watch';

const START = Date.UTC(2026, 5, 1, 9);
const r = (id: string, status: string, replyCount = 0): WatchedReport => ({ id, code: 'RP-' + id, title: 'Báo lỗi ' + id, status, replyCount });

describe('what the sent reports say', () => {
  it.each<[string, Record<string, { status: string; replies: number }> | null, WatchedReport, string | null]>([
    ['the first look only records', null, r('1', 'needInfo', 1), null],
    ['a report not seen before brings nothing', {}, r('1', 'needInfo', 1), null],
    ['turned needInfo: a question (its reply is part of it)', { '1': { status: 'processing', replies: 0 } }, r('1', 'needInfo', 1), 'needInfo'],
    ['still needInfo: nothing new', { '1': { status: 'needInfo', replies: 1 } }, r('1', 'needInfo', 1), null],
    ['asked later: the question again', { '1': { status: 'later', replies: 1 } }, r('1', 'needInfo', 1), 'needInfo'],
    ['a new reply', { '1': { status: 'processing', replies: 1 } }, r('1', 'resolved', 2), 'reply'],
    ['resolved without a reply', { '1': { status: 'processing', replies: 1 } }, r('1', 'resolved', 1), null],
    ['fewer replies than seen', { '1': { status: 'processing', replies: 3 } }, r('1', 'processing', 2), null],
  ])('%s', (_name, seen, item, kind) => {
    expect(reportNews(seen, [item]).map((n) => n.kind)).toEqual(kind ? [kind] : []);
  });

  it('keeps one memo per user, of the listed reports, and what was not told stays untold', () => {
    const storage = new MemoryStorage();
    recordSeen(storage, 'u1', [r('1', 'processing'), r('2', 'new')]);
    expect(seenReports(storage, 'u2')).toBeNull();
    recordSeen(storage, 'u1', [r('1', 'needInfo', 1), r('3', 'new')], new Set(['1']));
    expect(seenReports(storage, 'u1')).toEqual({ '1': { status: 'processing', replies: 0 }, '3': { status: 'new', replies: 0 } });
    // Read on the report page, or answered there: no news any more.
    markReportSeen(storage, 'u1', { id: '1', status: 'needInfo', replies: [{}] });
    expect(reportNews(seenReports(storage, 'u1'), [r('1', 'needInfo', 1)])).toEqual([]);
    storage.setItem(WATCH_KEY, '{"user":');
    expect(seenReports(storage, 'u1')).toBeNull();
  });
});

describe('report tasks of the main page', () => {
  let page: TestPage;
  let reports: WatchedReport[];
  let answerReport: (req: SeenRequest) => { status: number; body?: unknown };
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(START);
    reports = [r('1', 'processing'), r('2', 'processing', 1)];
    answerReport = () => ({ status: 200, body: { id: 'r_9', code: 'RP-9', status: 'new' } });
  });
  afterEach(() => {
    page.sim.dispose();
    vi.useRealTimers();
  });

  function start(outbox: { localId: string; json: string; createdAt: string }[] = []) {
    const storage = new MemoryStorage();
    storage.setItem('orvane.webplatform.v1', JSON.stringify({ settings: {}, store: {}, installed: [], updates: [], jobs: [], outbox, deviceId: 'dev_1', pendingDeepLink: null }));
    page = testPage(
      (req) => {
        const path = new URL(req.url).pathname;
        if (req.method === 'GET' && path === '/api/me/reports') return { status: 200, body: { items: reports } };
        if (req.method === 'POST' && path === '/api/reports') return answerReport(req);
        return { status: 404 };
      },
      { storage },
    );
    page.services.session.store.setState({ status: 'signedIn', user: { userId: 'u1', name: 'An', email: 'an@example.test' }, accessToken: 'at' });
    return reportTasks(page.services);
  }
  const toasts = () => page.services.notify.toasts.store.getState().visible;

  it('tells a question and a reply once; "later" asks again after 4 hours; paused news waits', async () => {
    const tasks = start();
    await tasks.watch();
    expect(toasts()).toEqual([]); // the first look records

    reports = [r('1', 'needInfo', 1), r('2', 'processing', 2)];
    await tasks.watch();
    expect(toasts().map((t) => [t.code, t.title]).sort()).toEqual([
      ['T-12', 'Có phản hồi cho báo lỗi RP-2'],
      ['T-13', 'Báo lỗi RP-1 cần thêm thông tin'],
    ]);
    const question = toasts().find((t) => t.code === 'T-13')!;
    expect(question.duration).toBe(30_000);
    question.actions![0]!.run!();
    expect(page.navigated).toEqual(['/report?id=1']);
    for (const t of toasts()) page.services.notify.toasts.close(t.id);

    await tasks.watch();
    expect(toasts()).toEqual([]); // told once

    // "Later": not asked while snoozed, asked again once the 4 hours are over.
    question.actions!.find((a) => a.name === 'later')!.run!();
    await tasks.watch();
    expect(toasts()).toEqual([]);
    vi.setSystemTime(START + 4 * 3_600_000 + 1000);
    await tasks.watch();
    expect(toasts().map((t) => t.code)).toEqual(['T-13']);
    page.services.notify.toasts.close(toasts()[0]!.id);

    // A reply while notifications are paused is told after the pause.
    await page.services.notify.setPause(new Date(Date.now() + 3_600_000).toISOString());
    reports = [r('1', 'needInfo', 1), r('2', 'processing', 3)];
    await tasks.watch();
    expect(toasts()).toEqual([]);
    await page.services.notify.setPause(null);
    await tasks.watch();
    expect(toasts().map((t) => t.code)).toEqual(['T-12']);
  });

  it('sends the outbox with a view action on its toast, and offers the anonymous reports after sign-in', async () => {
    const queued = (key: string, signedIn: boolean) =>
      JSON.stringify({ idempotencyKey: key, payload: { app: 'launcher', title: 'T', clientId: signedIn ? undefined : '0b0e7a1c-4b7f-4a8e-9d7e-1f2a3b4c5d6e' }, signedIn, title: 'T', app: 'launcher', attachments: [] });
    const at = new Date(START - 60_000).toISOString().replace(/\.\d+Z$/, 'Z');
    const tasks = start([
      { localId: '00000000-0000-4000-8000-000000000001', json: queued('k1', true), createdAt: at },
      { localId: '00000000-0000-4000-8000-000000000002', json: queued('k2', false), createdAt: at },
    ]);
    let n = 0;
    answerReport = () => ({ status: 200, body: { id: 'r_' + ++n, code: 'RP-' + n, status: 'new', createdAt: new Date(START).toISOString() } });
    const changed = vi.fn();
    tasks.changed(changed);
    const sum = await tasks.sendOutbox();
    expect(sum).toMatchObject({ sent: 2, stopped: false });
    expect(changed).toHaveBeenCalled();
    const sent = toasts().filter((t) => t.code === 'T-11');
    expect(sent.map((t) => t.title).sort()).toEqual(['Đã gửi báo lỗi RP-1', 'Đã gửi báo lỗi RP-2']);
    for (const t of sent) t.actions!.find((a) => a.name === 'view')!.run!();
    // The account's report opens on the report page; the anonymous one is listed there.
    expect(page.navigated.sort()).toEqual(['/report', '/report?id=r_1']);

    // The anonymous one was remembered and is offered to the account, once per sign-in.
    await tasks.offerClaim();
    await tasks.offerClaim();
    const dialogs = page.services.notify.dialogs.store.getState();
    expect([dialogs.current, ...dialogs.waiting].map((d) => d?.title)).toEqual(['Thêm 1 báo cáo bạn đã gửi từ máy này trước khi đăng nhập vào tài khoản?']);
  });
});
