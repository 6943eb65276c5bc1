import { describe, expect, it } from 'vitest';
import { GIB, MIB } from '../i18n/format';
import type { InstalledApp, JobSnapshot, JobState } from '../platform';
import { appIdentity, displayName, suiteApps } from './names';
import { isOfficeId, officeOpenMode, officeWebUrl } from './office';
import {
  autoPaused,
  cardState,
  freeDownloadSlots,
  installedRows,
  installedSizeText,
  installedTotalText,
  lastCheckedText,
  mayAutoUpdate,
  recentUpdates,
  recordFailure,
  rowProgressText,
  shortfallGB,
  shortfallText,
  storeErrorOf,
  storeShortfall,
  updateShortfall,
  updateSpaceNeed,
  updErrorKey,
  type AutoContext,
  type FailureRecord,
} from './rules';
import { chooseRelease, compareVersions, type PageRelease } from './versions';

const app = (id: string, name: string, extra: Partial<InstalledApp> = {}): InstalledApp => ({
  id,
  name,
  version: '1.0.0',
  channel: 'stable',
  installPath: '/opt/orvane/' + id,
  exePath: '/opt/orvane/' + id + '/bin',
  installedSizeBytes: 0,
  installedAt: '2026-10-20T08:00:00Z',
  running: false,
  requiresClose: false,
  ...extra,
});

const job = (state: JobState, extra: Partial<JobSnapshot> = {}): JobSnapshot => ({
  jobId: 'job_1_1',
  targetId: 'notes',
  kind: 'update',
  state,
  bytesDone: 0,
  bytesTotal: 0,
  startedAt: '2026-10-20T08:00:00Z',
  updatedAt: '2026-10-20T08:00:00Z',
  ...extra,
});

describe('versions', () => {
  it.each([
    ['1.2', '1.10', -1],
    ['v2.0.0', '2', 0],
    ['1.0.0', '1.0.0-beta', 1],
    ['1.0.0-alpha', '1.0.0-beta', -1],
    ['2.0.1', '2.0', 1],
  ])('%s against %s', (a, b, want) => {
    expect(compareVersions(a, b)).toBe(want);
  });

  const r = (version: string, extra: Partial<PageRelease> = {}): PageRelease => ({ version, channel: 'stable', ...extra });
  it.each([
    ['newest stable newer than installed', [r('1.1.0'), r('1.3.0'), r('1.2.0')], '1.0.0', 'stable', false, '1.3.0'],
    ['revoked and not-newer releases give nothing', [r('2.0.0', { revoked: true }), r('1.0.0'), r('0.9.0')], '1.0.0', 'stable', false, null],
    ['beta sees every channel', [r('1.1.0'), r('1.2.0-beta.1', { channel: 'beta' })], '1.0.0', 'beta', false, '1.2.0-beta.1'],
    ['stable skips beta releases', [r('1.1.0'), r('1.2.0', { channel: 'beta' })], '1.0.0', 'stable', false, '1.1.0'],
    ['plugins take stable even on beta', [r('1.1.0'), r('1.2.0', { channel: 'beta' })], '1.0.0', 'beta', true, '1.1.0'],
    ['a release without a channel counts as stable', [{ version: '1.5.0' }], '1.0.0', 'stable', false, '1.5.0'],
  ] as const)('release choice: %s', (_n, list, installed, channel, plugin, want) => {
    expect(chooseRelease(list, installed, channel, plugin)?.version ?? null).toBe(want);
  });
});

describe('card states', () => {
  const notes = { id: 'notes', kind: 'desktop', status: 'available', latest: '1.10' };
  it.each([
    ['coming soon wins', { ...notes, status: 'coming-soon' }, app('notes', 'N'), job('downloading'), 'comingSoon'],
    ['web', { ...notes, kind: 'web' }, undefined, undefined, 'web'],
    ['an active job', notes, app('notes', 'N'), job('rollingBack'), 'installing'],
    ['a paused job', notes, undefined, job('paused'), 'installing'],
    ['1.2 installed, 1.10 latest', notes, app('notes', 'N', { version: '1.2' }), undefined, 'updateAvailable'],
    ['installed at latest, failed job', notes, app('notes', 'N', { version: '1.10' }), job('failed'), 'installed'],
    ['not installed', notes, undefined, job('cancelled'), 'notInstalled'],
  ] as const)('%s', (_n, catalogApp, installed, j, want) => {
    expect(cardState(catalogApp, installed, j)).toBe(want);
  });
});

describe('store install', () => {
  it.each([
    ['E-UPD-021', 'hash'],
    ['E-UPD-010', 'disk'],
    ['E-UPD-011', 'disk'],
    ['E-UPD-001', 'net'],
    ['E-UPD-020', 'net'],
    ['E-UPD-050', 'install'],
    [undefined, 'install'],
  ] as const)('a job failed with %s is a %s error', (code, kind) => {
    expect(storeErrorOf(code)).toBe(kind);
  });

  it('needs twice the installer free: 1 GB free and 600 MB is about 200 MB short', () => {
    const missing = storeShortfall(600e6, 1e9);
    expect(missing).toBe(200e6);
    expect(shortfallText(missing)).toBe('191 MB');
    expect(storeShortfall(100 * MIB, GIB)).toBe(0);
    expect(shortfallText(1)).toBe('1 MB');
    expect(shortfallText(1.51 * GIB)).toBe('1,6 GB');
  });
});

describe('update space estimate', () => {
  it('uses three times the download without an installed size, and the larger shortfall', () => {
    const need = updateSpaceNeed(100 * MIB, undefined);
    expect(need.install).toBeCloseTo(360 * MIB);
    expect(need.download).toBeCloseTo(100 * MIB + 360 * MIB + 500 * MIB);
    expect(updateShortfall(need, 10 * GIB, 10 * GIB)).toBe(0);
    expect(updateShortfall(need, 10 * GIB, 200 * MIB)).toBeCloseTo(160 * MIB);
    expect(updateShortfall(need, 0, 0)).toBeCloseTo(960 * MIB);
  });

  it('takes a positive installed size as given and rounds the shortfall up to a tenth of a GB', () => {
    expect(updateSpaceNeed(GIB, 2 * GIB).install).toBeCloseTo(2.4 * GIB);
    expect(shortfallGB(1.01 * GIB)).toBe('1,1');
    expect(shortfallGB(1.5 * GIB)).toBe('1,5');
    expect(shortfallGB(0.01 * GIB)).toBe('0,1');
  });
});

describe('update all and automatic updates', () => {
  it('counts free download places from queued, downloading and verifying jobs', () => {
    expect(freeDownloadSlots([])).toBe(2);
    expect(freeDownloadSlots([job('downloading'), job('queued')])).toBe(0);
    expect(freeDownloadSlots([job('verifying'), job('installing'), job('paused'), job('waitingClose')])).toBe(1);
  });

  const ctx: AutoContext = { online: true, metered: false, mode: 'ask', autoOfficePlugins: true, now: 1_000_000 };
  const row = { targetId: 'notes', version: '2.0', kind: 'app' as const, running: false };
  it.each([
    ['an app with mode "ask"', row, ctx, false],
    ['an app with "auto_on_close", closed', row, { ...ctx, mode: 'auto_on_close' }, true],
    ['an app with "auto_on_close", running', { ...row, running: true }, { ...ctx, mode: 'auto_on_close' }, false],
    ['office with the switch on', { ...row, kind: 'office' as const }, ctx, true],
    ['a plugin with the switch off', { ...row, kind: 'plugin' as const }, { ...ctx, autoOfficePlugins: false }, false],
    ['anything on a metered link', { ...row, kind: 'office' as const }, { ...ctx, metered: true }, false],
    ['anything offline', { ...row, kind: 'office' as const }, { ...ctx, online: false }, false],
  ])('%s', (_n, r, c, want) => {
    expect(mayAutoUpdate(r, undefined, undefined, c)).toBe(want);
  });

  it('stops trying a version for 24 hours after its third failure; a newer version is tried again', () => {
    let rec: FailureRecord | undefined;
    const t0 = 5_000_000;
    rec = recordFailure(rec, '2.0', t0);
    rec = recordFailure(rec, '2.0', t0 + 10);
    expect(autoPaused(rec, '2.0', t0 + 20)).toBe(false);
    rec = recordFailure(rec, '2.0', t0 + 100);
    expect(rec).toEqual({ version: '2.0', count: 3, autoPausedUntil: t0 + 100 + 24 * 3_600_000 });
    const office = { targetId: 'office-docs', version: '2.0', kind: 'office' as const, running: false };
    expect(mayAutoUpdate(office, undefined, rec, { ...ctx, now: t0 + 3_600_000 })).toBe(false);
    expect(mayAutoUpdate(office, undefined, rec, { ...ctx, now: t0 + 100 + 24 * 3_600_000 })).toBe(true);
    expect(mayAutoUpdate({ ...office, version: '2.1' }, undefined, rec, { ...ctx, now: t0 + 3_600_000 })).toBe(true);
    expect(mayAutoUpdate(office, job('queued'), undefined, ctx)).toBe(false);
    expect(recordFailure(rec, '2.1', t0)).toEqual({ version: '2.1', count: 1 });
  });
});

describe('row texts', () => {
  const now = 100_000;
  it.each([
    ['downloading, just started', job('downloading', { bytesDone: 5 * MIB, bytesTotal: 20 * MIB, speedBps: MIB }), now - 1000, 'Đang tải 5,0 / 20,0 MB'],
    ['downloading with a speed after 5 s', job('downloading', { bytesDone: 5 * MIB, bytesTotal: 200 * MIB, speedBps: MIB }), now - 6000, 'Đang tải 5,0 / 200,0 MB · còn 4 phút'],
    ['a few bytes left is still a minute', job('downloading', { bytesDone: 10, bytesTotal: 20, speedBps: MIB }), now - 6000, 'Đang tải 0,0 / 0,0 MB · còn 1 phút'],
    ['no speed after 5 s', job('downloading', { bytesDone: 0, bytesTotal: 20 * MIB }), now - 6000, 'Đang chờ mạng…'],
    ['queued', job('queued'), undefined, 'Đang chờ tải…'],
    ['waiting for the app to close', job('waitingClose'), undefined, 'Đang chờ ứng dụng đóng'],
    ['paused offline', job('paused', { pauseCause: 'offline' }), undefined, 'Tạm dừng: mất mạng'],
    ['paused metered', job('paused', { pauseCause: 'metered' }), undefined, 'Bạn đang dùng mạng tính phí. Tiếp tục tải?'],
    ['paused by the user', job('paused', { pauseCause: 'user' }), undefined, 'Đã tạm dừng'],
    ['failed signature', job('failed', { errorCode: 'E-UPD-021' }), undefined, 'Tệp tải về không khớp chữ ký.'],
    ['failed with an unknown code', job('failed', { errorCode: 'E-INST-099' }), undefined, 'Cập nhật thất bại. Hãy thử lại.'],
  ] as const)('%s', (_n, j, since, want) => {
    expect(rowProgressText(j, since, now)).toBe(want);
  });

  it('maps failure codes to texts, with a fallback', () => {
    expect(updErrorKey('E-UPD-010')).toBe('upd.err.010');
    expect(updErrorKey('E-UPD-999')).toBe('upd.err.020');
    expect(updErrorKey('E-MAIN-001', 'upd.err.030')).toBe('upd.err.030');
  });

  it.each([
    [30_000, 'Kiểm tra lần cuối: vừa xong'],
    [59 * 60_000, 'Kiểm tra lần cuối: 59 phút trước'],
    [60 * 60_000, 'Kiểm tra lần cuối: 1 giờ trước'],
    [1440 * 60_000, 'Kiểm tra lần cuối: 1 ngày trước'],
  ])('last checked %i ms ago', (ago, want) => {
    expect(lastCheckedText(1e9 - ago, 1e9)).toBe(want);
  });

  it('recent updates: last 30 days, newest first, at most 10', () => {
    const day = 86_400_000;
    const now2 = 100 * day;
    const entries = Array.from({ length: 14 }, (_, i) => ({ id: 'a' + i, kind: 'app', from: '1', to: '2', at: now2 - i * day * 2.5 }));
    const got = recentUpdates(entries, now2);
    expect(got).toHaveLength(10);
    expect(got[0]!.id).toBe('a0');
    expect(recentUpdates([{ id: 'old', kind: 'app', from: '1', to: '2', at: now2 - 31 * day }], now2)).toEqual([]);
  });
});

describe('installed list', () => {
  it('sorts by Vietnamese name ignoring case and tones, plugins under their host, office after, orphans last', () => {
    const apps = [
      app('office-pdf', 'PDF'),
      app('zeta', 'zeta'),
      app('dd', 'Đồng hồ'),
      app('office-docs', 'Docs'),
      app('d', 'dao'),
      app('e', 'Ảnh'),
      app('b', 'ăn'),
      app('p1', 'Plugin B', { hostAppId: 'zeta' }),
      app('p0', 'plugin a', { hostAppId: 'zeta' }),
      app('lost', 'Lost plugin', { hostAppId: 'gone' }),
    ];
    expect(installedRows(apps).map((r) => r.app.id)).toEqual(['e', 'b', 'd', 'dd', 'zeta', 'p0', 'p1', 'office-docs', 'office-pdf', 'lost']);
    expect(installedRows(apps, 'apps').map((r) => r.app.id)).toEqual(['e', 'b', 'd', 'dd', 'zeta', 'office-docs', 'office-pdf']);
    expect(installedRows(apps, 'plugins').map((r) => [r.app.id, r.nested])).toEqual([['p0', false], ['p1', false], ['lost', false]]);
  });

  it.each([
    [0, 'Đang tính…'],
    [1, '1 MB'],
    [700 * MIB, '700 MB'],
    [GIB, '1,0 GB'],
    [2.26 * GIB, '2,3 GB'],
  ])('size of %i bytes', (bytes, want) => {
    expect(installedSizeText(bytes)).toBe(want);
  });

  const sized = (installedSizeBytes: number, exePath = '/x') => ({ installedSizeBytes, exePath });
  it.each([
    ['nothing installed', [], '0 B'],
    ['every size known', [sized(300 * MIB), sized(400 * MIB)], '700 MB'],
    ['one not measured yet', [sized(300 * MIB), sized(0)], 'Đang tính…'],
    ['a missing program counts with what it measured', [sized(300 * MIB), sized(0, '')], '300 MB'],
    ['only missing programs', [sized(0, '')], '0 B'],
  ])('the total of %s', (_name, apps, want) => {
    expect(installedTotalText(apps)).toBe(want);
  });
});

describe('office', () => {
  it('recognises the one prefix, builds web addresses and picks the open mode', () => {
    expect(isOfficeId('office-docs')).toBe(true);
    expect(isOfficeId('quillon-docs')).toBe(false);
    expect(isOfficeId('office-other')).toBe(false);
    expect(officeWebUrl('https://office.example//', 'sheets')).toBe('https://office.example/sheets/');
    expect(officeOpenMode(true, true, true)).toBe('offline');
    expect(officeOpenMode(true, false, true)).toBe('online');
    expect(officeOpenMode(true, false, false)).toBe('offline');
    expect(officeOpenMode(false, true, false)).toBe('blocked');
  });
});

describe('names of installed items', () => {
  const catalog = { apps: [{ id: 'orvane-demo-notes', name: 'Notes' }, { id: 'blank', name: '' }], office: { apps: [{ suffix: 'docs', name: 'Văn bản' }] } };
  it.each([
    ['the catalogue name wins over the manifest name, as in the store', { id: 'orvane-demo-notes', name: 'My Notes' }, catalog, 'Notes'],
    ['a row named by its id takes the catalogue name', { id: 'orvane-demo-notes', name: 'orvane-demo-notes' }, catalog, 'Notes'],
    ['a row without a name takes the catalogue name', { id: 'orvane-demo-notes', name: '' }, catalog, 'Notes'],
    ['an office row takes the office block name', { id: 'office-docs', name: 'office-docs' }, catalog, 'Văn bản'],
    ['an office row falls back to the built-in name', { id: 'office-pdf', name: 'office-pdf' }, undefined, 'PDF'],
    ['unknown to the catalogue keeps its recorded name', { id: 'local-tool', name: 'Local Tool' }, catalog, 'Local Tool'],
    ['unknown and unnamed keeps the id', { id: 'local-tool', name: 'local-tool' }, catalog, 'local-tool'],
    ['an empty catalogue name is not used', { id: 'blank', name: '' }, catalog, 'blank'],
    ['no catalogue yet', { id: 'orvane-demo-notes', name: 'orvane-demo-notes' }, undefined, 'orvane-demo-notes'],
  ])('%s', (_case, app, cat, want) => {
    expect(displayName(app, cat)).toBe(want);
  });

  it('marks and colours come from the catalogue only when usable', () => {
    const cat = { apps: [{ id: 'a', name: 'A', icon: 'Z', color: '#abc' }, { id: 'b', name: 'B', icon: 'https://x.example/b.png', color: 'blue' }] };
    expect(appIdentity('a', cat)).toEqual({ id: 'a', name: 'A', icon: 'Z', color: '#abc' });
    expect(appIdentity('b', cat)).toEqual({ id: 'b', name: 'B' });
    expect(appIdentity('office-sheets', cat)).toMatchObject({ id: 'office-sheets', name: 'Sheets', icon: expect.any(String), color: expect.any(String) });
  });
});

describe('the suite\'s own applications', () => {
  const app = (id: string) => ({ id, name: id.toUpperCase() });
  it.each([
    ['the catalogue\'s main applications, in their order', { mainApps: ['c', 'a'], apps: [app('a'), app('b'), app('c')] }, ['c', 'a']],
    ['at most four, no repeats, no office ids or non-texts', { mainApps: ['a', 'a', 'office-docs', 7, 'b', 'c', 'd', 'e'], apps: [] }, ['a', 'b', 'c', 'd']],
    ['without main applications: the first four listed', { apps: [app('p'), app('q'), { name: 'no id' }, app('r'), app('s'), app('t')] }, ['p', 'q', 'r', 's']],
    ['an empty main list counts as none', { mainApps: [], apps: [app('p')] }, ['p']],
    ['no catalogue', undefined, []],
  ])('%s', (_case, cat, want) => {
    expect(suiteApps(cat)).toEqual(want);
  });
});
