// Text lookup and the "vi"/"en" formats of numbers, dates, counts and sizes.

import { STRINGS as VI } from './vi';

export type Vars = Record<string, string | number>;
export type Language = 'vi' | 'en';
export type Table = Readonly<Record<string, string>>;

export const LANGUAGES: readonly Language[] = ['vi', 'en'];

export function isLanguage(value: unknown): value is Language {
  return value === 'vi' || value === 'en';
}

// The default language's table comes with the page; another is a script of its own, loaded
// when it is chosen.
const loaders: Record<Language, () => Promise<Table>> = {
  vi: () => Promise.resolve(VI),
  en: () => import('./en').then((m) => m.STRINGS),
};
const tables: Partial<Record<Language, Table>> = { vi: VI };

/** The table of `lang`, loading it first when the page does not hold it yet. */
export async function loadTable(lang: Language): Promise<Table> {
  const held = tables[lang];
  if (held) return held;
  const table = await loaders[lang]();
  tables[lang] = table;
  return table;
}

/** Every language's table, loaded. */
export async function allTables(): Promise<Readonly<Record<Language, Table>>> {
  const loaded = await Promise.all(LANGUAGES.map(loadTable));
  return Object.fromEntries(LANGUAGES.map((lang, i) => [lang, loaded[i]!])) as Record<Language, Table>;
}

let current: Language = 'vi';
// The number formats of the current language, made on first use: the first Intl object of a page
// is slow to make, and the first page may show no number at all.
let formats: { integer: Intl.NumberFormat; oneDecimal: Intl.NumberFormat } | null = null;
const numberFormats = () =>
  (formats ??= {
    integer: new Intl.NumberFormat(current, { maximumFractionDigits: 0 }),
    oneDecimal: new Intl.NumberFormat(current, { minimumFractionDigits: 1, maximumFractionDigits: 1 }),
  });

/** The language texts and number formats follow; "vi" until the "general.language" setting says otherwise. */
export function language(): Language {
  return current;
}

/** Switches to `lang`, whose table must be loaded already (loadTable). */
export function setLanguage(lang: Language): void {
  if (!tables[lang]) throw new Error(`the "${lang}" texts are not loaded`);
  current = lang;
  formats = null;
}

/** "{name}", or the plural choice "{name|form for one|form for every other count}". */
const PLACEHOLDER = /\{([A-Za-z0-9_]+)(?:\|([^{}|]*)\|([^{}|]*))?\}/g;

/** The names of a text's placeholders and plural choices, each once, sorted. */
export function placeholderNames(text: string): string[] {
  return [...new Set([...text.matchAll(PLACEHOLDER)].map((m) => m[1]!))].sort();
}

/**
 * The count a value stands for: a number as it is, a text as written by `formatNumber` in the
 * current language (its group separators dropped).
 */
function countOf(value: string | number): number {
  if (typeof value === 'number') return value;
  const decimal = current === 'vi' ? ',' : '.';
  const digits = value.replace(new RegExp(`[^0-9${decimal}-]`, 'g'), '').replace(decimal, '.');
  return digits === '' ? Number.NaN : Number(digits);
}

/**
 * The text of `key` with each "{name}" placeholder replaced by its value, and each plural choice
 * "{name|one|other}" by the form the current language's plural rules pick for that value ("1 app",
 * "2 apps"). A placeholder without a value stays as written; a key missing from the tables
 * shows the key itself.
 */
export function t(key: string, vars?: Vars, table: Table = tables[current]!): string {
  const text = Object.prototype.hasOwnProperty.call(table, key) ? table[key]! : key;
  if (!vars) return text;
  return text.replace(PLACEHOLDER, (whole, name: string, one: string | undefined, other: string | undefined) => {
    if (!Object.prototype.hasOwnProperty.call(vars, name)) return whole;
    if (one === undefined) return String(vars[name]);
    const n = countOf(vars[name]!);
    return Number.isFinite(n) && pluralRules().select(n) === 'one' ? one : other!;
  });
}

let plurals: { lang: Language; rules: Intl.PluralRules } | null = null;
function pluralRules(): Intl.PluralRules {
  if (plurals?.lang !== current) plurals = { lang: current, rules: new Intl.PluralRules(current) };
  return plurals.rules;
}

export function formatNumber(n: number, decimals = 0): string {
  if (decimals === 0) return numberFormats().integer.format(n);
  return new Intl.NumberFormat(current, { minimumFractionDigits: decimals, maximumFractionDigits: decimals }).format(n);
}

const two = (n: number) => String(n).padStart(2, '0');

/** Two-digit day, two-digit month and four-digit year, in local time: "05/03/2026". */
export function formatDate(at: Date | number): string {
  const d = typeof at === 'number' ? new Date(at) : at;
  return `${two(d.getDate())}/${two(d.getMonth() + 1)}/${String(d.getFullYear()).padStart(4, '0')}`;
}

/** 24-hour time in local time: "08:05". */
export function formatTime(at: Date | number): string {
  const d = typeof at === 'number' ? new Date(at) : at;
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function formatDateTime(at: Date | number): string {
  return `${formatTime(at)} ${formatDate(at)}`;
}

/** A badge count: 100 or more shows "99+". */
export function formatCount(n: number): string {
  return n >= 100 ? '99+' : numberFormats().integer.format(n);
}

export const GIB = 1_073_741_824;
export const MIB = 1_048_576;

/** Bytes in GB with one decimal; a positive value below 0.1 shows as "<0,1". */
export function formatGB(bytes: number): string {
  const gb = bytes / GIB;
  if (gb > 0 && gb < 0.1) return '<' + numberFormats().oneDecimal.format(0.1);
  // Round first so that 0.95 GB shows "1,0" and never "0,9" from a binary rounding quirk.
  return numberFormats().oneDecimal.format(Math.round(gb * 10) / 10);
}

/** Whole megabytes (bytes / 1,048,576, rounded). */
export function toMB(bytes: number): number {
  return Math.round(bytes / MIB);
}

/** A size for progress texts: whole KB below 1 MB ("340 KB"; a few bytes are "1 KB"), else whole MB. */
export function formatSize(bytes: number): string {
  if (bytes <= 0) return '0 KB';
  if (bytes < MIB) return numberFormats().integer.format(Math.ceil(bytes / 1024)) + ' KB';
  return numberFormats().integer.format(toMB(bytes)) + ' MB';
}
