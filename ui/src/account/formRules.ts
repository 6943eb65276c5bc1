// Rules of the account forms (sign-up, recovery, account): e-mail, name, phone number and
// password. Each check answers null when the value is accepted, else the text key of the fault.

export const EMAIL_MAX = 254;
export const EMAIL_LOCAL_MAX = 64;
const EMAIL = /^[^\s@]+@[^\s@.]+(\.[^\s@.]+)+$/;

export function emailError(value: string): string | null {
  const v = value.trim();
  if (v === '') return 'signup.err.emailRequired';
  if (!EMAIL.test(v) || v.length > EMAIL_MAX || v.indexOf('@') > EMAIL_LOCAL_MAX) return 'signup.err.email';
  return null;
}

/** Misspelled mail domains and the domain meant. */
export const EMAIL_TYPOS: Readonly<Record<string, string>> = Object.freeze({
  'gmial.com': 'gmail.com',
  'gmai.com': 'gmail.com',
  'gamil.com': 'gmail.com',
  'gnail.com': 'gmail.com',
  'gmail.co': 'gmail.com',
  'gmail.con': 'gmail.com',
  'gmail.cm': 'gmail.com',
  'hotmial.com': 'hotmail.com',
  'hotmai.com': 'hotmail.com',
  'hotmail.co': 'hotmail.com',
  'yaho.com': 'yahoo.com',
  'yahooo.com': 'yahoo.com',
  'yahoo.co': 'yahoo.com',
  'outlok.com': 'outlook.com',
  'outloo.com': 'outlook.com',
  'iclod.com': 'icloud.com',
  'icloud.co': 'icloud.com',
});

/** The address with its domain corrected when the domain is a known misspelling, else null. */
export function emailTypoHint(value: string): string | null {
  const v = value.trim();
  const at = v.lastIndexOf('@');
  if (at <= 0) return null;
  const fixed = EMAIL_TYPOS[v.slice(at + 1).toLowerCase()];
  return fixed ? v.slice(0, at + 1) + fixed : null;
}

export const NAME_MIN = 2;
export const NAME_MAX = 80;

/** The name as sent: runs of blanks become one space, none at either end. */
export function normalizeName(value: string): string {
  return value.replace(/\s+/g, ' ').trim();
}

export function nameError(value: string): string | null {
  const n = normalizeName(value);
  if (/[\u0000-\u001f\u007f-\u009f<>]/.test(n)) return 'signup.err.nameChars';
  const length = [...n].length;
  if (length < NAME_MIN) return 'signup.err.nameShort';
  if (length > NAME_MAX) return 'signup.err.nameLong';
  return null;
}

export interface Country {
  code: string;
  dial: string;
  min: number;
  max: number;
  /** What the national number (without leading zeros) must look like, when the country says. */
  pattern?: RegExp;
}

// Vietnam first: the default, and the first offered.
export const COUNTRIES: readonly Country[] = Object.freeze([
  { code: 'VN', dial: '84', min: 9, max: 10, pattern: /^(?:[35789]\d{8}|2\d{9})$/ },
  { code: 'US', dial: '1', min: 10, max: 10, pattern: /^[2-9]\d{2}[2-9]\d{6}$/ },
  { code: 'CA', dial: '1', min: 10, max: 10, pattern: /^[2-9]\d{2}[2-9]\d{6}$/ },
  { code: 'GB', dial: '44', min: 9, max: 10 },
  { code: 'AU', dial: '61', min: 9, max: 9 },
  { code: 'NZ', dial: '64', min: 8, max: 10 },
  { code: 'JP', dial: '81', min: 9, max: 10 },
  { code: 'KR', dial: '82', min: 8, max: 10 },
  { code: 'CN', dial: '86', min: 10, max: 11 },
  { code: 'TW', dial: '886', min: 8, max: 9 },
  { code: 'HK', dial: '852', min: 8, max: 8 },
  { code: 'SG', dial: '65', min: 8, max: 8 },
  { code: 'MY', dial: '60', min: 8, max: 10 },
  { code: 'TH', dial: '66', min: 8, max: 9 },
  { code: 'ID', dial: '62', min: 8, max: 12 },
  { code: 'PH', dial: '63', min: 8, max: 10 },
  { code: 'KH', dial: '855', min: 8, max: 9 },
  { code: 'LA', dial: '856', min: 8, max: 10 },
  { code: 'MM', dial: '95', min: 7, max: 10 },
  { code: 'IN', dial: '91', min: 10, max: 10 },
  { code: 'BD', dial: '880', min: 10, max: 10 },
  { code: 'PK', dial: '92', min: 9, max: 10 },
  { code: 'AE', dial: '971', min: 8, max: 9 },
  { code: 'SA', dial: '966', min: 8, max: 9 },
  { code: 'IL', dial: '972', min: 8, max: 9 },
  { code: 'TR', dial: '90', min: 10, max: 10 },
  { code: 'RU', dial: '7', min: 10, max: 10 },
  { code: 'FR', dial: '33', min: 9, max: 9 },
  { code: 'DE', dial: '49', min: 6, max: 13 },
  { code: 'IT', dial: '39', min: 6, max: 11 },
  { code: 'ES', dial: '34', min: 9, max: 9 },
  { code: 'PT', dial: '351', min: 9, max: 9 },
  { code: 'NL', dial: '31', min: 9, max: 9 },
  { code: 'BE', dial: '32', min: 8, max: 9 },
  { code: 'CH', dial: '41', min: 9, max: 9 },
  { code: 'SE', dial: '46', min: 7, max: 9 },
  { code: 'PL', dial: '48', min: 9, max: 9 },
  { code: 'CZ', dial: '420', min: 9, max: 9 },
  { code: 'BR', dial: '55', min: 10, max: 11 },
  { code: 'MX', dial: '52', min: 10, max: 10 },
  { code: 'ZA', dial: '27', min: 9, max: 9 },
] satisfies Country[]);

export const E164_MAX_DIGITS = 15;

export function countryOf(code: string): Country | undefined {
  return COUNTRIES.find((c) => c.code === code.toUpperCase());
}

/** The default country: the region of the browser language when the table has it, else Vietnam. */
export function defaultCountry(language: string | undefined): string {
  const region = /^[a-z]{2,3}[-_]([A-Za-z]{2})\b/i.exec(language ?? '')?.[1];
  return region && countryOf(region) ? region.toUpperCase() : 'VN';
}

export type PhoneResult = { ok: true; country: string; e164: string } | { ok: false; key: string };

/**
 * A phone number as typed, with the chosen country. A number beginning "+" or "00" names its own
 * country (the longest dial code that matches; the chosen one wins a tie); leading zeros of the
 * national number are dropped.
 */
export function parsePhone(value: string, chosen: string): PhoneResult {
  const compact = value.replace(/[\s().-]/g, '');
  if (compact === '') return { ok: false, key: 'signup.err.phoneRequired' };
  let country = countryOf(chosen);
  let national = compact;
  const international = /^(?:\+|00)(\d+)$/.exec(compact);
  if (international) {
    const digits = international[1]!;
    let best: Country | undefined;
    for (const c of COUNTRIES) {
      if (!digits.startsWith(c.dial)) continue;
      if (!best || c.dial.length > best.dial.length || (c.dial.length === best.dial.length && c.code === country?.code)) best = c;
    }
    if (!best) return { ok: false, key: 'signup.err.phoneCountry' };
    country = best;
    national = digits.slice(best.dial.length);
  }
  if (!country) return { ok: false, key: 'signup.err.phoneCountry' };
  if (!/^\d+$/.test(national)) return { ok: false, key: 'signup.err.phone' };
  national = national.replace(/^0+/, '');
  if (national.length < country.min || national.length > country.max) return { ok: false, key: 'signup.err.phone' };
  if (country.pattern && !country.pattern.test(national)) return { ok: false, key: 'signup.err.phone' };
  if (country.dial.length + national.length > E164_MAX_DIGITS) return { ok: false, key: 'signup.err.phone' };
  return { ok: true, country: country.code, e164: '+' + country.dial + national };
}

export const PASSWORD_MIN = 8;
export const PASSWORD_MAX = 128;

/** Passwords refused whatever else they hold. */
export const WEAK_PASSWORDS: ReadonlySet<string> = new Set([
  'password1',
  'password123',
  '12345678a',
  'a12345678',
  'abc12345',
  'abcd1234',
  'qwerty123',
  'qwerty12',
  '1qaz2wsx',
  'iloveyou1',
  'admin123',
  'matkhau123',
]);

export function passwordError(password: string, email: string): string | null {
  const length = [...password].length;
  if (length < PASSWORD_MIN) return 'signup.err.passwordShort';
  if (length > PASSWORD_MAX) return 'signup.err.passwordLong';
  if (!/\p{L}/u.test(password) || !/\d/.test(password)) return 'signup.err.passwordMix';
  if (WEAK_PASSWORDS.has(password.toLowerCase())) return 'signup.err.passwordWeak';
  const local = email.trim().split('@')[0] ?? '';
  if (local.length >= 3 && password.toLowerCase() === local.toLowerCase()) return 'signup.err.passwordWeak';
  return null;
}

/** Strength from 0 to 4: one point each for 8+ characters, letters with digits, 12+ characters, a capital with a symbol. */
export function passwordStrength(password: string): number {
  const length = [...password].length;
  if (length > PASSWORD_MAX) return 0;
  let points = 0;
  if (length >= 8) points++;
  if (/\p{L}/u.test(password) && /\d/.test(password)) points++;
  if (length >= 12) points++;
  if (/\p{Lu}/u.test(password) && /[^\p{L}\d\s]/u.test(password)) points++;
  return points;
}
