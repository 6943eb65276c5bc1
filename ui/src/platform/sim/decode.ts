// Argument decoding with the launcher core's rules and rejection texts, for the simulator.

import type { ArgSpec, ArgType } from '../methods';

/** A rejected command: `text` is exactly what the core would reject with. */
export class Rejection {
  constructor(readonly text: string) {}
}

/** Rejects the running command with "CODE: message". */
export function fail(code: string, message: string): never {
  throw new Rejection(`${code}: ${message}`);
}

class ReadError extends Error {}

function kindOf(v: unknown): string {
  if (v === null) return 'null';
  if (Array.isArray(v)) return 'array';
  if (typeof v === 'string') return 'text';
  if (typeof v === 'object') return 'object';
  return typeof v;
}

function readText(v: unknown): string {
  if (typeof v !== 'string') throw new ReadError(`expected text, found ${kindOf(v)}`);
  return v;
}

function readBool(v: unknown): boolean {
  if (typeof v !== 'boolean') throw new ReadError(`expected boolean, found ${kindOf(v)}`);
  return v;
}

function readU32(v: unknown): number {
  if (typeof v !== 'number') {
    throw new ReadError(`expected an unsigned 32-bit integer, found ${kindOf(v)}`);
  }
  if (!Number.isInteger(v) || v < 0 || v > 0xffffffff) {
    throw new ReadError(`expected an unsigned 32-bit integer, found ${v}`);
  }
  return v;
}

function readTextList(v: unknown): string[] {
  if (!Array.isArray(v)) throw new ReadError(`expected a list of texts, found ${kindOf(v)}`);
  return v.map((item, i) => {
    if (typeof item !== 'string') throw new ReadError(`item ${i}: expected text, found ${kindOf(item)}`);
    return item;
  });
}

type FieldReader = (v: unknown) => unknown;

interface FieldSpec {
  read: FieldReader;
  /** Absent (or null) fields get this value; without it the field is required. */
  default?: unknown;
}

const nullableText: FieldSpec = { read: readText, default: null };

const RECORDS: Record<string, Record<string, FieldSpec>> = {
  LaunchOptions: { args: { read: readTextList } },
  StartJobOptions: {
    version: nullableText,
    channel: nullableText,
    automatic: { read: readBool, default: false },
    installDir: nullableText,
  },
  OsNotification: {
    id: { read: readText },
    kind: { read: readText },
    title: { read: readText },
    body: { read: readText },
    target: nullableText,
    important: { read: readBool, default: false },
  },
  TrayStateInput: {
    unread: { read: readU32 },
    updates: { read: readU32 },
    online: { read: readBool },
    attention: nullableText,
    paused: { read: readBool },
  },
  AppRequestResponse: {
    ok: { read: readBool },
    data: { read: (v) => v, default: null },
    errorCode: nullableText,
  },
};

/** Reads a record: listed fields in order, unknown keys ignored. */
function readRecord(name: string, v: unknown): Record<string, unknown> {
  const fields = RECORDS[name]!;
  if (v === null || typeof v !== 'object' || Array.isArray(v)) {
    throw new ReadError(`expected struct ${name}, found ${kindOf(v)}`);
  }
  const src = v as Record<string, unknown>;
  const out: Record<string, unknown> = {};
  for (const [key, field] of Object.entries(fields)) {
    const value = src[key];
    const absent = value === undefined || (value === null && 'default' in field);
    if (absent) {
      if (!('default' in field)) throw new ReadError(`missing field "${key}" in struct ${name}`);
      out[key] = field.default;
      continue;
    }
    try {
      out[key] = field.read(value);
    } catch (e) {
      if (e instanceof ReadError) throw new ReadError(`struct ${name} field "${key}": ${e.message}`);
      throw e;
    }
  }
  return out;
}

function readArg(type: ArgType, v: unknown): unknown {
  switch (type) {
    case 'text':
      return readText(v);
    case 'u32':
      return readU32(v);
    case 'any':
      return v;
    default:
      return readRecord(type, v);
  }
}

/**
 * Decodes a command's argument object in the order of its argument list. A required key that is
 * absent, or a value of the wrong kind, rejects the command with the core's argument error; an
 * optional argument that is absent or null is left out of the result; unknown keys are ignored.
 */
export function decodeArgs(
  command: string,
  specs: readonly ArgSpec[],
  args: unknown,
): Record<string, unknown> {
  const src =
    args !== null && typeof args === 'object' && !Array.isArray(args)
      ? (args as Record<string, unknown>)
      : {};
  const out: Record<string, unknown> = {};
  for (const spec of specs) {
    const has = Object.prototype.hasOwnProperty.call(src, spec.name) && src[spec.name] !== undefined;
    const invalid = (reason: string) =>
      new Rejection(`invalid args \`${spec.name}\` for command \`${command}\`: ${reason}`);
    if (!has) {
      if (spec.optional) continue;
      throw invalid(`command ${command} missing required key ${spec.name}`);
    }
    const value = src[spec.name];
    if (spec.optional && value === null) continue;
    try {
      out[spec.name] = readArg(spec.type, value);
    } catch (e) {
      if (e instanceof ReadError) throw invalid(e.message);
      throw e;
    }
  }
  return out;
}
