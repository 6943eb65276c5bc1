import { describe, expect, test } from 'vitest';
import { isApiError } from '../api/errors';
import { GIB, MIB, loadTable, setLanguage } from '../i18n/format';
import { chartBars, cloudLevel, cloudSegments, formatCloudSize, parseThreshold, parseUsage, topupPack } from './usage';

await loadTable('en');

describe('cloud levels', () => {
  test.each([
    [950 * MIB, 1000 * MIB, 'warn95'],
    [949 * MIB, 1000 * MIB, 'warn80'],
    [800 * MIB, 1000 * MIB, 'warn80'],
    [799 * MIB, 1000 * MIB, 'none'],
    [1000 * MIB, 1000 * MIB, 'full'],
    [1200 * MIB, 1000 * MIB, 'full'],
    [5, 0, 'none'],
    [5, -1, 'none'],
  ])('used %d of %d is %s', (used, quota, level) => {
    expect(cloudLevel(used, quota)).toBe(level);
  });
});

describe('cloud segments', () => {
  const seg = (list: ReturnType<typeof cloudSegments>, app: string) => list.find((s) => s.app === app)!;
  // Ids of the suite as a catalogue names them: nothing here is a demo id.
  const suite = ['k1-alpha', 'k1-beta', 'k1-gamma', 'k1-delta'];

  test('the suite\'s applications get a segment each; entries of one app are summed; others and unassigned bytes go to "other"', () => {
    const list = cloudSegments(
      {
        usedBytes: 10 * GIB,
        quotaBytes: 20 * GIB,
        byApp: [
          { app: 'k1-alpha', bytes: 2 * GIB, items: 1 },
          { app: 'k1-alpha', bytes: 1 * GIB, items: 1 },
          { app: 'something-else', bytes: 1 * GIB, items: 1 },
        ],
      },
      suite,
    );
    expect(list.map((s) => s.app)).toEqual([...suite, 'other']);
    expect(seg(list, 'k1-alpha').bytes).toBe(3 * GIB);
    expect(seg(list, 'other').bytes).toBe(1 * GIB + 6 * GIB);
    expect(seg(list, 'k1-alpha').share).toBeCloseTo(0.15);
    expect(list.reduce((s, x) => s + x.bytes, 0)).toBe(10 * GIB);
  });

  test('without a catalogue the four applications using the most get the segments', () => {
    const byApp = ['a', 'b', 'c', 'd', 'e'].map((app, i) => ({ app, bytes: (i + 1) * GIB, items: 1 }));
    const list = cloudSegments({ usedBytes: 15 * GIB, quotaBytes: 20 * GIB, byApp: [...byApp, { app: 'other', bytes: 9 * GIB, items: 1 }] }, []);
    expect(list.map((s) => s.app)).toEqual(['e', 'd', 'c', 'b', 'other']);
    expect(seg(list, 'other').bytes).toBe(1 * GIB + 9 * GIB);
  });

  test('shares are of the largest of quota, used and assigned, so they never pass the whole bar', () => {
    const over = cloudSegments({ usedBytes: 30 * GIB, quotaBytes: 20 * GIB, byApp: [{ app: 'k1-beta', bytes: 15 * GIB, items: 1 }] }, suite);
    expect(seg(over, 'k1-beta').share).toBeCloseTo(0.5);
    const assignedMore = cloudSegments({ usedBytes: 1 * GIB, quotaBytes: 2 * GIB, byApp: [{ app: 'k1-gamma', bytes: 4 * GIB, items: 1 }] }, suite);
    expect(seg(assignedMore, 'k1-gamma').share).toBe(1);
    expect(seg(assignedMore, 'other').bytes).toBe(0);
    const none = cloudSegments({ usedBytes: 0, quotaBytes: 0, byApp: [] }, suite);
    expect(none.every((s) => s.share === 0)).toBe(true);
  });
});

describe('cloud sizes', () => {
  test.each([
    [0, '1 MB'],
    [200 * 1024, '1 MB'],
    [50 * MIB, '50 MB'],
    [107_374_182, '102 MB'],
    [107_374_183, '0.1 GB'],
    [1.25 * GIB, '1.3 GB'],
    [20 * GIB, '20.0 GB'],
  ])('%d bytes show as %s', (bytes, shown) => {
    setLanguage('en');
    expect(formatCloudSize(bytes)).toBe(shown);
    setLanguage('vi');
  });
});

describe('credit rules', () => {
  test.each([
    ['50', 50],
    [' 1 ', 1],
    ['100000', 100_000],
    ['0', null],
    ['100001', null],
    ['2.5', null],
    ['-3', null],
    ['', null],
    ['abc', null],
  ])('threshold %j reads as %j', (input, want) => {
    expect(parseThreshold(input)).toBe(want);
  });

  test('automatic top-up uses the chosen pack when offered, else the first', () => {
    const packs = [
      { id: 'p1', credits: 100, price: 1 },
      { id: 'p2', credits: 500, price: 4 },
    ];
    expect(topupPack(packs, 'p2')).toBe('p2');
    expect(topupPack(packs, null)).toBe('p1');
    expect(topupPack(packs, 'gone')).toBe('p1');
    expect(topupPack([], null)).toBeNull();
  });

  test('chart bars are scaled to the highest day', () => {
    const bars = chartBars([
      { date: 'a', product: 3, family: 1 },
      { date: 'b', product: 0, family: 0 },
      { date: 'c', product: 6, family: 2 },
    ]);
    expect(bars.map((b) => b.height)).toEqual([0.5, 0, 1]);
    expect(chartBars([{ date: 'a', product: 0, family: 0 }])[0]!.height).toBe(0);
  });
});

describe('usage answer', () => {
  test('a usage answer without a numeric balance is BAD_USAGE; missing parts read as empty', () => {
    for (const raw of [null, {}, { credit: { wallet: { balance: '5' } } }, { credit: { wallet: { balance: Number.NaN } } }]) {
      let caught: unknown;
      try {
        parseUsage(raw, 0);
      } catch (e) {
        caught = e;
      }
      expect(isApiError(caught) && caught.code).toBe('BAD_USAGE');
    }
    const u = parseUsage({ credit: { wallet: { balance: 12 } } }, 99);
    expect(u.credit.wallet.balance).toBe(12);
    expect(u.cloud.byApp).toEqual([]);
    expect(u.credit.settings).toEqual({ lowThreshold: null, autoTopup: { enabled: false, packId: null } });
    expect(u.fetchedAt).toBe(99);
  });
});
