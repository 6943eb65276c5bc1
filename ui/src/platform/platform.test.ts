import { describe, expect, it, vi } from 'vitest';
import { createPlatform } from './platform';
import { PlatformError, rejectionCode } from './errors';
import { METHODS, commandName } from './methods';
import { deferredListenTransport, flush, recordingTransport } from '../test/fakes';
import COMMANDS from './commands.json';

// The bridge's commands that the interface does not call (the prerequisite pages are not built).
const NOT_IN_TABLE = ['platform_prereq_cancel', 'platform_prereq_check', 'platform_prereq_install'];

describe('method table', () => {
  it('derives exactly the bridge command names, with the bridge argument keys and optional flags', () => {
    const derived = Object.entries(METHODS).map(([method, spec]) => ({
      name: commandName(method),
      args: spec.args.map((a) => ({ key: a.name, optional: a.optional })),
    }));
    const byName = (a: { name: string }, b: { name: string }) => (a.name < b.name ? -1 : 1);
    const described = COMMANDS.filter((c) => !NOT_IN_TABLE.includes(c.name));
    expect(described).toHaveLength(COMMANDS.length - NOT_IN_TABLE.length);
    expect(derived.sort(byName)).toEqual([...described].sort(byName));
  });

  it('marks the eight methods that no page calls', () => {
    const notCalled = Object.entries(METHODS)
      .filter(([, spec]) => !spec.called)
      .map(([m]) => m)
      .sort();
    expect(notCalled).toEqual([
      'ensureAutostart',
      'getAutostartStatus',
      'getSingleInstanceInfo',
      'getWindowState',
      'launcherStop',
      'openWeb',
      'respondAppRequest',
      'restartLauncher',
    ]);
  });
});

describe('argument packing', () => {
  const cases: [string, (p: ReturnType<typeof createPlatform>) => Promise<unknown>, string, Record<string, unknown>][] = [
    ['optional argument left out', (p) => p.getDiskFree(), 'platform_get_disk_free', {}],
    ['optional argument given', (p) => p.getDiskFree('/opt'), 'platform_get_disk_free', { path: '/opt' }],
    ['explicit null is sent', (p) => p.setNotificationPause(null), 'platform_set_notification_pause', { until: null }],
    ['leading optional skipped', (p) => p.collectLog(undefined, 24), 'platform_collect_log', { hours: 24 }],
    ['leading optional null kept', (p) => p.collectLog(null, 0), 'platform_collect_log', { appId: null, hours: 0 }],
    ['route left out', (p) => p.showWindow('main'), 'platform_show_window', { name: 'main' }],
    [
      'undefined inside a record is dropped',
      (p) => p.startJob('app1', 'update', { version: undefined, channel: 'beta', installDir: null }),
      'platform_start_job',
      { targetId: 'app1', kind: 'update', options: { channel: 'beta', installDir: null } },
    ],
    ['any value keeps its shape', (p) => p.settingsSet('a.b', [1, null]), 'platform_settings_set', { key: 'a.b', value: [1, null] }],
    ['no arguments', (p) => p.settingsGet(), 'platform_settings_get', {}],
  ];

  it.each(cases)('%s', async (_name, call, command, args) => {
    const { transport, calls } = recordingTransport();
    await call(createPlatform('native', transport));
    expect(calls).toHaveLength(1);
    expect(calls[0]!.command).toBe(command);
    expect(calls[0]!.args).toStrictEqual(args);
    expect(Object.values(calls[0]!.args)).not.toContain(undefined);
  });

  it('refuses names outside the table and surplus arguments before sending anything', () => {
    const { transport, calls } = recordingTransport();
    const p = createPlatform('native', transport);
    expect(() => p.call('prereqCheck')).toThrow(TypeError);
    expect(() => p.call('storageGet', 'a', 'b')).toThrow(/storageGet takes 1 argument/);
    expect(calls).toHaveLength(0);
  });

  it('returns the command result as it came', async () => {
    const { transport } = recordingTransport(() => ({ online: true, metered: false }));
    await expect(createPlatform('native', transport).getNetworkState()).resolves.toEqual({ online: true, metered: false });
  });
});

describe('rejections', () => {
  it.each([
    ['E-UPD-010: not enough space on /: need 1.5 GB more', 'E-UPD-010'],
    ['E-REPORT-040: create /x: No space left', 'E-REPORT-040'],
    ['E-SYS-002', 'E-SYS-002'],
    ['Command platform_x not found', 'E-SYS-000'],
    ['invalid args `url` for command `platform_open_external`: missing', 'E-SYS-000'],
    [' E-UPD-010: leading blank', 'E-SYS-000'],
    ['e-upd-010: lower case', 'E-SYS-000'],
    ['E-UPD-01: two digits', 'E-SYS-000'],
    ['E-UPD-0100: four digits', 'E-SYS-000'],
    ['E-Upd-010: mixed case area', 'E-SYS-000'],
    ['', 'E-SYS-000'],
  ])('%j has code %s', (text, code) => {
    expect(rejectionCode(text)).toBe(code);
  });

  it.each<[string, unknown, string, string]>([
    ['a rejection text', 'E-UPD-010: not enough space', 'E-UPD-010: not enough space', 'E-UPD-010'],
    ['a JSON object', { code: 'E-X-001' }, '{"code":"E-X-001"}', 'E-SYS-000'],
    ['a number', 42, '42', 'E-SYS-000'],
    ['null', null, 'null', 'E-SYS-000'],
    ['a transport Error', new Error('E-SYS-003: page closed'), 'E-SYS-003: page closed', 'E-SYS-003'],
  ])('a command rejected with %s becomes a PlatformError', async (_what, reason, message, code) => {
    const { transport } = recordingTransport(() => {
      throw reason;
    });
    const err = await createPlatform('native', transport).storageGet('k').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(PlatformError);
    expect(err).toMatchObject({ name: 'PlatformError', message, code });
  });

  it('wraps a transport that throws instead of rejecting', async () => {
    const p = createPlatform('native', {
      invoke: () => {
        throw 'E-SYS-001: write: broken pipe';
      },
      listen: () => Promise.resolve(() => {}),
    });
    await expect(p.listJobs()).rejects.toMatchObject({ code: 'E-SYS-001' });
  });
});

describe('event subscription', () => {
  it('listens to the prefixed name and passes the payload', async () => {
    const t = deferredListenTransport();
    const p = createPlatform('native', t.transport);
    const seen: unknown[] = [];
    p.on('network-changed', (s) => seen.push(s));
    t.register();
    await flush();
    t.emit('platform://network-changed', { online: false, metered: false });
    t.emit('network-changed', { online: true, metered: false });
    expect(seen).toEqual([{ online: false, metered: false }]);
  });

  it('stops delivering after unsubscribe and removes the listener once', async () => {
    const t = deferredListenTransport();
    const p = createPlatform('native', t.transport);
    const handler = vi.fn();
    const off = p.on('job-progress', handler);
    t.register();
    await flush();
    off();
    off();
    t.emit('platform://job-progress', { jobId: 'j' });
    expect(handler).not.toHaveBeenCalled();
    expect(t.unlistenCalls).toBe(1);
    expect(t.listenerCount('platform://job-progress')).toBe(0);
  });

  it('removes a listener unsubscribed before its registration completed', async () => {
    const t = deferredListenTransport();
    const p = createPlatform('native', t.transport);
    const handler = vi.fn();
    const off = p.on('deep-link', handler);
    off();
    t.register();
    await flush();
    t.emit('platform://deep-link', { url: 'orvane://auth' });
    expect(handler).not.toHaveBeenCalled();
    expect(t.unlistenCalls).toBe(1);
    expect(t.listenerCount('platform://deep-link')).toBe(0);
  });

  it('logs a failed registration with the event name', async () => {
    const t = deferredListenTransport();
    const console = { error: vi.fn() };
    const p = createPlatform('native', t.transport, { console });
    const off = p.on('tray-action', () => {});
    t.refuse(new Error('no bridge'));
    await flush();
    expect(console.error).toHaveBeenCalledWith('[platform] listen', 'tray-action', expect.any(Error));
    expect(() => off()).not.toThrow();
  });

  it('logs a registration that throws at once', () => {
    const console = { error: vi.fn() };
    const p = createPlatform(
      'native',
      {
        invoke: () => Promise.resolve(null),
        listen: () => {
          throw new Error('boom');
        },
      },
      { console },
    );
    const off = p.on('window-focus', () => {});
    expect(console.error).toHaveBeenCalledWith('[platform] listen', 'window-focus', expect.any(Error));
    off();
  });
});
