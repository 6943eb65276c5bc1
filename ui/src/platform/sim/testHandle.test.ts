import { afterEach, describe, expect, it } from 'vitest';
import { createPlatform } from '../platform';
import { PlatformError } from '../errors';
import { choosePlatform, SIM_HANDLE_GLOBAL, SIM_TEST_KEY } from '../select';
import type { JsonValue } from '../types';
import { createSimulator, type Simulator, type SimTestHandle } from './simulator';
import { MemoryStorage } from '../../test/fakes';
import { simEnvironment } from '../../test/page';

const live: Simulator[] = [];
afterEach(() => live.splice(0).forEach((s) => s.dispose()));

function setup() {
  const sim = createSimulator({ storage: new MemoryStorage(), environment: simEnvironment(), manualJobs: true, console: { debug() {}, info() {}, warn() {}, error() {} } });
  live.push(sim);
  const events: [string, JsonValue][] = [];
  for (const name of ['job-progress', 'network-changed', 'window-state', 'tray-action']) {
    void sim.listen('platform://' + name, (p) => events.push([name, p]));
  }
  return { sim, t: sim.test, platform: createPlatform('web', sim), events };
}

describe('simulator test handle', () => {
  it('logs every call with its arguments and answer or rejection text', async () => {
    const { t, platform } = setup();
    await platform.storageSet('k', 'v');
    await expect(platform.storageGet('bad key')).rejects.toBeInstanceOf(PlatformError);
    expect(t.calls().map((c) => [c.command, c.args, c.ok, c.ok ? c.result : c.error])).toEqual([
      ['platform_storage_set', { key: 'k', value: 'v' }, true, null],
      ['platform_storage_get', { key: 'bad key' }, false, 'E-SYS-002: invalid storage key "bad key"'],
    ]);
    expect(t.calls('storageSet')).toHaveLength(1);
    t.clearCalls();
    expect(t.calls()).toEqual([]);
  });

  it('injects failures by command or method name, for a number of calls or until cleared', async () => {
    const { t, platform } = setup();
    t.fail('platform_get_network_state', 'E-SYS-003: probe failed', 2);
    t.fail('getDeviceInfo', 'E-SYS-001: read device.json: gone', null);
    for (let i = 0; i < 2; i += 1) await expect(platform.getNetworkState()).rejects.toMatchObject({ code: 'E-SYS-003', message: 'E-SYS-003: probe failed' });
    await expect(platform.getNetworkState()).resolves.toEqual({ online: true, metered: false });
    for (let i = 0; i < 3; i += 1) await expect(platform.getDeviceInfo()).rejects.toMatchObject({ code: 'E-SYS-001' });
    t.clearFailures();
    await expect(platform.getDeviceInfo()).resolves.toMatchObject({ launcherVersion: '0.1.9' });
    // Arguments are still checked first, as the core decodes before running a body.
    t.fail('storageGet', 'E-SYS-003: never reached');
    await expect(platform.call('storageGet')).rejects.toThrow(/missing required key key/);
    expect(() => t.fail('x', 'y', 0)).toThrow(RangeError);
  });

  it('moves jobs one step at a time through every state, and can fail one', async () => {
    const { t, platform, events } = setup();
    const job = await platform.startJob('notes', 'install', { version: '1.0.0' });
    const other = await platform.startJob('sketch', 'install');
    const states: string[] = [job.state];
    for (let i = 0; i < 20 && states.at(-1) !== 'installed'; i += 1) {
      t.step(job.jobId);
      states.push(t.data().jobs.find((j) => j.jobId === job.jobId)!.state);
    }
    expect([...new Set(states)]).toEqual(['queued', 'downloading', 'verifying', 'installing', 'finalizing', 'installed']);
    expect(t.data().jobs.find((j) => j.jobId === other.jobId)!.state).toBe('queued');
    t.failJob(other.jobId, 'E-UPD-021');
    expect(events.at(-1)).toEqual(['job-progress', expect.objectContaining({ jobId: other.jobId, state: 'failed', errorCode: 'E-UPD-021' })]);
    expect(() => t.failJob(other.jobId, 'E-UPD-021')).toThrow();
    expect((await platform.listInstalledApps()).map((a) => a.id)).toEqual(['notes']);
  });

  it('emits core events, changes the network and the main window, seeds credentials and the pending link', async () => {
    const { t, platform, events } = setup();
    t.emit('tray-action', { action: 'open-settings' });
    t.setOnline(false);
    t.setMainVisible(false);
    expect(events.map((e) => e[0])).toEqual(['tray-action', 'network-changed', 'window-state']);
    expect(await platform.getNetworkState()).toEqual({ online: false, metered: false });
    expect((await platform.getWindowState('main')).visible).toBe(false);
    t.setCredential('orvane/session', 'rt');
    expect(await platform.credentialGet('orvane/session')).toBe('rt');
    t.setPendingDeepLink('orvane://launch/notes');
    expect(await platform.getPendingDeepLink()).toBe('orvane://launch/notes');
    expect(await platform.getPendingDeepLink()).toBeNull();
  });

  it('is put on the page only when the test flag is in local storage', async () => {
    const quiet = { console: { debug() {}, info() {}, warn() {}, error() {} }, environment: simEnvironment() };
    const plain: Record<string, unknown> = { localStorage: new MemoryStorage() };
    await choosePlatform({ global: plain, simulator: quiet });
    expect(plain[SIM_HANDLE_GLOBAL]).toBeUndefined();
    const storage = new MemoryStorage();
    storage.setItem(SIM_TEST_KEY, '{"manualJobs":true}');
    const flagged: Record<string, unknown> = { localStorage: storage };
    await choosePlatform({ global: flagged, simulator: { ...quiet, storage } });
    expect(typeof (flagged[SIM_HANDLE_GLOBAL] as SimTestHandle).step).toBe('function');
    const bridged: Record<string, unknown> = { localStorage: storage, __orvane: { invoke: () => Promise.resolve(null), listen: () => Promise.resolve(() => {}) } };
    expect((await choosePlatform({ global: bridged })).kind).toBe('native');
    expect(bridged[SIM_HANDLE_GLOBAL]).toBeUndefined();
  });
});
