import { describe, expect, it } from 'vitest';
import { formatCount, formatDate, formatGB, formatNumber, formatTime, t } from './format';

describe('texts', () => {
  const table = { 'a.one': 'Có {n} mục cho {app}', 'a.plain': 'Xin chào' };
  it.each<[string, Record<string, string | number> | undefined, string]>([
    ['a.one', { n: 3, app: 'Notes' }, 'Có 3 mục cho Notes'],
    ['a.one', { n: 3 }, 'Có 3 mục cho {app}'],
    ['a.plain', { n: 1 }, 'Xin chào'],
    ['a.missing', { n: 1 }, 'a.missing'],
  ])('%s with %j reads "%s"', (key, vars, out) => {
    expect(t(key, vars, table)).toBe(out);
  });

  it('keeps the quoted texts of the tables exactly', () => {
    expect(t('pop.t04.title', { n: 4 })).toBe('Đang tải 4 mục');
    expect(t('pop.w01.title', { app: 'Notes' })).toBe('Notes có bản cập nhật mới');
    expect(t('main.err.hotkey', { combo: 'Ctrl Alt Space' })).toBe('Không đăng ký được phím Ctrl Alt Space. Bạn vẫn dùng được Ctrl K trong launcher.');
  });
});

describe('"vi" formats', () => {
  it.each([
    [0, '0'],
    [99, '99'],
    [100, '99+'],
    [12345, '99+'],
  ])('count %d shows "%s"', (n, out) => {
    expect(formatCount(n)).toBe(out);
  });

  it.each([
    [0, '0,0'],
    [1, '<0,1'],
    [107_374_182, '<0,1'],
    [107_374_183, '0,1'],
    [1_610_612_736, '1,5'],
    [1_020_054_733, '1,0'],
  ])('%d bytes show "%s" GB', (bytes, out) => {
    expect(formatGB(bytes)).toBe(out);
  });

  it('writes numbers, dates and 24-hour times the Vietnamese way', () => {
    expect(formatNumber(1234567)).toBe('1.234.567');
    expect(formatNumber(2.25, 1)).toMatch(/^2,[23]$/);
    const at = new Date(2026, 2, 5, 17, 4);
    expect(formatDate(at)).toBe('05/03/2026');
    expect(formatTime(at)).toBe('17:04');
  });
});
