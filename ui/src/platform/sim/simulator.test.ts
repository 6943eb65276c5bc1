import { afterEach, describe, expect, it, vi } from 'vitest';
import { createPlatform, type Platform } from '../platform';
import { PlatformError } from '../errors';
import type { JobSnapshot, JsonValue } from '../types';
import { DEFAULT_SETTINGS, JOB_TICK_MS, createSimulator, type Simulator } from './simulator';
import { SIM_STORAGE_KEY, SIM_UNREADABLE_KEY } from './state';
import { MemoryStorage, flush } from '../../test/fakes';
import { COMMAND_TO_METHOD } from '../methods';
import COMMANDS from '../commands.json';

const START = Date.UTC(2026, 11, 15, 1, 0, 0);

function setup(storage = new MemoryStorage()) {
  const state = { now: START, visible: true, online: true };
  let networkChanged: () => void = () => {};
  const env = {
    isOnline: () => state.online,
    watchNetwork: (cb: () => void) => {
      networkChanged = cb;
      return () => {};
    },
    isPageVisible: () => state.visible,
    viewport: () => ({ width: 1199.6, height: 800 }),
    userAgent: () => 'test-agent',
    hardwareThreads: () => 8,
    memoryGiB: () => 16,
    openUrl: vi.fn(),
    pickFolder: vi.fn((): string | null => null),
    navigate: vi.fn(),
    notify: vi.fn(),
    reload: vi.fn(),
  };
  const console = { debug: vi.fn(), info: vi.fn(), warn: vi.fn(), error: vi.fn() };
  const sim = createSimulator({ storage, environment: env, now: () => state.now, console });
  live.push(sim);
  const platform = createPlatform('web', sim);
  const events: [string, JsonValue][] = [];
  const record = (name: string) => sim.listen('platform://' + name, (p) => events.push([name, p]));
  return { storage, state, env, console, sim, platform, events, record, networkChanged: () => networkChanged() };
}

const live: Simulator[] = [];
afterEach(() => {
  for (const s of live.splice(0)) s.dispose();
  vi.useRealTimers();
});

async function rejectionOf(p: Promise<unknown>): Promise<PlatformError> {
  return p.then(
    (v) => {
      throw new Error('expected a rejection, got ' + JSON.stringify(v));
    },
    (e: unknown) => e as PlatformError,
  );
}

const stored = (storage: MemoryStorage) => JSON.parse(storage.getItem(SIM_STORAGE_KEY) ?? 'null');

describe('simulated bridge', () => {
  it('rejects unknown and misspelt command names like the shell', async () => {
    const { sim } = setup();
    for (const name of ['platform_open_External', 'platform_open_external ', 'platform_prereq_check']) {
      await expect(sim.invoke(name, {})).rejects.toBe(`Command ${name} not found`);
    }
  });

  it.each<[string, Record<string, unknown>, string]>([
    [
      'platform_open_external',
      {},
      'invalid args `url` for command `platform_open_external`: command platform_open_external missing required key url',
    ],
    [
      'platform_set_tray_state',
      { unread: 1, updates: 0, online: true, paused: false },
      'invalid args `appState` for command `platform_set_tray_state`: command platform_set_tray_state missing required key appState',
    ],
    [
      'platform_storage_set',
      { value: 'v' },
      'invalid args `key` for command `platform_storage_set`: command platform_storage_set missing required key key',
    ],
    ['platform_storage_get', { key: 5 }, 'invalid args `key` for command `platform_storage_get`: expected text, found number'],
    ['platform_storage_get', { key: null }, 'invalid args `key` for command `platform_storage_get`: expected text, found null'],
    [
      'platform_collect_log',
      { hours: -1 },
      'invalid args `hours` for command `platform_collect_log`: expected an unsigned 32-bit integer, found -1',
    ],
    [
      'platform_show_os_notification',
      { notification: { id: 'n', kind: 'urgent', title: 't' } },
      'invalid args `notification` for command `platform_show_os_notification`: missing field "body" in struct OsNotification',
    ],
    [
      'platform_launch_app',
      { appId: 'a', options: { args: ['x', 1] } },
      'invalid args `options` for command `platform_launch_app`: struct LaunchOptions field "args": item 1: expected text, found number',
    ],
  ])('%s with %j is refused with the argument error', async (command, args, text) => {
    const { sim } = setup();
    await expect(sim.invoke(command, args)).rejects.toBe(text);
  });

  it('serves the described commands of the method table with their required keys, and no others', async () => {
    const { sim } = setup();
    for (const command of COMMANDS) {
      const required = command.args.find((a) => !a.optional);
      if (!COMMAND_TO_METHOD.has(command.name)) {
        await expect(sim.invoke(command.name, {})).rejects.toBe(`Command ${command.name} not found`);
      } else if (required) {
        await expect(sim.invoke(command.name, {})).rejects.toBe(
          `invalid args \`${required.key}\` for command \`${command.name}\`: ` +
            `command ${command.name} missing required key ${required.key}`,
        );
      }
    }
  });

  it('reads an optional argument sent as null like one left out, and ignores unknown keys', async () => {
    const { sim, env } = setup();
    await expect(sim.invoke('platform_show_window', { name: 'main', route: null, state: 1 })).resolves.toBeNull();
    await expect(sim.invoke('platform_show_window', { name: 'main' })).resolves.toBeNull();
    expect(env.navigate).not.toHaveBeenCalled();
    await expect(sim.invoke('platform_report_draft_save', { draft: null })).resolves.toBeNull();
  });
});

describe('simulated rejection texts', () => {
  const long = (n: number) => 'k'.repeat(n);
  const cases: [string, (p: Platform) => Promise<unknown>, string][] = [
    ['always-on setting', (p) => p.settingsSet('general.autostart', false), 'E-SYS-002: setting general.autostart is always on and cannot be changed'],
    ['empty settings key', (p) => p.settingsSet('', 1), 'E-SYS-002: invalid settings key'],
    ['129-byte settings key', (p) => p.settingsSet(long(129), 1), 'E-SYS-002: invalid settings key'],
    ['storage key with ..', (p) => p.storageGet('../x'), 'E-SYS-002: invalid storage key "../x"'],
    ['storage key "."', (p) => p.storageSet('.', 'v'), 'E-SYS-002: invalid storage key "."'],
    ['storage key with controls', (p) => p.storageRemove('a\tb\u0001'), 'E-SYS-002: invalid storage key "a\\tb\\u{1}"'],
    ['credential prefix only', (p) => p.credentialGet('orvane/'), 'E-SYS-002: invalid credential name'],
    ['credential of 65 characters', (p) => p.credentialSet(long(65), 's'), 'E-SYS-002: invalid credential name'],
    ['credential with a blank', (p) => p.credentialDelete('a b'), 'E-SYS-002: invalid credential name'],
    [
      'secret over the limit',
      (p) => p.credentialSet('refresh', 'x'.repeat(1281)),
      "E-SYS-003: credential write: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars",
    ],
    ['unknown window', (p) => p.getWindowState('Main' as 'main'), 'E-SYS-002: unknown window "Main"'],
    ['window with a quote', (p) => p.hideWindow('a"b' as 'main'), 'E-SYS-002: unknown window "a\\"b"'],
    ['http link', (p) => p.openExternal('http://example.com/'), 'E-SYS-002: only https links can be opened'],
    ['unknown web target', (p) => p.openWeb('Orvane'), 'E-SYS-002: unknown web target "Orvane"'],
    ['foreign web host', (p) => p.openWeb('https://elsewhere.test/x'), 'E-SYS-002: openWeb only opens halvix.example and orvane.example'],
    ['bad stop reason', (p) => p.launcherStop('later' as 'user'), 'E-SYS-002: reason must be user, update or logoff'],
    ['empty pause time', (p) => p.setNotificationPause(''), 'E-SYS-002: until must be an ISO 8601 time'],
    ['bad report id', (p) => p.reportOutboxRemove('nope'), 'E-SYS-002: invalid report id'],
    ['bad target id', (p) => p.startJob('../x', 'install'), 'E-SYS-002: invalid target id "../x"'],
    ['bad job kind', (p) => p.startJob('app1', 'Install' as 'install'), 'E-SYS-002: invalid job kind "Install"'],
    ['uninstall of a missing app', (p) => p.startJob('app1', 'uninstall'), 'E-INST-002: app1 is not installed'],
    ['close of a missing app', (p) => p.requestCloseApp('app1'), 'E-INST-002: app1 is not installed'],
    ['unknown job', (p) => p.pauseJob('job_1_1'), 'E-SYS-002: unknown job'],
    ['launcher update without a check', (p) => p.applyLauncherUpdate(), 'E-TRAY-002: no launcher update is available; check first'],
    ['late app-request answer', (p) => p.respondAppRequest('a-1', { ok: true }), 'E-GATE-010: the app request is no longer waiting (3 s timeout)'],
    ['log window before 1601', (p) => p.collectLog(undefined, 4_294_967_295), 'E-SYS-003: a log window of 4294967295 hours reaches before 1601'],
  ];

  it.each(cases)('%s', async (_name, call, text) => {
    const { platform, storage } = setup();
    const err = await rejectionOf(call(platform));
    expect(err).toBeInstanceOf(PlatformError);
    expect(err.message).toBe(text);
    expect(err.code).toBe(text.slice(0, text.indexOf(':')));
    expect(storage.getItem(SIM_STORAGE_KEY)).toBeNull();
  });

  it.each([
    ['a bare host', 'example.com', /^E-SYS-002: bad URL: /],
    ['an empty report', '', /^E-SYS-002: report is not JSON: /],
    ['a report with a trailing comma', '{"a":1},', /^E-SYS-002: report is not JSON: /],
  ])('parser failures name the parser error: %s', async (what, input, pattern) => {
    const { platform } = setup();
    const call = what === 'a bare host' ? platform.openExternal(input) : platform.reportEnqueue(input);
    expect((await rejectionOf(call)).message).toMatch(pattern);
  });

  it('accepts the limits themselves', async () => {
    const { platform } = setup();
    await platform.settingsSet(long(128), 1);
    await platform.storageSet(long(128), 'v');
    await platform.credentialSet('a/' + long(62), 'x'.repeat(1280));
    await expect(platform.credentialGet('orvane/a/' + long(62))).resolves.toBe('x'.repeat(1280));
    await expect(platform.reportEnqueue(' 42 ')).resolves.toMatchObject({ json: ' 42 ' });
  });
});

describe('simulator storage', () => {
  it('answers the 22 defaults and stores only the keys that were set', async () => {
    const { platform, storage } = setup();
    const settings = await platform.settingsGet();
    expect(settings).toEqual(DEFAULT_SETTINGS);
    expect(Object.keys(settings)).toHaveLength(22);
    await platform.settingsSet('general.language', 'en');
    await platform.settingsSet('custom.key', null);
    expect(stored(storage).settings).toEqual({ 'general.language': 'en', 'custom.key': null });
    await expect(platform.settingsGet()).resolves.toMatchObject({ 'general.language': 'en', 'custom.key': null });
  });

  it('keeps its data for the next page and shares it between pages', async () => {
    const storage = new MemoryStorage();
    const first = setup(storage).platform;
    const second = setup(storage).platform;
    await first.storageSet('pins', '["a"]');
    await expect(second.storageGet('pins')).resolves.toBe('["a"]');
    await second.storageRemove('pins');
    await second.storageRemove('pins');
    await expect(first.storageGet('pins')).resolves.toBeNull();
  });

  it('treats keys that name object members as plain keys', async () => {
    const { platform } = setup();
    await expect(platform.storageGet('toString')).resolves.toBeNull();
    await platform.storageSet('__proto__', 'p');
    await platform.settingsSet('__proto__', { x: 1 });
    await expect(platform.storageGet('__proto__')).resolves.toBe('p');
    await expect(platform.settingsGet()).resolves.toHaveProperty(['__proto__'], { x: 1 });
  });

  it('sets unreadable data aside instead of overwriting it', async () => {
    const storage = new MemoryStorage();
    storage.setItem(SIM_STORAGE_KEY, '{not json');
    storage.setItem(SIM_UNREADABLE_KEY, 'older');
    const { platform, console } = setup(storage);
    await expect(platform.settingsGet()).resolves.toEqual(DEFAULT_SETTINGS);
    expect(console.warn).toHaveBeenCalledTimes(1);
    await platform.storageSet('k', 'v');
    expect(storage.getItem(SIM_UNREADABLE_KEY)).toBe('older');
    expect(storage.getItem(SIM_UNREADABLE_KEY + '.2')).toBe('{not json');
    expect(stored(storage).store).toEqual({ k: 'v' });
  });

  it('keeps well-formed parts of data that is partly malformed', async () => {
    const storage = new MemoryStorage();
    storage.setItem(SIM_STORAGE_KEY, JSON.stringify({ settings: [1], store: { a: 'x', b: 2 }, installed: [{ id: 'app1', version: '1.0.0' }, 'junk'] }));
    const { platform } = setup(storage);
    await expect(platform.settingsGet()).resolves.toEqual(DEFAULT_SETTINGS);
    await expect(platform.storageGet('a')).resolves.toBeNull();
    await expect(platform.listInstalledApps()).resolves.toEqual([{ id: 'app1', version: '1.0.0' }]);
  });

  it('fails a write that storage refuses and keeps what was there', async () => {
    const { platform, storage } = setup();
    await platform.storageSet('k', 'old');
    await platform.settingsSet('crash.mode', 'ask');
    storage.failWrites = true;
    expect((await rejectionOf(platform.storageSet('k', 'new'))).message).toBe(
      'E-SYS-001: write orvane.webplatform.v1: quota exceeded',
    );
    expect((await rejectionOf(platform.settingsSet('crash.mode', 'never'))).message).toBe(
      'E-SET-010: write orvane.webplatform.v1: quota exceeded',
    );
    expect((await rejectionOf(platform.reportEnqueue('{}'))).code).toBe('E-REPORT-040');
    await expect(platform.storageGet('k')).resolves.toBe('old');
    await expect(platform.settingsGet()).resolves.toMatchObject({ 'crash.mode': 'ask' });
  });

  it('keeps secrets in memory only', async () => {
    const storage = new MemoryStorage();
    const { platform } = setup(storage);
    await platform.credentialSet('orvane/refresh', 's3cret-token');
    await expect(platform.credentialGet('refresh')).resolves.toBe('s3cret-token');
    expect([...storage.items.values()].join()).not.toContain('s3cret');
    await expect(setup(storage).platform.credentialGet('refresh')).resolves.toBeNull();
    await platform.credentialDelete('refresh');
    await platform.credentialDelete('refresh');
    await expect(platform.credentialGet('refresh')).resolves.toBeNull();
  });

  it('queues, lists and removes reports by any form of their id', async () => {
    const { platform, state } = setup();
    const first = await platform.reportEnqueue('{"kind":"bug"}');
    state.now += 1000;
    const second = await platform.reportEnqueue('"text"');
    expect(first).toMatchObject({ json: '{"kind":"bug"}', createdAt: '2026-12-15T01:00:00Z' });
    expect(first.localId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    await expect(platform.reportOutboxList()).resolves.toEqual([first, second]);
    await platform.reportOutboxRemove('{' + first.localId.toUpperCase() + '}');
    await platform.reportOutboxRemove(second.localId.replace(/-/g, ''));
    await platform.reportOutboxRemove(second.localId);
    await expect(platform.reportOutboxList()).resolves.toEqual([]);
  });

  it('saves, loads and clears the report draft', async () => {
    const { platform } = setup();
    await expect(platform.reportDraftLoad()).resolves.toBeNull();
    await platform.reportDraftSave({ b: 1, a: [true] });
    await expect(platform.reportDraftLoad()).resolves.toEqual({ b: 1, a: [true] });
    await platform.reportDraftClear();
    await platform.reportDraftClear();
    await expect(platform.reportDraftLoad()).resolves.toBeNull();
  });

  it('hands out a pending deep link once', async () => {
    const storage = new MemoryStorage();
    storage.setItem(SIM_STORAGE_KEY, JSON.stringify({ pendingDeepLink: 'orvane://launch/app1' }));
    const { platform } = setup(storage);
    await expect(platform.getPendingDeepLink()).resolves.toBe('orvane://launch/app1');
    await expect(platform.getPendingDeepLink()).resolves.toBeNull();
  });

  it('keeps one device id', async () => {
    const storage = new MemoryStorage();
    const a = await setup(storage).platform.getDeviceInfo();
    const b = await setup(storage).platform.getDeviceInfo();
    expect(a.deviceId).toMatch(/^dev_[0-9a-f]{26}$/);
    expect(b.deviceId).toBe(a.deviceId);
    expect(a.launcherVersion).toBe('0.1.9');
  });
});

describe('simulated notification pause', () => {
  it('returns an active pause as stored and clears it once it has passed', async () => {
    const { platform, state, storage } = setup();
    await platform.setNotificationPause('2026-12-15T01:01:00.250+00:00');
    await expect(platform.getNotificationPause()).resolves.toBe('2026-12-15T01:01:00.250+00:00');
    state.now += 120_000;
    await expect(platform.getNotificationPause()).resolves.toBeNull();
    expect(stored(storage).settings['notify.pause_until']).toBeNull();
  });

  it('stores null to resume, and leaves an unparsable stored value alone', async () => {
    const { platform, storage } = setup();
    await platform.setNotificationPause(null);
    expect(stored(storage).settings['notify.pause_until']).toBeNull();
    await platform.settingsSet('notify.pause_until', 'soon');
    await expect(platform.getNotificationPause()).resolves.toBeNull();
    expect(stored(storage).settings['notify.pause_until']).toBe('soon');
  });
});

describe('simulated OS notifications', () => {
  const note = (kind: string, extra: object = {}) => ({ id: 'n-' + kind, kind, title: 't', body: 'b', ...extra });

  it('shows update notices only while the page is out of view, within the rate limits', async () => {
    const { platform, state, env } = setup();
    await expect(platform.showOsNotification(note('update'))).resolves.toBe(false);
    state.visible = false;
    await expect(platform.showOsNotification(note('update'))).resolves.toBe(true);
    state.now += 5 * 60_000;
    await expect(platform.showOsNotification(note('update'))).resolves.toBe(false);
    await expect(platform.showOsNotification(note('new-app'))).resolves.toBe(true);
    state.now += 11 * 60_000;
    await expect(platform.showOsNotification(note('update'))).resolves.toBe(true);
    state.now += 11 * 60_000;
    await expect(platform.showOsNotification(note('new-app'))).resolves.toBe(false);
    await expect(platform.showOsNotification(note('urgent'))).resolves.toBe(true);
    await expect(platform.showOsNotification(note('other'))).resolves.toBe(false);
    expect(env.notify).toHaveBeenCalledTimes(4);
  });

  it('lets only important notices through a pause and only urgent ones when switched off', async () => {
    const { platform, state } = setup();
    state.visible = false;
    await platform.setNotificationPause('2027-01-01T00:00:00Z');
    await expect(platform.showOsNotification(note('update'))).resolves.toBe(false);
    await expect(platform.showOsNotification(note('update', { important: true }))).resolves.toBe(true);
    await platform.settingsSet('notify.windows', false);
    await expect(platform.showOsNotification(note('new-app', { important: true }))).resolves.toBe(false);
    await expect(platform.showOsNotification(note('urgent'))).resolves.toBe(true);
  });

  it('a click shows the page at the target route and reports the click', async () => {
    const { platform, env, events, record } = setup();
    await record('notification-clicked');
    await platform.showOsNotification(note('urgent', { target: '/settings' }));
    const onClick = env.notify.mock.calls[0]![2] as () => void;
    onClick();
    expect(env.navigate).toHaveBeenCalledWith('/settings');
    expect(events).toEqual([['notification-clicked', { id: 'n-urgent', target: '/settings' }]]);
  });

  it('answers false when the notification cannot be shown', async () => {
    const { platform, env, console } = setup();
    env.notify.mockImplementation(() => {
      throw new Error('denied');
    });
    await expect(platform.showOsNotification(note('urgent'))).resolves.toBe(false);
    expect(console.warn).toHaveBeenCalledWith('toast failed: denied');
  });
});

describe('simulated windows, links and hotkey', () => {
  it('shows the palette at its route and reports window states', async () => {
    const { platform, env, events, record } = setup();
    await record('window-state');
    await platform.showWindow('palette');
    await platform.showWindow('main', 'settings');
    await platform.hideWindow('palette');
    expect(env.navigate.mock.calls).toEqual([['/palette'], ['/settings']]);
    expect(events.map(([, p]) => p)).toEqual([
      { window: 'main', visible: true, focused: true, width: 1200, height: 800 },
      { window: 'main', visible: true, focused: true, width: 1200, height: 800 },
      { window: 'palette', visible: false, focused: false, width: 1200, height: 800 },
    ]);
    await expect(platform.getWindowState('quick-panel')).resolves.toEqual({
      window: 'quick-panel', visible: false, focused: false, width: 0, height: 0,
    });
  });

  it('opens https links normalised and product-site pages by key', async () => {
    const { platform, env } = setup();
    await platform.openExternal('HTTPS://Example.COM');
    await platform.openWeb('halvix', 'docs?x=1');
    await platform.openWeb('https://orvane.example/a/b?q=1#frag');
    expect(env.openUrl.mock.calls).toEqual([
      ['https://example.com/'],
      ['https://halvix.example/docs?x=1'],
      ['https://orvane.example/a/b?q=1'],
    ]);
  });

  it.each([
    ['ctrl + alt + space', { registered: true, conflict: false }],
    ['Shift+F24', { registered: true, conflict: false }],
    ['Ctrl+Alt', { registered: false, conflict: false }],
    ['Ctrl+Hyper+K', { registered: false, conflict: false }],
    ['Ctrl+A+B', { registered: false, conflict: false }],
  ])('registers the hotkey %j', async (combo, result) => {
    const { platform } = setup();
    await expect(platform.registerHotkey(combo)).resolves.toEqual(result);
    const expected = result.registered ? combo : 'Ctrl+Alt+Space';
    await expect(platform.settingsGet()).resolves.toMatchObject({ 'quick.hotkey': expected });
  });

  it('reports the browser going offline', async () => {
    const t = setup();
    await t.record('network-changed');
    t.state.online = false;
    t.networkChanged();
    expect(t.events).toEqual([['network-changed', { online: false, metered: false }]]);
    await expect(t.platform.getNetworkState()).resolves.toEqual({ online: false, metered: false });
  });
});

describe('simulated jobs', () => {
  async function runUntilIdle(ticks = 40) {
    for (let i = 0; i < ticks; i += 1) await vi.advanceTimersByTimeAsync(JOB_TICK_MS);
    await flush();
  }

  it('plays an install forward to an installed application', async () => {
    vi.useFakeTimers();
    const t = setup();
    await t.record('job-progress');
    await t.record('installed-apps-changed');
    const job = await t.platform.startJob('app1', 'install', { version: '2.0.0' });
    expect(job).toMatchObject({ targetId: 'app1', kind: 'install', state: 'queued', version: '2.0.0', bytesDone: 0 });
    expect(job.jobId).toMatch(/^job_\d+_1$/);
    await runUntilIdle();
    const states = t.events.filter(([n]) => n === 'job-progress').map(([, p]) => (p as unknown as JobSnapshot).state);
    expect(states[0]).toBe('queued');
    expect(states).toContain('downloading');
    expect(states.slice(-4)).toEqual(['verifying', 'installing', 'finalizing', 'installed']);
    const installed = await t.platform.listInstalledApps();
    expect(installed).toMatchObject([{ id: 'app1', version: '2.0.0', channel: 'stable', running: false }]);
    expect(t.events.at(-1)).toEqual(['installed-apps-changed', installed as unknown as JsonValue]);
    await expect(t.platform.launchApp('app1', { args: ['--x'] })).resolves.toEqual({ ok: true });
    expect((await rejectionOf(t.platform.retryJob(job.jobId))).message).toBe(
      'E-UPD-051: job is not in a state that allows this (installed)',
    );
  });

  it('holds a paused job and finishes it after resuming; a cancelled one can be retried', async () => {
    vi.useFakeTimers();
    const t = setup();
    const job = await t.platform.startJob('app2', 'install');
    await vi.advanceTimersByTimeAsync(JOB_TICK_MS * 2);
    await t.platform.pauseJob(job.jobId);
    const paused = (await t.platform.listJobs())[0]!;
    expect(paused).toMatchObject({ state: 'paused', pauseCause: 'user' });
    await runUntilIdle(5);
    expect((await t.platform.listJobs())[0]!.bytesDone).toBe(paused.bytesDone);
    await t.platform.resumeJob(job.jobId);
    await t.platform.cancelJob(job.jobId);
    expect((await t.platform.listJobs())[0]!.state).toBe('cancelled');
    await t.platform.retryJob(job.jobId);
    await runUntilIdle();
    expect((await t.platform.listJobs())[0]!.state).toBe('installed');
  });

  it('uninstalls and refuses to launch what is not installed', async () => {
    vi.useFakeTimers();
    const storage = new MemoryStorage();
    storage.setItem(SIM_STORAGE_KEY, JSON.stringify({ installed: [{ id: 'app3', name: 'App 3', version: '1.0.0' }] }));
    const t = setup(storage);
    await expect(t.platform.startJob('app3', 'update')).rejects.toMatchObject({
      message: 'E-UPD-050: app3 1.0.0 is already the newest',
    });
    await t.platform.startJob('app3', 'uninstall');
    await runUntilIdle();
    await expect(t.platform.listInstalledApps()).resolves.toEqual([]);
    await expect(t.platform.launchApp('app3')).resolves.toEqual({ ok: false, errorCode: 'E-MAIN-001' });
  });

  it('pauses or fails jobs that a previous page left running', async () => {
    const storage = new MemoryStorage();
    const job = (jobId: string, state: string) => ({ jobId, targetId: 'a', kind: 'install', state, bytesDone: 1, bytesTotal: 2, startedAt: 's', updatedAt: 's' });
    storage.setItem(SIM_STORAGE_KEY, JSON.stringify({ jobs: [job('j1', 'downloading'), job('j2', 'installing'), job('j3', 'installed')] }));
    const jobs = await setup(storage).platform.listJobs();
    expect(jobs.map((j) => [j.state, j.pauseCause, j.errorCode])).toEqual([
      ['paused', 'launcherClosed', undefined],
      ['failed', undefined, 'E-UPD-030'],
      ['installed', undefined, undefined],
    ]);
  });
});
