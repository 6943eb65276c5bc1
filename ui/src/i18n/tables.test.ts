import { describe, expect, it } from 'vitest';
import { allTables, formatGB, formatNumber, placeholderNames, setLanguage, t } from './format';

const TABLES = await allTables();

// The keys the code names, read from the sources. A literal handed to t() must be a key; any other
// literal "area.name" counts as a use (labels kept in data and looked up later), since storage keys
// and notice codes share that form. A template literal `area.${x}.title` or a prefix joined with
// "+" ('screens.' + code) stands for every key of that shape and must match at least one.
const SOURCES: Record<string, string> = import.meta.glob(['../**/*.{ts,tsx}', '!../**/*.test.{ts,tsx}', '!./vi.ts', '!./en.ts'], {
  query: '?raw',
  import: 'default',
  eager: true,
});
const AREAS = new Set(Object.keys(TABLES.vi).map((k) => k.slice(0, k.indexOf('.'))));

const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

export function usedKeys(code: string): { looked: Set<string>; keys: Set<string>; shapes: RegExp[] } {
  const looked = new Set<string>();
  for (const m of code.matchAll(/\bt\(\s*(['"])([^'"\\\n]*)\1\s*[,)]/g)) looked.add(m[2]!);
  const keys = new Set<string>();
  const shapes: RegExp[] = [];
  const inArea = (s: string) => AREAS.has(s.slice(0, s.indexOf('.')));
  for (const m of code.matchAll(/'([^'\\\n]*)'|"([^"\\\n]*)"|`([^`\\]*)`/g)) {
    const text = m[1] ?? m[2] ?? m[3] ?? '';
    const after = code.slice(m.index + m[0].length);
    if (!inArea(text)) continue;
    if (m[3] !== undefined && text.includes('${')) {
      const parts = text.split(/\$\{[^}]*\}/).map(escape);
      shapes.push(new RegExp('^' + parts.join('[A-Za-z0-9_.-]+') + '$'));
    } else if (text.endsWith('.') && /^\s*\+/.test(after)) {
      shapes.push(new RegExp('^' + escape(text) + '[A-Za-z0-9_.-]+$'));
    } else if (/^[a-z]+(\.[A-Za-z0-9_-]+)+$/.test(text) && !/\.(tsx?|jsx?|json|css|html|log|png|svg)$/.test(text)) {
      keys.add(text);
    }
  }
  return { looked, keys, shapes };
}

describe('string tables', () => {
  it('reads the sources', () => {
    expect(Object.keys(SOURCES)).toContain('../pages/SignIn.tsx');
    expect(Object.keys(SOURCES)).not.toContain('./vi.ts');
  });

  const code = Object.values(SOURCES).join('\n');
  const { looked, keys, shapes } = usedKeys(code);

  it.each(Object.entries(TABLES))('"%s" holds every key the code uses', (_lang, table) => {
    expect([...looked].filter((k) => !(k in table))).toEqual([]);
    expect(shapes.filter((re) => !Object.keys(table).some((k) => re.test(k))).map(String)).toEqual([]);
  });

  it.each(Object.entries(TABLES))('"%s" holds no key nobody uses', (_lang, table) => {
    const unused = Object.keys(table).filter((k) => !keys.has(k) && !shapes.some((re) => re.test(k)));
    expect(unused).toEqual([]);
  });

  it('both languages hold the same keys with the same placeholders', () => {
    expect(Object.keys(TABLES.en).sort()).toEqual(Object.keys(TABLES.vi).sort());
    const differ = Object.keys(TABLES.vi).filter(
      (k) => placeholderNames(TABLES.vi[k]!).join() !== placeholderNames(TABLES.en[k] ?? '').join(),
    );
    expect(differ).toEqual([]);
  });

  it('reads keys, shapes and prefixes from source text', () => {
    const found = usedKeys(
      "t('state.reload'); t(`state.${kind}.title`); t('screens.' + code); const f = 'main.tsx'; t(\"nope.key\"); x('pop.'); const label = 'pop.t01.undo';",
    );
    expect([...found.looked]).toEqual(['state.reload', 'nope.key']);
    expect([...found.keys]).toEqual(['state.reload', 'pop.t01.undo']);
    expect(found.shapes.map((re) => re.source)).toEqual(['^state\\.[A-Za-z0-9_.-]+\\.title$', '^screens\\.[A-Za-z0-9_.-]+$']);
  });
});

describe('language', () => {
  it('switches texts and number formats together', () => {
    try {
      setLanguage('en');
      expect(t('signin.submit')).toBe('Sign in');
      expect(formatNumber(1234567)).toBe('1,234,567');
      expect(formatGB(1.5 * 1_073_741_824)).toBe('1.5');
      setLanguage('vi');
      expect(t('signin.submit')).toBe('Đăng nhập');
      expect(formatNumber(1234567)).toBe('1.234.567');
      expect(formatGB(1.5 * 1_073_741_824)).toBe('1,5');
    } finally {
      setLanguage('vi');
    }
  });
});
