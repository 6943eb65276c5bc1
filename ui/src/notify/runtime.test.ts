import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createBannerBoard, firstSentence, shownBanners } from './banners';
import { createDialogQueue } from './dialogs';
import { DONT_ASK_SETTING, isOwnHost, openLink } from './externalLinks';
import { createJobToasts, progressBody } from './jobToasts';
import { passesPrefs, DEFAULT_PREFS, unreadCount, createServerNotificationHandler, type ServerNotification } from './serverNotifications';
import { cloudLevel, createUsageAlerts } from './usageAlerts';
import { createNotifyRuntime } from './runtime';
import { createToastCenter } from './toasts';
import { MemoryStorage, flush } from '../test/fakes';
import { testPage, type TestPage } from '../test/page';
import type { JobSnapshot } from '../platform';

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(Date.UTC(2026, 5, 1, 10));
});
afterEach(() => vi.useRealTimers());

describe('dialog queue', () => {
  it('shows one at a time; next comes the user-initiated one, then the highest priority, then the oldest', () => {
    const q = createDialogQueue();
    const open = (code: string, extra = {}) => q.open({ code, title: code, buttons: [], ...extra });
    const first = open('D-00');
    open('info-old', { priority: 'info' });
    open('decision', { priority: 'decision' });
    open('safety', { priority: 'safety' });
    open('user', { priority: 'info', userInitiated: true });
    const order: string[] = [];
    let current = q.store.getState().current;
    expect(current!.id).toBe(first);
    while (current) {
      order.push(current.code);
      q.close(current.id);
      current = q.store.getState().current;
    }
    expect(order).toEqual(['D-00', 'user', 'safety', 'decision', 'info-old']);
  });
});

describe('banners', () => {
  it('show at most two in the fixed order; a dismissed one returns when its content changes', () => {
    const board = createBannerBoard();
    const set = (code: 'B-09' | 'B-01' | 'B-02' | 'B-07', key?: string) => board.set({ code, text: code, tone: 'info', dismissible: code !== 'B-01', key });
    set('B-07');
    set('B-02', '0.2.0');
    set('B-01');
    expect(shownBanners(board.store.getState()).map((b) => b.code)).toEqual(['B-01', 'B-02']);
    board.dismiss('B-01'); // not dismissible
    board.dismiss('B-02');
    expect(shownBanners(board.store.getState()).map((b) => b.code)).toEqual(['B-01', 'B-07']);
    set('B-02', '0.3.0');
    expect(shownBanners(board.store.getState()).map((b) => b.code)).toEqual(['B-01', 'B-02']);
  });

  it.each([
    ['Bạn đang ngoại tuyến. Một số tính năng tạm dừng.', ['Bạn đang ngoại tuyến.', 'Một số tính năng tạm dừng.']],
    ['<b>Không</b> phải HTML! Phần sau', ['<b>Không</b> phải HTML!', 'Phần sau']],
    ['Một câu', ['Một câu', '']],
    ['v1.2 đã có. Xem', ['v1.2 đã có.', 'Xem']],
  ])('splits %j after its first sentence', (text, parts) => {
    expect(firstSentence(text)).toEqual(parts);
  });
});

describe('job toasts', () => {
  const job = (id: string, state: JobSnapshot['state'], extra: Partial<JobSnapshot> = {}): JobSnapshot => ({
    jobId: id,
    targetId: 't' + id,
    kind: 'install',
    state,
    bytesDone: 12 * 1_048_576,
    bytesTotal: 48 * 1_048_576,
    speedBps: 4 * 1_048_576,
    startedAt: '',
    updatedAt: '',
    ...extra,
  });

  function setup(selfManaged: string[] = [], pageTells: string[] = []) {
    const toasts = createToastCenter({ isSnoozed: () => false, isPaused: () => false, isMainVisible: () => true });
    const calls: string[] = [];
    const jt = createJobToasts({
      toasts,
      navigate: (r) => calls.push('nav ' + r),
      cancel: (id) => calls.push('cancel ' + id),
      closeApp: (id) => calls.push('close ' + id),
      retry: (id) => calls.push('retry ' + id),
      open: (id) => calls.push('open ' + id),
      nameOf: (id) => id.toUpperCase(),
      selfManaged: (id) => selfManaged.includes(id),
      pageTellsSuccess: (id) => pageTells.includes(id),
    });
    const titles = () => [...toasts.store.getState().visible, ...toasts.store.getState().queue].map((t) => t.title);
    return { jt, toasts, calls, titles };
  }

  it.each([
    ['size, time left and percent', job('1', 'downloading'), '12 MB / 48 MB · còn 9 giây · 25%'],
    ['small files in KB, never "0 / 0 MB"', job('1', 'downloading', { bytesDone: 600, bytesTotal: 300_000, speedBps: 0 }), '1 KB / 293 KB · 0%'],
    ['nothing loaded yet of a known size', job('1', 'downloading', { bytesDone: 0, speedBps: 0 }), '0 KB / 48 MB · 0%'],
    ['no time left without a speed', job('1', 'downloading', { speedBps: undefined }), '12 MB / 48 MB · 25%'],
    ['what was loaded when the size is unknown', job('1', 'downloading', { bytesDone: 5 * 1_048_576, bytesTotal: 0 }), 'Đã tải 5 MB'],
    ['nothing known yet', job('1', 'downloading', { bytesDone: 0, bytesTotal: 0, speedBps: 0 }), 'Đang bắt đầu tải…'],
    ['waiting for the application to close', job('1', 'waitingClose', { bytesDone: 0, bytesTotal: 0 }), 'Cần đóng t1 để cài đặt. Việc cài đặt tiếp tục ngay khi ứng dụng đóng.'],
    ['queued', job('1', 'queued'), 'Đang chờ đến lượt'],
    ['verifying', job('1', 'verifying'), 'Đang kiểm tra tệp đã tải'],
    ['installing', job('1', 'installing'), 'Đang cài đặt'],
  ])('progress text: %s', (_name, snapshot, body) => {
    expect(progressBody(snapshot)).toBe(body);
    expect(body).not.toMatch(/\?|0 \/ 0/);
  });

  it('a job waiting for its application says so and offers to close it, without a progress figure', () => {
    const { jt, toasts, calls } = setup();
    jt.onJob(job('1', 'downloading', { kind: 'update' }));
    jt.onJob(job('1', 'waitingClose', { kind: 'update', bytesDone: 48 * 1_048_576 }));
    const shown = toasts.store.getState().visible.filter((t) => t.code === 'T-03');
    expect(shown).toHaveLength(1);
    const toast = shown[0]!;
    expect(toast.title).toBe('Đang chờ đóng T1');
    expect(toast.body).toBe('Cần đóng T1 để cài đặt. Việc cài đặt tiếp tục ngay khi ứng dụng đóng.');
    expect(toast.progress).toBeUndefined();
    expect(toast.actions!.map((a) => a.label)).toEqual(['Đóng T1', 'Hủy']);
    toast.actions![0]!.run!();
    expect(calls).toEqual(['close t1']);
  });

  it('three active jobs share one summary; when one ends the per-job toasts come back', () => {
    const { jt, titles, toasts, calls } = setup();
    jt.onJob(job('1', 'downloading'));
    jt.onJob(job('2', 'queued'));
    expect(titles()).toEqual(['Đang tải T2', 'Đang tải T1']);
    jt.onJob(job('3', 'paused'));
    expect(titles()).toEqual(['Đang tải 3 mục']);
    jt.onJob(job('3', 'cancelled'));
    expect(titles().sort()).toEqual(['Đang tải T1', 'Đang tải T2']);
    jt.onJob(job('1', 'failed', { errorCode: 'E-UPD-021' }));
    const failed = toasts.store.getState().visible.find((t) => t.code === 'T-06')!;
    expect([failed.title, failed.body]).toEqual(['Tải T1 thất bại', 'Mã lỗi: E-UPD-021']);
    failed.actions!.forEach((a) => a.run!());
    expect(calls).toEqual(['retry 1', 'nav /updates?error=E-UPD-021']);
    jt.onJob(job('2', 'installed'));
    expect(titles()).toContain('Đã cài đặt T2');
    expect(titles().filter((t) => t.startsWith('Đang tải'))).toEqual([]);
  });

  it('an update ends in one result toast saying what it updated to: from here, or from the updates page that follows it', () => {
    const { jt, toasts, calls } = setup([], ['2']);
    for (const state of ['queued', 'downloading', 'verifying', 'installing', 'installed'] as const) {
      jt.onJob(job('1', state, { kind: 'update', version: '1.1.0' }));
      jt.onJob(job('2', state, { kind: 'update', version: '2.0.0' }));
    }
    const results = toasts.store.getState().visible.filter((t) => t.code === 'T-05');
    expect(results.map((t) => t.title)).toEqual(['Đã cập nhật T1 lên 1.1.0.']);
    expect(toasts.store.getState().visible.filter((t) => t.code === 'T-03')).toEqual([]);
    results[0]!.actions![0]!.run!();
    expect(calls).toEqual(['open t1']);
    // A failed update is still told here: the updates page shows it on its row only.
    jt.onJob(job('3', 'failed', { kind: 'update', errorCode: 'E-UPD-021' }));
    expect(toasts.store.getState().visible.filter((t) => t.code === 'T-06')).toHaveLength(1);
    expect(jt.isActive('t1')).toBe(false);
    jt.onJob(job('4', 'paused', { kind: 'update' }));
    expect(jt.isActive('t4')).toBe(true);
  });

  it('gives a self-managed target no outcome toast, and ignores repair and uninstall jobs', () => {
    const { jt, titles } = setup(['t1']);
    jt.onJob(job('1', 'downloading'));
    jt.onJob(job('1', 'installed'));
    jt.onJob(job('2', 'downloading', { kind: 'uninstall' }));
    expect(titles()).toEqual([]);
  });
});

describe('server notifications', () => {
  const n = (over: Partial<ServerNotification>): ServerNotification => ({ id: 'n', type: 'news', title: 'T', read: false, ...over });

  it.each<[Partial<ServerNotification>, Partial<typeof DEFAULT_PREFS>, boolean]>([
    [{ type: 'urgent' }, { news: false }, true],
    [{ type: 'news' }, { news: false }, false],
    [{ type: 'promo' }, {}, false],
    [{ type: 'update', securityFix: true }, { update: false }, true],
    [{ type: 'update' }, { update: false }, false],
    [{ type: 'account', topic: 'report' }, { credit: false }, true],
    [{ type: 'account', topic: 'credit' }, { credit: false }, false],
    [{ type: 'account', topic: 'profile' }, {}, true],
    [{ type: 'news', marketing: true }, {}, false],
    [{ type: 'news', marketing: true }, { marketingConsent: true }, true],
  ])('%j with %j passes: %s', (item, prefs, passes) => {
    expect(passesPrefs(n(item), { ...DEFAULT_PREFS, ...prefs })).toBe(passes);
  });

  it('counts during a pause only urgent items, security fixes and items from before the pause', () => {
    const pauseStart = Date.parse('2026-06-01T10:00:00Z');
    const items = [
      n({ id: 'a', type: 'update', createdAt: '2026-06-01T10:30:00Z' }),
      n({ id: 'b', type: 'urgent', createdAt: '2026-06-01T10:30:00Z' }),
      n({ id: 'c', type: 'update', createdAt: '2026-06-01T09:30:00Z' }),
      n({ id: 'd', type: 'update', createdAt: '2026-06-01T09:30:00Z', read: true }),
      n({ id: 'e', type: 'news', expiresAt: '2026-06-01T09:00:00Z' }),
    ];
    expect(unreadCount(items, DEFAULT_PREFS, Date.now(), pauseStart, true)).toBe(2);
    expect(unreadCount(items, DEFAULT_PREFS, Date.now(), null, false)).toBe(3);
  });

  it('marks everything seen on the first load, then turns new items into toasts, dialogs and OS notifications', async () => {
    const p: TestPage = testPage();
    const runtime = p.services.notify;
    const stop = runtime.start();
    await flush();
    p.sim.test.setMainVisible(false);
    const h = createServerNotificationHandler({ runtime, navigate: p.services.navigate, storage: new MemoryStorage() });
    h.handle([n({ id: 'old', type: 'urgent', channels: ['toast'] })], DEFAULT_PREFS);
    h.handle(
      [
        n({ id: 'old', type: 'urgent', channels: ['toast'] }),
        n({ id: 'u1', type: 'urgent', title: 'Gấp', body: 'Cập nhật ngay', channels: ['toast'] }),
        n({ id: 'w1', type: 'update', topic: 'app_launch', channels: ['windows'] }),
        n({ id: 'x1', type: 'news', channels: ['toast'] }),
      ],
      { ...DEFAULT_PREFS, news: false },
    );
    await vi.advanceTimersByTimeAsync(6_000);
    expect(runtime.toasts.store.getState().visible.map((t) => [t.code, t.title, t.persistent])).toEqual([['T-18', 'Gấp', true]]);
    const shownOs = p.sim.test.calls('showOsNotification').map((c) => c.args.notification as { id: string; kind: string; target: string });
    expect(shownOs.map((o) => [o.id, o.kind, o.target])).toEqual([
      ['u1', 'urgent', '/notifications?id=u1'],
      ['w1', 'new-app', '/notifications?id=w1'],
    ]);
    stop();
    p.sim.dispose();
  });
});

describe('credit and cloud alerts', () => {
  it.each<[number, number, string]>([
    [0, 0, 'none'],
    [950, 1000, 'warn95'],
    [800, 1000, 'warn80'],
    [1000, 1000, 'full'],
    [10, 1000, 'none'],
  ])('cloud %d of %d is %s', (used, quota, level) => {
    expect(cloudLevel(used, quota)).toBe(level);
  });

  it('raises low credit once until re-armed above 1.5 times the threshold, and cloud warn95 once until back at warn80', () => {
    const p = testPage();
    const storage = new MemoryStorage();
    const alerts = createUsageAlerts(p.services.notify, storage, p.services.navigate);
    const codes = () => p.services.notify.toasts.store.getState().visible.map((t) => t.code);
    const check = (balance: number, cloudUsed = 0) => alerts.check({ balance, lowThreshold: 20, lowAlertOn: true, cloudUsed, cloudQuota: 1000, creditPageOpen: false });
    check(15);
    check(14);
    expect(codes()).toEqual(['T-08']);
    p.services.notify.toasts.dispose();
    check(31); // above 30: re-armed, and a top-up toast for the rise
    check(10);
    expect(codes()).toEqual(['T-08', 'T-17', 'T-08']);
    const cloud = testPage();
    const c = createUsageAlerts(cloud.services.notify, new MemoryStorage(), cloud.services.navigate);
    const at = (used: number) => c.check({ balance: 100, lowAlertOn: true, cloudUsed: used, cloudQuota: 1000, creditPageOpen: false });
    at(960);
    at(970);
    at(700);
    at(990);
    expect(cloud.services.notify.toasts.store.getState().visible.map((t) => t.title)).toEqual(['Bộ nhớ đám mây đã dùng 99%', 'Bộ nhớ đám mây đã dùng 96%']);
    p.sim.dispose();
    cloud.sim.dispose();
  });
});

describe('links to other sites', () => {
  it('opens remembered hosts of the maker at once and asks for everything else', async () => {
    const p = testPage();
    const deps = { platform: p.services.platform, runtime: p.services.notify, ownDomains: ['orvane.example'] };
    expect(isOwnHost('help.orvane.example', deps.ownDomains)).toBe(true);
    expect(isOwnHost('orvane.example.evil', deps.ownDomains)).toBe(false);
    expect(await openLink(deps, 'javascript:alert(1)')).toBe(false);

    await openLink(deps, 'https://help.orvane.example/a');
    let dialog = p.services.notify.dialogs.store.getState().current!;
    expect([dialog.code, dialog.check]).toEqual(['D-05', 'pop.d05.check']);
    dialog.buttons.find((b) => b.name === 'open')!.run!(true);
    p.services.notify.dialogs.close(dialog.id);
    await flush();
    expect((await p.services.platform.settingsGet())[DONT_ASK_SETTING]).toEqual({ 'help.orvane.example': true });

    await openLink(deps, 'https://help.orvane.example/b');
    expect(p.services.notify.dialogs.store.getState().current).toBeNull();
    await openLink(deps, 'https://other.example/');
    dialog = p.services.notify.dialogs.store.getState().current!;
    expect(dialog.check).toBeUndefined();
    expect(p.sim.test.calls('openExternal').map((c) => c.args.url)).toEqual(['https://help.orvane.example/a', 'https://help.orvane.example/b']);
    p.sim.dispose();
  });
});

describe('pause and snoozes', () => {
  it('sets the pause through the core with its start time, and keeps snoozes in local storage', async () => {
    const p = testPage();
    const storage = new MemoryStorage();
    const rt = createNotifyRuntime(p.services.platform, { storage, document: null });
    await rt.setPause('2026-06-01T11:00:00Z');
    expect(rt.isPaused()).toBe(true);
    expect((await p.services.platform.settingsGet())['notify.pauseStartedAt']).toBe(Date.now());
    await rt.setPause(null);
    expect(rt.isPaused()).toBe(false);
    rt.snooze('update:a', 4 * 3_600_000);
    expect(rt.isSnoozed('update:a')).toBe(true);
    expect(JSON.parse(storage.getItem('orvane.popup.snooze.v1')!)).toEqual({ 'update:a': Date.now() + 4 * 3_600_000 });
    vi.advanceTimersByTime(4 * 3_600_000);
    expect(rt.isSnoozed('update:a')).toBe(false);
    p.sim.dispose();
  });
});
