'use strict';
// JSON for signed documents: a strict reader that keeps integers exact and tells them apart
// from other numbers, the canonical form that signatures cover, and a plain writer.
//
// Values read by parseJson: null, true, false, strings, BigInt for integers that fit in 64 bits
// (-2^63 .. 2^64-1), JsonFloat for every other number, arrays, and Map for objects (members in
// document order; a repeated key keeps its first position and its last value). The writers
// also take plain JS objects and numbers, as the release tree builds its documents from them.

const UINT64_MAX = (1n << 64n) - 1n;
const INT64_MIN = -(1n << 63n);
const DEFAULT_MAX_DEPTH = 512;

class JsonFloat {
  constructor(value) {
    this.value = value;
  }
}

class JsonSyntaxError extends Error {}

function parseJson(text, { maxDepth = DEFAULT_MAX_DEPTH } = {}) {
  let pos = 0;

  const fail = (what) => {
    throw new JsonSyntaxError(`${what} at offset ${pos}`);
  };
  const skipSpace = () => {
    while (pos < text.length) {
      const c = text.charCodeAt(pos);
      if (c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d) pos++;
      else break;
    }
  };
  const describe = () => {
    if (pos >= text.length) return 'unexpected end of input';
    const c = text.codePointAt(pos);
    const shown = c < 0x20 || c === 0xfeff ? `U+${c.toString(16).toUpperCase().padStart(4, '0')}` : String.fromCodePoint(c);
    return `unexpected character '${shown}'`;
  };

  const readString = () => {
    pos++; // opening quote
    let out = '';
    let runStart = pos;
    for (;;) {
      if (pos >= text.length) fail('unterminated string');
      const c = text.charCodeAt(pos);
      if (c === 0x22) {
        out += text.slice(runStart, pos);
        pos++;
        return out;
      }
      if (c < 0x20) fail('control character in string');
      if (c !== 0x5c) {
        pos++;
        continue;
      }
      out += text.slice(runStart, pos);
      const e = text[pos + 1];
      pos += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          const unit = readHex4();
          if (unit >= 0xdc00 && unit <= 0xdfff) fail('lone low surrogate in string');
          if (unit >= 0xd800 && unit <= 0xdbff) {
            if (text[pos] !== '\\' || text[pos + 1] !== 'u') fail('high surrogate without its low half');
            pos += 2;
            const low = readHex4();
            if (low < 0xdc00 || low > 0xdfff) fail('high surrogate without its low half');
            out += String.fromCharCode(unit, low);
          } else {
            out += String.fromCharCode(unit);
          }
          break;
        }
        default:
          pos -= 1;
          fail('invalid escape in string');
      }
      runStart = pos;
    }
  };
  const readHex4 = () => {
    const hex = text.slice(pos, pos + 4);
    if (!/^[0-9a-fA-F]{4}$/.test(hex)) fail('invalid \\u escape');
    pos += 4;
    return parseInt(hex, 16);
  };

  const numberPattern = /-?(?:0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/y;
  const readNumber = () => {
    numberPattern.lastIndex = pos;
    const m = numberPattern.exec(text);
    if (!m) fail('invalid number');
    const literal = m[0];
    pos += literal.length;
    if (m[1] === undefined && m[2] === undefined) {
      const n = BigInt(literal);
      if (n >= INT64_MIN && n <= UINT64_MAX) return n;
    }
    const value = Number(literal);
    if (!Number.isFinite(value)) {
      pos -= literal.length;
      fail('number out of range');
    }
    return new JsonFloat(value);
  };

  const readValue = (depth) => {
    skipSpace();
    if (pos >= text.length) fail('unexpected end of input');
    const c = text[pos];
    if (c === '{' || c === '[') {
      if (depth >= maxDepth) fail(`nesting deeper than ${maxDepth}`);
      return c === '{' ? readObject(depth + 1) : readArray(depth + 1);
    }
    if (c === '"') return readString();
    if (c === '-' || (c >= '0' && c <= '9')) return readNumber();
    for (const [word, value] of [['true', true], ['false', false], ['null', null]]) {
      if (text.startsWith(word, pos)) {
        pos += word.length;
        return value;
      }
    }
    fail(describe());
  };
  const readObject = (depth) => {
    pos++;
    const out = new Map();
    skipSpace();
    if (text[pos] === '}') {
      pos++;
      return out;
    }
    for (;;) {
      skipSpace();
      if (text[pos] !== '"') fail(`${describe()}, expected a member name`);
      const key = readString();
      skipSpace();
      if (text[pos] !== ':') fail(`${describe()}, expected ':'`);
      pos++;
      out.set(key, readValue(depth));
      skipSpace();
      if (text[pos] === ',') {
        pos++;
        continue;
      }
      if (text[pos] === '}') {
        pos++;
        return out;
      }
      fail(`${describe()}, expected ',' or '}'`);
    }
  };
  const readArray = (depth) => {
    pos++;
    const out = [];
    skipSpace();
    if (text[pos] === ']') {
      pos++;
      return out;
    }
    for (;;) {
      out.push(readValue(depth));
      skipSpace();
      if (text[pos] === ',') {
        pos++;
        continue;
      }
      if (text[pos] === ']') {
        pos++;
        return out;
      }
      fail(`${describe()}, expected ',' or ']'`);
    }
  };

  const value = readValue(0);
  skipSpace();
  if (pos < text.length) fail(`${describe()} after the value`);
  return value;
}

// Decodes UTF-8 bytes and reads them as JSON. Invalid UTF-8 and a byte order mark are refused.
function parseJsonBytes(bytes, options) {
  let text;
  try {
    text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    throw new JsonSyntaxError('the body is not valid UTF-8');
  }
  return parseJson(text, options);
}

// Escapes a string for the canonical form: quote and backslash with a backslash, the five short
// escapes, every other code point below U+0020 as \u00xx, everything else unchanged.
function writeString(s) {
  let out = '"';
  let runStart = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c >= 0x20 && c !== 0x22 && c !== 0x5c) continue;
    out += s.slice(runStart, i);
    runStart = i + 1;
    switch (c) {
      case 0x22: out += '\\"'; break;
      case 0x5c: out += '\\\\'; break;
      case 0x08: out += '\\b'; break;
      case 0x09: out += '\\t'; break;
      case 0x0a: out += '\\n'; break;
      case 0x0c: out += '\\f'; break;
      case 0x0d: out += '\\r'; break;
      default: out += '\\u00' + c.toString(16).padStart(2, '0');
    }
  }
  return out + s.slice(runStart) + '"';
}

// A number that is not an integer, in the compact form of the C++ side's JSON writer: the
// shortest digits that read back to the same double, placed as digits with ".0", as a decimal
// fraction when the point falls within 15 places (down to 0.0001), else in exponent form with
// at least two exponent digits ("1e+20", "1.5e-07").
function formatDouble(x) {
  if (x === 0) return Object.is(x, -0) ? '-0.0' : '0.0';
  const sign = x < 0 ? '-' : '';
  const [mantissa, exponent] = Math.abs(x).toExponential().split('e');
  const digits = mantissa.replace('.', '');
  const k = digits.length;
  const n = Number(exponent) + 1; // position of the decimal point after the first digit
  const maxExp = 15;
  const minExp = -4;
  let body;
  if (k <= n && n <= maxExp) {
    body = digits + '0'.repeat(n - k) + '.0';
  } else if (0 < n && n <= maxExp) {
    body = digits.slice(0, n) + '.' + digits.slice(n);
  } else if (minExp < n && n <= 0) {
    body = '0.' + '0'.repeat(-n) + digits;
  } else {
    const e = n - 1;
    const expText = (e < 0 ? '-' : '+') + String(Math.abs(e)).padStart(2, '0');
    body = (k === 1 ? digits : digits[0] + '.' + digits.slice(1)) + 'e' + expText;
  }
  return sign + body;
}

function writeNumber(v) {
  if (typeof v === 'bigint') return v.toString();
  if (v instanceof JsonFloat) return formatDouble(v.value);
  if (!Number.isFinite(v)) throw new TypeError('a JSON number must be finite');
  if (Number.isInteger(v) && v >= -(2 ** 63) && v <= 2 ** 64) {
    const n = BigInt(v);
    if (n >= INT64_MIN && n <= UINT64_MAX) return n.toString();
  }
  return formatDouble(v);
}

function isNumber(v) {
  return typeof v === 'number' || typeof v === 'bigint' || v instanceof JsonFloat;
}

function entriesOf(obj) {
  return obj instanceof Map ? [...obj.entries()] : Object.entries(obj);
}

function writeCanonical(v) {
  if (v === null) return 'null';
  if (v === true) return 'true';
  if (v === false) return 'false';
  if (typeof v === 'string') return writeString(v);
  if (isNumber(v)) return writeNumber(v);
  if (Array.isArray(v)) return '[' + v.map(writeCanonical).join(',') + ']';
  if (typeof v === 'object') {
    const members = entriesOf(v)
      .filter(([, value]) => value !== undefined)
      .map(([key, value]) => [Buffer.from(key, 'utf8'), key, value]);
    members.sort((a, b) => Buffer.compare(a[0], b[0]));
    return '{' + members.map(([, key, value]) => writeString(key) + ':' + writeCanonical(value)).join(',') + '}';
  }
  throw new TypeError(`cannot write ${typeof v} as JSON`);
}

// The canonical bytes of a value: no white space, object members sorted by the UTF-8 bytes of
// their keys at every level, arrays in order.
function canonicalBytes(value) {
  return Buffer.from(writeCanonical(value), 'utf8');
}

// Writes a value with members in their own order; indent 0 gives the compact form.
function stringify(value, indent = 0) {
  const nl = indent > 0 ? '\n' : '';
  const colon = indent > 0 ? ': ' : ':';
  const write = (v, depth) => {
    if (v === null || v === true || v === false) return String(v);
    if (typeof v === 'string') return writeString(v);
    if (isNumber(v)) return writeNumber(v);
    const pad = ' '.repeat(indent * (depth + 1));
    const close = ' '.repeat(indent * depth);
    if (Array.isArray(v)) {
      if (v.length === 0) return '[]';
      return '[' + nl + v.map((x) => pad + write(x, depth + 1)).join(',' + nl) + nl + close + ']';
    }
    if (typeof v === 'object') {
      const members = entriesOf(v).filter(([, x]) => x !== undefined);
      if (members.length === 0) return '{}';
      return '{' + nl + members.map(([k, x]) => pad + writeString(k) + colon + write(x, depth + 1)).join(',' + nl) + nl + close + '}';
    }
    throw new TypeError(`cannot write ${typeof v} as JSON`);
  };
  return write(value, 0);
}

// Turns a value read by parseJson into plain JS values (objects with no prototype, numbers),
// for control requests whose numbers are all small.
function toPlain(v) {
  if (typeof v === 'bigint') return Number(v);
  if (v instanceof JsonFloat) return v.value;
  if (Array.isArray(v)) return v.map(toPlain);
  if (v instanceof Map) {
    const out = Object.create(null);
    for (const [k, x] of v) out[k] = toPlain(x);
    return out;
  }
  return v;
}

module.exports = {
  JsonFloat,
  JsonSyntaxError,
  parseJson,
  parseJsonBytes,
  canonicalBytes,
  formatDouble,
  stringify,
  toPlain,
};
