import { describe, expect, it, vi } from 'vitest';
import { choosePlatform } from './select';
import { PlatformError } from './errors';
import { MemoryStorage } from '../test/fakes';

const choose = choosePlatform;

function fakeBridge() {
  const bridge = {
    version: 1,
    seenThis: null as unknown,
    invoke: vi.fn(function (this: unknown) {
      bridge.seenThis = this;
      return Promise.resolve({ 'general.language': 'vi' });
    }),
    listen: vi.fn(() => Promise.resolve(() => {})),
  };
  return bridge;
}

describe('choosing the platform', () => {
  it('uses the shell bridge when the page has one, calling it as a method', async () => {
    const bridge = fakeBridge();
    const storage = new MemoryStorage();
    const p = await choose({ global: { __orvane: bridge }, protocol: 'orvane-ui:', simulator: { storage } });
    expect(p.kind).toBe('native');
    await expect(p.settingsGet()).resolves.toEqual({ 'general.language': 'vi' });
    expect(bridge.invoke).toHaveBeenCalledWith('platform_settings_get', {});
    expect(bridge.seenThis).toBe(bridge);
    p.on('job-progress', () => {});
    expect(bridge.listen).toHaveBeenCalledWith('platform://job-progress', expect.any(Function));
    expect(storage.items.size).toBe(0);
  });

  it('prefers the bridge over the simulator on any origin', async () => {
    const p = await choose({ global: { __orvane: fakeBridge() }, protocol: 'http:' });
    expect(p.kind).toBe('native');
  });

  it.each([
    ['no bridge', {}],
    ['a bridge without invoke', { __orvane: { listen: () => Promise.resolve(() => {}) } }],
    ['a bridge that is not an object', { __orvane: 'x' }],
    ['null', { __orvane: null }],
  ])('falls back to the simulator with %s on a web origin', async (_what, global) => {
    const storage = new MemoryStorage();
    const p = await choose({ global, protocol: 'http:', simulator: { storage } });
    expect(p.kind).toBe('web');
    await p.settingsSet('crash.mode', 'never');
    expect(storage.getItem('orvane.webplatform.v1')).toContain('crash.mode');
  });

  it('never simulates inside the shell: a missing bridge fails every call', async () => {
    const storage = new MemoryStorage();
    const console = { error: vi.fn() };
    const p = await choose({ global: {}, protocol: 'orvane-ui:', simulator: { storage }, platform: { console } });
    expect(p.kind).toBe('native');
    const err = await p.settingsGet().catch((e: unknown) => e);
    expect(err).toBeInstanceOf(PlatformError);
    expect((err as PlatformError).message).toMatch(/desktop bridge is missing/);
    p.on('deep-link', () => {});
    await new Promise((r) => setTimeout(r, 0));
    expect(console.error).toHaveBeenCalledWith('[platform] listen', 'deep-link', expect.any(Error));
    expect(storage.items.size).toBe(0);
  });
});
