import { afterAll, describe, expect, it } from 'vitest';
import { allTables } from '../i18n/format';
import {
  COUNTRIES,
  defaultCountry,
  emailError,
  emailTypoHint,
  nameError,
  normalizeName,
  parsePhone,
  passwordError,
  passwordStrength,
} from './formRules';

const TABLES = await allTables();

// Every text key the rules answered with must exist in both string tables.
const answered = new Set<string>();
const seen = <T>(key: T): T => {
  if (typeof key === 'string') answered.add(key);
  else if (key && typeof key === 'object' && 'key' in key) answered.add(String(key.key));
  return key;
};
afterAll(() => {
  for (const table of Object.values(TABLES)) expect([...answered].filter((k) => !(k in table))).toEqual([]);
});

describe('e-mail', () => {
  const local64 = 'a'.repeat(64);
  const long = 'b'.repeat(64) + '@' + 'c'.repeat(180) + '.example.vn'; // 256 characters
  it.each<[string, string | null]>([
    ['an@example.test', null],
    ['  an.nguyen+tag@mail.example.vn ', null],
    [`${local64}@x.vn`, null],
    [`${local64}a@x.vn`, 'signup.err.email'],
    [long, 'signup.err.email'],
    ['', 'signup.err.emailRequired'],
    ['an@example', 'signup.err.email'],
    ['an@@example.test', 'signup.err.email'],
    ['an @example.test', 'signup.err.email'],
    ['@example.test', 'signup.err.email'],
    ['an@example..test', 'signup.err.email'],
    ['an@.example.test', 'signup.err.email'],
  ])('%j', (value, key) => {
    expect(seen(emailError(value))).toBe(key);
  });

  it.each<[string, string | null]>([
    ['an@gmial.com', 'an@gmail.com'],
    ['An@GMAIL.CON', 'An@gmail.com'],
    ['an@hotmial.com', 'an@hotmail.com'],
    ['an@gmail.com', null],
    ['gmial.com', null],
  ])('typo hint for %j', (value, hint) => {
    expect(emailTypoHint(value)).toBe(hint);
  });
});

describe('name', () => {
  it.each<[string, string | null]>([
    ['Nguyễn  Văn\tAn ', null],
    ['Ab', null],
    [' A ', 'signup.err.nameShort'],
    ['ồ'.repeat(80), null],
    ['a'.repeat(81), 'signup.err.nameLong'],
    ['An <b>', 'signup.err.nameChars'],
    ['An\u0007', 'signup.err.nameChars'],
  ])('%j', (value, key) => {
    expect(seen(nameError(value))).toBe(key);
  });

  it('collapses blanks', () => {
    expect(normalizeName('  Nguyễn \n Văn   An ')).toBe('Nguyễn Văn An');
  });
});

describe('phone', () => {
  it('has 41 countries, Vietnam first, each code once', () => {
    expect(COUNTRIES).toHaveLength(41);
    expect(COUNTRIES[0]).toMatchObject({ code: 'VN', dial: '84', min: 9, max: 10 });
    expect(new Set(COUNTRIES.map((c) => c.code)).size).toBe(41);
  });

  it.each<[string, string, object]>([
    ['0912345678', 'VN', { ok: true, country: 'VN', e164: '+84912345678' }],
    ['091 234-5678', 'VN', { ok: true, country: 'VN', e164: '+84912345678' }],
    ['912345678', 'VN', { ok: true, country: 'VN', e164: '+84912345678' }],
    ['0243 123 4567', 'VN', { ok: true, country: 'VN', e164: '+842431234567' }],
    ['+84 912 345 678', 'US', { ok: true, country: 'VN', e164: '+84912345678' }],
    ['0084912345678', 'US', { ok: true, country: 'VN', e164: '+84912345678' }],
    ['+855 12 345 678', 'VN', { ok: true, country: 'KH', e164: '+85512345678' }],
    ['+1 (415) 555-0123', 'VN', { ok: true, country: 'US', e164: '+14155550123' }],
    ['+1 416 555 0123', 'CA', { ok: true, country: 'CA', e164: '+14165550123' }],
    ['(415) 555-0123', 'US', { ok: true, country: 'US', e164: '+14155550123' }],
    ['', 'VN', { ok: false, key: 'signup.err.phoneRequired' }],
    ['091234567', 'VN', { ok: false, key: 'signup.err.phone' }],
    ['091234567890', 'VN', { ok: false, key: 'signup.err.phone' }],
    ['0112345678', 'VN', { ok: false, key: 'signup.err.phone' }],
    ['09123x5678', 'VN', { ok: false, key: 'signup.err.phone' }],
    ['+999 123456789', 'VN', { ok: false, key: 'signup.err.phoneCountry' }],
    ['0912345678', 'XX', { ok: false, key: 'signup.err.phoneCountry' }],
    ['+49 1234567890123', 'VN', { ok: true, country: 'DE', e164: '+491234567890123' }],
  ])('%j in %s', (value, country, out) => {
    expect(seen(parsePhone(value, country))).toEqual(out);
  });

  it.each<[string | undefined, string]>([
    ['en-US', 'US'],
    ['fr_fr', 'FR'],
    ['vi-VN', 'VN'],
    ['en', 'VN'],
    ['es-419', 'VN'],
    ['en-ZZ', 'VN'],
    [undefined, 'VN'],
  ])('default country for %s is %s', (lang, code) => {
    expect(defaultCountry(lang)).toBe(code);
  });
});

describe('password', () => {
  it.each<[string, string, string | null]>([
    ['correct horse 1', 'an@example.test', null],
    ['mậtkhẩu9x', 'an@example.test', null],
    ['abc1234', 'an@example.test', 'signup.err.passwordShort'],
    ['a1'.repeat(64), 'an@example.test', null],
    ['a1'.repeat(64) + 'x', 'an@example.test', 'signup.err.passwordLong'],
    ['abcdefgh', 'an@example.test', 'signup.err.passwordMix'],
    ['12345678', 'an@example.test', 'signup.err.passwordMix'],
    ['Password123', 'an@example.test', 'signup.err.passwordWeak'],
    ['nguyenan1', 'nguyenan1@example.test', 'signup.err.passwordWeak'],
    ['NguyenAn1', 'nguyenan1@example.test', 'signup.err.passwordWeak'],
    ['ab1', 'ab1@example.test', 'signup.err.passwordShort'],
  ])('%j for %s', (password, email, key) => {
    expect(seen(passwordError(password, email))).toBe(key);
  });

  it.each<[string, number]>([
    ['', 0],
    ['abc', 0],
    ['abcdefgh', 1],
    ['abcdefg1', 2],
    ['abcdefghijk1', 3],
    ['Abcdefghij1!', 4],
    ['Abcdefgh!', 2],
    ['A1!' + 'a'.repeat(126), 0],
  ])('strength of %j is %d', (password, points) => {
    expect(passwordStrength(password)).toBe(points);
  });
});
