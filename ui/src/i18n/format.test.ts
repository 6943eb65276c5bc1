import { describe, expect, it } from 'vitest';
import { formatCount, formatDate, formatGB, formatNumber, formatTime, loadTable, placeholderNames, setLanguage, t } from './format';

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

  it.each<['vi' | 'en', string | number, string]>([
    ['en', 1, '1 app is running'],
    ['en', 0, '0 apps are running'],
    ['en', 2, '2 apps are running'],
    ['en', 1.5, '1.5 apps are running'],
    ['en', '1', '1 app is running'],
    ['en', '1,001', '1,001 apps are running'],
    ['en', 'many', 'many apps are running'],
    ['vi', 1, '1 apps are running'],
    ['vi', '1.001', '1.001 apps are running'],
  ])('in "%s" the plural choice for %j reads "%s"', async (lang, n, out) => {
    await loadTable(lang);
    setLanguage(lang);
    try {
      expect(t('a.count', { n }, { 'a.count': '{n} {n|app is|apps are} running' })).toBe(out);
    } finally {
      setLanguage('vi');
    }
  });

  it('keeps a plural choice without its value as written, and names each placeholder once', () => {
    expect(t('a.count', { m: 1 }, { 'a.count': '{n} {n|app|apps}' })).toBe('{n} {n|app|apps}');
    expect(placeholderNames('{n} {n|app|apps} for {app}')).toEqual(['app', 'n']);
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
