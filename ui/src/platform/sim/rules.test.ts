import { describe, expect, it } from 'vitest';
import { credentialEntryName, isValidStorageKey, normaliseUuid, parseRfc3339, quoted } from './rules';

describe('RFC 3339 times', () => {
  it.each<[string, number | null]>([
    ['2026-12-16T01:00:00Z', Date.UTC(2026, 11, 16, 1)],
    ['2026-12-16t01:00:00z', Date.UTC(2026, 11, 16, 1)],
    ['2026-12-16 08:30:00+07:30', Date.UTC(2026, 11, 16, 1)],
    ['2026-12-15T20:00:00.5-05:00', Date.UTC(2026, 11, 16, 1, 0, 0, 500)],
    ['2028-02-29T00:00:00Z', Date.UTC(2028, 1, 29)],
    ['2026-02-29T00:00:00Z', null],
    ['2026-12-16T24:00:00Z', null],
    ['2026-12-16T01:00:00', null],
    ['2026-12-16', null],
    ['2026-12-16T01:00Z', null],
    ['', null],
  ])('%j', (text, ms) => {
    expect(parseRfc3339(text)).toBe(ms);
  });
});

describe('report ids', () => {
  const id = '0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b';
  it.each<[string, string | null]>([
    [id, id],
    [id.toUpperCase(), id],
    [id.replace(/-/g, ''), id],
    ['{' + id + '}', id],
    ['urn:uuid:' + id, id],
    [id.slice(1), null],
    ['{' + id, null],
    [id + ' ', null],
    ['g' + id.slice(1), null],
  ])('%j', (text, expected) => {
    expect(normaliseUuid(text)).toBe(expected);
  });
});

describe('names', () => {
  it.each<[string, boolean]>([
    ['a', true],
    ['.', false],
    ['.a', true],
    ['a..b', false],
    ['..', false],
    ['a/b', false],
    ['é', false],
  ])('storage key %j valid: %s', (key, ok) => {
    expect(isValidStorageKey(key)).toBe(ok);
  });

  it.each<[string, string | null]>([
    ['refresh', 'refresh'],
    ['orvane/refresh', 'refresh'],
    ['orvane/orvane/x', 'orvane/x'],
    ['orvane/', null],
    ['', null],
    ['a:b', null],
    ['a\\b', null],
    ['ñ', null],
  ])('credential name %j is entry %j', (name, entry) => {
    expect(credentialEntryName(name)).toBe(entry);
  });

  it('quotes names with the escapes of error messages', () => {
    expect(quoted('a"b\\c\t\r\n\0\u0007\u200bé')).toBe('"a\\"b\\\\c\\t\\r\\n\\0\\u{7}\\u{200b}é"');
  });
});
