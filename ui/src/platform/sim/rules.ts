// Validity rules and text forms that the simulator shares with the launcher core.

/**
 * A text between double quotes with backslash, quote, tab, CR, LF and NUL escaped and any other
 * control or invisible formatting character written as \u{hex}: the quoted form that error
 * messages use for names the user or the page supplied.
 */
export function quoted(text: string): string {
  let out = '"';
  for (const ch of text) {
    switch (ch) {
      case '\\':
        out += '\\\\';
        break;
      case '"':
        out += '\\"';
        break;
      case '\t':
        out += '\\t';
        break;
      case '\r':
        out += '\\r';
        break;
      case '\n':
        out += '\\n';
        break;
      case '\0':
        out += '\\0';
        break;
      default:
        if (/[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Cs}]/u.test(ch)) {
          out += '\\u{' + ch.codePointAt(0)!.toString(16) + '}';
        } else {
          out += ch;
        }
    }
  }
  return out + '"';
}

/** Key of the interface's key/value store: 1-128 of A-Z a-z 0-9 - . _, not ".", no "..". */
export function isValidStorageKey(key: string): boolean {
  if (!/^[A-Za-z0-9._-]{1,128}$/.test(key)) return false;
  if (key.length === 1) return key !== '.';
  return !key.includes('..');
}

/** Application id: 1-64 of A-Z a-z 0-9 - . _, never containing "..". */
export function isValidAppId(id: string): boolean {
  return /^[A-Za-z0-9._-]{1,64}$/.test(id) && !id.includes('..');
}

const CREDENTIAL_PREFIX = 'orvane/';

/** The credential entry's name (the "orvane/" prefix removed once), or null when invalid. */
export function credentialEntryName(name: string): string | null {
  const rest = name.startsWith(CREDENTIAL_PREFIX) ? name.slice(CREDENTIAL_PREFIX.length) : name;
  return /^[A-Za-z0-9._/-]{1,64}$/.test(rest) ? rest : null;
}

/** A secret may take at most this many bytes as UTF-16 (1,280 code units). */
export const CREDENTIAL_MAX_UTF16_BYTES = 2560;

const RFC3339 =
  /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/;

/** Milliseconds since the epoch of an RFC 3339 date-time text, or null when it is not one. */
export function parseRfc3339(text: string): number | null {
  const m = RFC3339.exec(text);
  if (!m) return null;
  const [year, month, day, hour, minute, second] = m.slice(1, 7).map(Number) as [
    number,
    number,
    number,
    number,
    number,
    number,
  ];
  const fraction = m[7] ? Number('0' + m[7]) : 0;
  const zone = m[8]!;
  if (month < 1 || month > 12 || day < 1) return null;
  const daysInMonth = new Date(Date.UTC(year, month, 0)).getUTCDate();
  if (day > daysInMonth || hour > 23 || minute > 59 || second > 60) return null;
  let offsetMinutes = 0;
  if (zone !== 'Z' && zone !== 'z') {
    const oh = Number(zone.slice(1, 3));
    const om = Number(zone.slice(4, 6));
    if (oh > 23 || om > 59) return null;
    offsetMinutes = (zone[0] === '-' ? -1 : 1) * (oh * 60 + om);
  }
  const utc = Date.UTC(year, month - 1, day, hour, minute, Math.min(second, 59));
  return utc - offsetMinutes * 60_000 + Math.round(fraction * 1000);
}

/** RFC 3339 in UTC with whole seconds and "Z": 2026-12-15T01:41:18Z. */
export function rfc3339Seconds(ms: number): string {
  return new Date(Math.floor(ms / 1000) * 1000).toISOString().replace('.000Z', 'Z');
}

const UUID_GROUPS = /^([0-9a-fA-F]{8})-([0-9a-fA-F]{4})-([0-9a-fA-F]{4})-([0-9a-fA-F]{4})-([0-9a-fA-F]{12})$/;

/** The lower-case hyphenated form of a UUID in any usual text form, or null. */
export function normaliseUuid(text: string): string | null {
  let body = text;
  if (/^[0-9a-fA-F]{32}$/.test(body)) {
    body = [
      body.slice(0, 8),
      body.slice(8, 12),
      body.slice(12, 16),
      body.slice(16, 20),
      body.slice(20),
    ].join('-');
  } else if (body.startsWith('{') && body.endsWith('}')) {
    body = body.slice(1, -1);
  } else if (body.startsWith('urn:uuid:')) {
    body = body.slice('urn:uuid:'.length);
  }
  return UUID_GROUPS.test(body) ? body.toLowerCase() : null;
}

const MODIFIERS = new Set([
  'ALT',
  'OPTION',
  'CONTROL',
  'CTRL',
  'SHIFT',
  'SUPER',
  'CMD',
  'COMMAND',
  'META',
  'COMMANDORCONTROL',
  'COMMANDORCTRL',
  'CMDORCTRL',
  'CMDORCONTROL',
]);

const NAMED_KEYS = new Set([
  'SPACE',
  'ENTER',
  'TAB',
  'ESCAPE',
  'ESC',
  'BACKSPACE',
  'DELETE',
  'INSERT',
  'HOME',
  'END',
  'PAGEUP',
  'PAGEDOWN',
  'ARROWUP',
  'UP',
  'ARROWDOWN',
  'DOWN',
  'ARROWLEFT',
  'LEFT',
  'ARROWRIGHT',
  'RIGHT',
  'BACKQUOTE',
  'BACKSLASH',
  'BRACKETLEFT',
  'BRACKETRIGHT',
  'COMMA',
  'EQUAL',
  'MINUS',
  'PERIOD',
  'QUOTE',
  'SEMICOLON',
  'SLASH',
  ...['ADD', 'SUBTRACT', 'MULTIPLY', 'DIVIDE', 'DECIMAL', 'ENTER', 'EQUAL'].flatMap((k) => ['NUMPAD' + k, 'NUM' + k]),
]);

function isKeyWord(word: string): boolean {
  return (
    NAMED_KEYS.has(word) ||
    /^(KEY)?[A-Z]$/.test(word) ||
    /^(DIGIT)?[0-9]$/.test(word) ||
    /^(NUMPAD|NUM)[0-9]$/.test(word) ||
    /^F([1-9]|1[0-9]|2[0-4])$/.test(word)
  );
}

/** Whether a hotkey text such as "Ctrl+Alt+Space" names modifiers and exactly one key. */
export function isValidHotkey(combo: string): boolean {
  const words = combo.split('+').map((w) => w.trim().toUpperCase());
  let keys = 0;
  for (const word of words) {
    if (MODIFIERS.has(word)) continue;
    if (!isKeyWord(word)) return false;
    keys += 1;
  }
  return keys === 1;
}
