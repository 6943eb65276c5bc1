import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { isMinorOrMajorNewer } from './background';
import { comboText, registerStoredHotkey, resetHotkeyWarning } from './hotkey';
import { firstRoute, roleOf, startPage, takeLaunchParam } from './startup';
import { createStore } from 'zustand/vanilla';
import type { Services } from './services';
import { MemoryStorage } from '../test/fakes';
import { testPage, type TestPage } from '../test/page';
import type { AvailableUpdate, InstalledApp, TrayStateInput } from '../platform';

const START = Date.UTC(2026, 5, 1, 9);
const live: { page: TestPage; stop: () => void }[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(START);
  resetHotkeyWarning();
});
afterEach(() => {
  for (const { page, stop } of live.splice(0)) {
    stop();
    page.sim.dispose();
  }
  vi.useRealTimers();
});

const app = (id: string): InstalledApp => ({ id, name: id.toUpperCase(), version: '1.0.0', channel: 'stable', installPath: '/opt/' + id, exePath: '/opt/' + id + '/x', installedSizeBytes: 1, installedAt: '', running: false, requiresClose: false });
const update = (id: string, v: string, securityFix = false): AvailableUpdate => ({ targetId: id, installedVersion: '1.0.0', latestVersion: v, channel: 'stable', sizeBytes: 1, securityFix, requiresClose: false });

function seed(storage: MemoryStorage, data: { installed?: InstalledApp[]; updates?: AvailableUpdate[]; settings?: Record<string, unknown> }) {
  storage.setItem('orvane.webplatform.v1', JSON.stringify({ settings: data.settings ?? {}, store: {}, installed: data.installed ?? [], updates: data.updates ?? [], jobs: [], outbox: [], deviceId: 'dev_1', pendingDeepLink: null }));
}

/** The service's releases of an app: the versions the simulated core offers for it. */
function releasesRoute(storage: MemoryStorage) {
  return (r: { url: string }) => {
    const id = /\/api\/apps\/([^/]+)\/releases\.json$/.exec(new URL(r.url).pathname)?.[1];
    if (!id) return { status: 503 };
    const data = JSON.parse(storage.getItem('orvane.webplatform.v1') ?? '{"updates":[]}') as { updates: AvailableUpdate[] };
    return { status: 200, body: { releases: data.updates.filter((u) => u.targetId === id).map((u) => ({ version: u.latestVersion, channel: 'stable' })) } };
  };
}

async function start(options: { storage?: MemoryStorage; role?: 'main' | 'panel'; visible?: boolean; hash?: string } = {}) {
  const storage = options.storage ?? new MemoryStorage();
  const page = testPage(releasesRoute(storage), { storage, role: options.role, visible: options.visible });
  const replaced: string[] = [];
  const stop = startPage(page.services, options.hash ?? '#/main', (h) => replaced.push(h));
  live.push({ page, stop });
  await vi.advanceTimersByTimeAsync(10);
  return { page, replaced };
}

const trayStates = (p: TestPage) => p.sim.test.calls('setTrayState').map((c) => c.args.appState as TrayStateInput);

describe('tray state', () => {
  it('is sent at start and again whenever the update count changes', async () => {
    const storage = new MemoryStorage();
    seed(storage, { installed: [app('a'), app('b')], updates: [update('a', '1.1.0')] });
    const { page } = await start({ storage });
    expect(trayStates(page).at(-1)).toEqual({ unread: 0, updates: 1, online: true, attention: null, paused: false });

    const data = page.sim.test.data();
    data.updates.push(update('b', '2.0.0'));
    storage.setItem('orvane.webplatform.v1', JSON.stringify(data));
    page.sim.test.emit('installed-apps-changed', data.installed as never);
    await vi.advanceTimersByTimeAsync(10);
    expect(trayStates(page).at(-1)!.updates).toBe(2);

    page.sim.test.setOnline(false);
    await vi.advanceTimersByTimeAsync(10);
    expect(trayStates(page).at(-1)!.online).toBe(false);
    const sent = trayStates(page).length;
    await vi.advanceTimersByTimeAsync(5_000);
    expect(trayStates(page)).toHaveLength(sent); // nothing changed, nothing sent
  });
});

describe('tray actions and notification clicks', () => {
  it('navigates, launches and pauses as asked, following only targets of this page', async () => {
    const { page } = await start();
    const act = async (payload: Record<string, unknown>) => {
      page.sim.test.emit('tray-action', payload as never);
      await vi.advanceTimersByTimeAsync(10);
    };
    await act({ action: 'open-settings' });
    await act({ action: 'open-launcher', route: '/updates?app=a' });
    await act({ action: 'open-launcher', route: '//evil.example/x' });
    await act({ action: 'open-palette' });
    await act({ action: 'open-report' });
    expect(page.navigated).toEqual(['/settings', '/updates?app=a', '/main', '/palette', '/report']);

    await act({ action: 'open-app', appId: 'notes' });
    await act({ action: 'open-app', appId: '../x' });
    await act({ action: 'open-app', appId: 'Notes' });
    expect(page.sim.test.calls('launchApp').map((c) => c.args.appId)).toEqual(['notes']);

    await act({ action: 'pause-set', until: '2026-06-01T10:00:00Z' });
    await act({ action: 'pause-clear' });
    expect(page.sim.test.calls('setNotificationPause').map((c) => c.args)).toEqual([{ until: '2026-06-01T10:00:00Z' }, { until: null }]);
    expect(page.sim.test.calls('settingsSet').filter((c) => c.args.key === 'notify.pauseStartedAt').map((c) => c.args.value)).toEqual([expect.any(Number), null]);

    page.sim.test.emit('notification-clicked', { id: 'n', target: '/notifications?id=n' });
    page.sim.test.emit('notification-clicked', { id: 'n', target: '/\\evil' });
    await vi.advanceTimersByTimeAsync(10);
    expect(page.navigated.at(-1)).toBe('/notifications?id=n');
    expect(page.sim.test.calls('showWindow').map((c) => c.args)).toEqual([{ name: 'main', route: '/notifications?id=n' }]);
  });
});

describe('update reminders', () => {
  it('announce each version once, also after a restart; hidden windows get an OS notification', async () => {
    const storage = new MemoryStorage();
    seed(storage, { installed: [app('a')], updates: [update('a', '1.1.0')] });
    const first = await start({ storage });
    const toasts = first.page.services.notify.toasts.store.getState().visible;
    expect(toasts.map((t) => [t.code, t.title])).toEqual([['T-02', 'A có bản cập nhật 1.1.0']]);
    live.splice(0).forEach(({ page, stop }) => {
      stop();
      page.sim.dispose();
    });

    const again = await start({ storage });
    expect(again.page.services.notify.toasts.store.getState().visible.filter((t) => t.code === 'T-02')).toEqual([]);
    expect(again.page.sim.test.calls('showOsNotification')).toEqual([]);

    again.page.sim.test.setMainVisible(false);
    const data = again.page.sim.test.data();
    data.updates = [update('a', '1.2.0', true)];
    storage.setItem('orvane.webplatform.v1', JSON.stringify(data));
    again.page.sim.test.emit('installed-apps-changed', data.installed as never);
    await vi.advanceTimersByTimeAsync(10);
    expect(again.page.sim.test.calls('showOsNotification').map((c) => c.args.notification)).toEqual([
      { id: 'upd_a@1.2.0', kind: 'update', title: 'A có bản cập nhật mới', body: 'Phiên bản 1.2.0 đã sẵn sàng.', target: '/updates?app=a', important: true },
    ]);
  });
});

describe('the update check', () => {
  it('offers no update that already runs, and offers it again once its job failed', async () => {
    const storage = new MemoryStorage();
    seed(storage, { installed: [app('a')], updates: [update('a', '1.1.0')] });
    const data = JSON.parse(storage.getItem('orvane.webplatform.v1')!);
    data.jobs = [{ jobId: 'job_1_1', targetId: 'a', kind: 'update', state: 'downloading', version: '1.1.0', bytesDone: 1, bytesTotal: 10, speedBps: 0, startedAt: '', updatedAt: '' }];
    storage.setItem('orvane.webplatform.v1', JSON.stringify(data));
    const { page } = await start({ storage });
    const offers = () => page.services.notify.toasts.store.getState().visible.filter((t) => t.code === 'T-02');
    expect(offers()).toEqual([]);
    expect(page.services.app.getState().updates).toBe(1);

    page.sim.test.emit('job-progress', { ...data.jobs[0], state: 'failed', errorCode: 'E-UPD-021' });
    page.sim.test.emit('installed-apps-changed', data.installed as never);
    await vi.advanceTimersByTimeAsync(10);
    expect(offers().map((t) => t.title)).toEqual(['A có bản cập nhật 1.1.0']);
  });

  it('takes back the offer of an update once a job for that app starts', async () => {
    const storage = new MemoryStorage();
    seed(storage, { installed: [app('a'), app('b')], updates: [update('a', '1.1.0'), update('b', '2.0.0')] });
    const { page } = await start({ storage });
    const offers = () => page.services.notify.toasts.store.getState().visible.filter((t) => t.code === 'T-02').map((t) => t.title);
    expect(offers().sort()).toEqual(['A có bản cập nhật 1.1.0', 'B có bản cập nhật 2.0.0']);

    const job = { jobId: 'job_1_1', targetId: 'a', kind: 'update', state: 'queued', version: '1.1.0', bytesDone: 0, bytesTotal: 10, startedAt: '', updatedAt: '' };
    page.sim.test.emit('job-progress', job as never);
    await vi.advanceTimersByTimeAsync(10);
    expect(offers()).toEqual(['B có bản cập nhật 2.0.0']);
  });

  it('the badge starts from the kept check and follows every check; the kept rows are what the updates page shows', async () => {
    const storage = new MemoryStorage();
    seed(storage, { installed: [app('a'), app('b')], updates: [update('a', '1.1.0')] });
    // A check of an earlier run found two updates; this run's check finds one.
    const data = JSON.parse(storage.getItem('orvane.webplatform.v1')!);
    const kept = [update('a', '1.1.0'), update('b', '2.0.0')].map((u) => ({ update: u, release: { version: u.latestVersion }, name: u.targetId, kind: 'app', hostId: null, running: false }));
    data.store['updates.rows'] = JSON.stringify(kept);
    data.store['updates.json'] = JSON.stringify({ lastCheckedAt: START - 60_000 });
    storage.setItem('orvane.webplatform.v1', JSON.stringify(data));
    const page = testPage(() => new Promise(() => {}), { storage });
    const stop = startPage(page.services, '#/main', () => {});
    live.push({ page, stop });
    await vi.advanceTimersByTimeAsync(10);
    // The releases do not answer yet: the badge and the tray show the kept check.
    expect(page.services.app.getState().updates).toBe(2);
    expect(trayStates(page).at(-1)!.updates).toBe(2);
    expect(page.services.app.getState().updateCheck).toMatchObject({ checkedAt: START - 60_000 });
    page.sim.dispose();
    stop();
    live.pop();

    const { page: next } = await start({ storage });
    const check = next.services.app.getState().updateCheck!;
    expect(check.rows.map((r) => r.update.targetId)).toEqual(['a']);
    expect(next.services.app.getState().updates).toBe(1);
    expect(JSON.parse(next.sim.test.data().store['updates.rows']!).length).toBe(1);
  });
});

describe('main page and quick panel', () => {
  it('the panel page runs no background work; the main page takes the "launch" parameter of its first address only', async () => {
    const panel = await start({ role: 'panel', hash: '#/tray-panel?launch=notes' });
    await vi.advanceTimersByTimeAsync(20_000);
    for (const m of ['setTrayState', 'getPendingDeepLink', 'checkUpdates', 'launchApp', 'getNotificationPause']) {
      expect(panel.page.sim.test.calls(m), m).toEqual([]);
    }
    expect(panel.replaced).toEqual([]);

    const main = await start({ hash: '#/store?tab=apps&launch=notes' });
    expect(main.replaced).toEqual(['#/store?tab=apps']);
    await vi.advanceTimersByTimeAsync(10);
    // Nobody is signed in: the launch waits for sign-in.
    expect(main.page.services.app.getState().pendingLaunch).toEqual({ appId: 'notes', args: [] });
  });

  it('starts the background work after the first page, handling the events the core sent before it in order', async () => {
    const page = testPage(() => ({ status: 503 }));
    let painted!: () => void;
    const stop = startPage(page.services, '#/main?launch=notes', () => {}, new Promise<void>((done) => (painted = done)));
    live.push({ page, stop });
    await vi.advanceTimersByTimeAsync(5_000);
    for (const m of ['setTrayState', 'checkUpdates', 'listJobs', 'listInstalledApps', 'getDeviceInfo']) {
      expect(page.sim.test.calls(m), m).toEqual([]);
    }
    // What the first page needs does not wait: the deep link, the launch parameter, the pause.
    expect(page.sim.test.calls('getPendingDeepLink')).toHaveLength(1);
    expect(page.sim.test.calls('getNotificationPause').length).toBeGreaterThan(0);
    expect(page.services.app.getState().pendingLaunch).toEqual({ appId: 'notes', args: [] });
    expect(page.navigated).toEqual(['/signin']);
    page.navigated.length = 0;

    page.sim.test.emit('tray-action', { action: 'open-settings' });
    page.sim.test.setOnline(false);
    page.sim.test.emit('tray-action', { action: 'open-report' });
    await vi.advanceTimersByTimeAsync(10);
    expect(page.navigated).toEqual([]);

    painted();
    await vi.advanceTimersByTimeAsync(10);
    expect(page.navigated).toEqual(['/settings', '/report']);
    expect(page.services.app.getState().online).toBe(false);
    expect(page.sim.test.calls('listJobs').length).toBeGreaterThan(0);
    expect(trayStates(page).at(-1)).toMatchObject({ online: false });

    // Later events pass straight on, once each.
    page.sim.test.emit('tray-action', { action: 'open-palette' });
    await vi.advanceTimersByTimeAsync(10);
    expect(page.navigated).toEqual(['/settings', '/report', '/palette']);
  });

  it.each([
    ['#/tray-panel', 'panel'],
    ['#/tray-panel?x=1', 'panel'],
    ['#/main', 'main'],
    ['', 'main'],
    ['#/tray-panelx', 'main'],
  ])('%s is a %s page', (hash, role) => {
    expect(roleOf(hash)).toBe(role);
  });

  it.each([
    ['#/main?launch=app1', 'app1', '#/main'],
    ['#/main?launch=App1&x=1', null, '#/main?x=1'],
    ['#/main?x=1', null, null],
  ])('takes the launch parameter out of %s', (hash, appId, rest) => {
    expect(takeLaunchParam(hash)).toEqual({ appId, hash: rest });
  });
});

describe('global hotkey at mount', () => {
  it('registers the stored combination and names it in the warning, once per page', async () => {
    const storage = new MemoryStorage();
    seed(storage, { settings: { 'quick.hotkey': 'Ctrl+Shift+Q' } });
    const page = testPage(() => ({ status: 404 }), { storage });
    live.push({ page, stop: () => {} });
    page.sim.test.fail('registerHotkey', 'E-MAIN-005: taken', 2);
    await registerStoredHotkey(page.services);
    await registerStoredHotkey(page.services);
    expect(page.sim.test.calls('registerHotkey').map((c) => c.args.combo)).toEqual(['Ctrl+Shift+Q', 'Ctrl+Shift+Q']);
    expect(page.sim.test.calls('logWrite').map((c) => c.args.message)).toEqual(['E-MAIN-005 hotkey conflict: Ctrl+Shift+Q']);
    expect(page.services.notify.toasts.store.getState().visible.map((t) => t.title)).toEqual([
      'Không đăng ký được phím Ctrl Shift Q. Bạn vẫn dùng được Ctrl K trong launcher.',
    ]);
    expect(page.sim.test.data().settings['quick.hotkey']).toBe('Ctrl+Shift+Q');
    expect(comboText('Ctrl+Alt+Space')).toBe('Ctrl Alt Space');
  });
});

describe("what's new", () => {
  it.each<[string, string, boolean]>([
    ['1.3.0', '1.2.9', true],
    ['2.0.0', '1.9.0', true],
    ['1.2.5', '1.2.0', false],
    ['1.2.0', '1.3.0', false],
    ['1.x.0', '1.2.0', false],
    ['v1.3.0', '1.2.0', true],
  ])('%s after %s shows the dialog: %s', (running, stored, shows) => {
    expect(isMinorOrMajorNewer(running, stored)).toBe(shows);
  });
});

describe('job toasts', () => {
  it('name a bundle-installed app by the catalogue the pages fetched, not by its id', async () => {
    const storage = new MemoryStorage();
    seed(storage, { installed: [{ ...app('orvane-demo-notes'), name: 'orvane-demo-notes' }] });
    const data = JSON.parse(storage.getItem('orvane.webplatform.v1')!);
    data.store['catalog.cache.json'] = JSON.stringify({ fetchedAt: START, data: { apps: [{ id: 'orvane-demo-notes', name: 'Notes' }] } });
    storage.setItem('orvane.webplatform.v1', JSON.stringify(data));
    const { page } = await start({ storage });
    const job = { jobId: 'j1', targetId: 'orvane-demo-notes', kind: 'install', bytesDone: 0, bytesTotal: 0, speedBps: 0, startedAt: '', updatedAt: '' } as const;
    page.sim.test.emit('job-progress', { ...job, state: 'queued' } as never);
    await vi.advanceTimersByTimeAsync(10);
    page.sim.test.emit('job-progress', { ...job, state: 'installed' } as never);
    await vi.advanceTimersByTimeAsync(10);
    expect(page.services.notify.toasts.store.getState().visible.map((t) => t.title)).toContain('Đã cài đặt Notes');
  });
});

describe('first route', () => {
  // A page whose settings answer at once and whose session is still being restored.
  function restoring(settings: Record<string, unknown> | null) {
    const store = createStore<{ status: string }>(() => ({ status: 'restoring' }));
    const s = { startSettings: () => Promise.resolve(settings), session: { store, isSignedIn: () => store.getState().status === 'signedIn' } };
    return { s: s as unknown as Services, end: (status: string) => store.setState({ status }) };
  }
  const settled = async <T,>(p: Promise<T>) => {
    let out: { value: T } | null = null;
    void p.then((value) => (out = { value }));
    await vi.advanceTimersByTimeAsync(0);
    return out;
  };

  it.each([
    ['#/', null, '/welcome'],
    ['', { 'firstrun.done': false }, '/welcome'],
    ['#/?x=1', null, '/welcome'],
  ])('%s with first-run settings %j leads to %s without waiting for the session', async (hash, settings, to) => {
    const { s } = restoring(settings);
    expect(await settled(firstRoute(s, hash))).toEqual({ value: to });
  });

  it.each([
    ['signedIn', '/main'],
    ['signedOut', '/signin'],
  ])('after the first run waits for the session: %s leads to %s', async (status, to) => {
    const { s, end } = restoring({ 'firstrun.done': true });
    const route = firstRoute(s, '#/');
    expect(await settled(route)).toBeNull();
    end(status);
    expect(await settled(route)).toEqual({ value: to });
  });

  it('leaves any other address as it is', async () => {
    const { s } = restoring(null);
    expect(await settled(firstRoute(s, '#/settings?x=1'))).toEqual({ value: null });
  });
});
