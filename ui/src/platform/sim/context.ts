// What every domain of the simulator is built from: the stored data, the page's environment,
// the clock, the log and the event sender, plus the small helpers their command bodies share.

import type { MethodName } from '../methods';
import type { JsonValue } from '../types';
import type { SimEnvironment } from './environment';
import type { SimStore } from './state';

export const LAUNCHER_VERSION: string = __LAUNCHER_VERSION__;

export type SimLog = Pick<Console, 'debug' | 'info' | 'warn' | 'error'>;

export interface SimContext {
  readonly store: SimStore;
  readonly env: SimEnvironment;
  now(): number;
  readonly log: SimLog;
  /** Sends an event to the page's listeners, as the core would. */
  emit(event: string, payload: JsonValue): void;
}

/** One command body: takes the decoded arguments, answers the result or rejects. */
export type Handler = (args: Record<string, unknown>) => unknown;

/** The command bodies one domain answers, by method name. */
export type Commands<K extends MethodName> = Record<K, Handler>;

/** A text argument the method table declares required (decoding has checked its kind). */
export const text = (a: Record<string, unknown>, key: string): string => a[key] as string;

/** A text argument the method table declares optional. */
export const optText = (a: Record<string, unknown>, key: string): string | undefined =>
  a[key] as string | undefined;

export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}
