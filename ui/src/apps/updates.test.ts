import { describe, expect, it } from 'vitest';
import { ApiError } from '../api/errors';
import { PlatformError, type AvailableUpdate, type InstalledApp } from '../platform';
import { addHistory, buildRow, checkErrorKey, shouldCheck } from './updates';

const update = (targetId: string, extra: Partial<AvailableUpdate> = {}): AvailableUpdate => ({
  targetId,
  installedVersion: '1.0.0',
  latestVersion: '1.1.0',
  channel: 'stable',
  sizeBytes: 100,
  securityFix: false,
  requiresClose: true,
  ...extra,
});
const app = (id: string, extra: Partial<InstalledApp> = {}): InstalledApp => ({
  id,
  name: id.toUpperCase(),
  version: '1.0.0',
  channel: 'stable',
  installPath: '/x',
  exePath: '/x/y',
  installedSizeBytes: 1,
  installedAt: '2026-10-20T08:00:00Z',
  running: true,
  requiresClose: true,
  ...extra,
});

describe('update rows', () => {
  it('takes the chosen release: its version, installer size and close requirement', () => {
    const row = buildRow(update('notes'), [{ version: '1.2.0', channel: 'stable', requiresClose: false, installer: { size: 5000, installedSize: 9000 } }], [app('notes')], 'stable')!;
    expect(row.update).toMatchObject({ latestVersion: '1.2.0', sizeBytes: 5000, requiresClose: false });
    expect(row).toMatchObject({ name: 'NOTES', kind: 'app', running: true, hostId: null });
  });

  it('gives no row when no release is newer, and plugins keep to stable releases', () => {
    expect(buildRow(update('notes'), [{ version: '1.0.0' }, { version: '2.0.0', revoked: true }], [app('notes')], 'stable')).toBeNull();
    const plugin = buildRow(update('p'), [{ version: '1.5.0', channel: 'beta' }, { version: '1.1.0' }], [app('p', { hostAppId: 'notes' })], 'beta')!;
    expect(plugin).toMatchObject({ kind: 'plugin', hostId: 'notes' });
    expect(plugin.update.latestVersion).toBe('1.1.0');
  });

  it.each([
    [new PlatformError('E-UPD-002: bad signature'), 'upd.err.002'],
    [new PlatformError('E-UPD-003: x: HTTP 503'), 'upd.err.003'],
    [new PlatformError('E-SYS-001: read'), 'upd.err.001'],
    [new ApiError('SERVER_ERROR', 502, 'bad gateway'), 'upd.err.003'],
    [new ApiError('BAD_SIGNATURE', 422, 'no'), 'upd.err.002'],
    [new ApiError('NETWORK', 0, 'down'), 'upd.err.001'],
  ])('a failed check %s shows %s', (err, key) => {
    expect(checkErrorKey(err)).toBe(key);
  });

  it.each([
    [true, null, 3, true],
    [true, 1_000_000 - 29 * 60_000, 3, false],
    [true, 1_000_000 - 31 * 60_000, 3, true],
    [true, 1_000_000, null, true],
    [false, null, null, false],
  ])('online %s, last check %s, %s rows kept: check %s', (online, last, rows, want) => {
    expect(shouldCheck(online, last, rows, 1_000_000)).toBe(want);
  });

  it('keeps the newest 50 finished updates', () => {
    let h: ReturnType<typeof addHistory> = [];
    for (let i = 0; i < 55; i++) h = addHistory(h, { id: 'a' + i, kind: 'app', from: '1', to: '2', at: i });
    expect(h).toHaveLength(50);
    expect(h[0]!.id).toBe('a54');
  });
});
