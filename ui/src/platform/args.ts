// Turns a platform method's positional arguments into the command's argument object.

import type { MethodSpec } from './methods';

/**
 * A copy of a value with every object key whose value is undefined left out, at any depth.
 * Array slots keep their places (undefined there becomes null, as JSON writes it).
 */
export function withoutUndefined(value: unknown): unknown {
  if (Array.isArray(value)) return value.map((v) => (v === undefined ? null : withoutUndefined(v)));
  if (value !== null && typeof value === 'object' && isPlainObject(value)) {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) {
      if (v !== undefined) out[k] = withoutUndefined(v);
    }
    return out;
  }
  return value;
}

function isPlainObject(value: object): boolean {
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

/**
 * The argument object of a call: each positional argument under its name from the table row.
 * An argument left out (undefined) is absent from the object; an explicit null is sent as null.
 */
export function packArgs(
  method: string,
  spec: MethodSpec,
  positional: readonly unknown[],
): Record<string, unknown> {
  if (positional.length > spec.args.length) {
    throw new TypeError(
      `${method} takes ${spec.args.length} argument(s), ${positional.length} given`,
    );
  }
  const out: Record<string, unknown> = {};
  spec.args.forEach((arg, i) => {
    const value = positional[i];
    if (value !== undefined) out[arg.name] = withoutUndefined(value);
  });
  return out;
}
