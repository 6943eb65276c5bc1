// The simulator's side of the bridge: looks a command up in the method table, decodes its
// arguments with the core's rules, runs its body and answers as the core would, keeping a log
// of the calls and the failures tests inject.

import { COMMAND_TO_METHOD, METHODS, commandName, type MethodName } from '../methods';
import { errorText, type Handler } from './context';
import { Rejection, decodeArgs } from './decode';

const CALL_LOG_MAX = 1000;

/** One command as the simulator answered it, for tests. */
export interface SimCall {
  seq: number;
  at: number;
  command: string;
  args: Record<string, unknown>;
  ok: boolean;
  result?: unknown;
  error?: string;
}

export interface SimBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** The commands answered so far, oldest first (the last 1,000), of one command or all. */
  calls(command?: string): SimCall[];
  clearCalls(): void;
  /** Makes the next `times` calls of a command (or method name) reject with `text`. */
  fail(command: string, text: string, times: number | null): void;
  clearFailures(): void;
}

export function createSimBridge(handlers: Record<MethodName, Handler>, now: () => number): SimBridge {
  const callLog: SimCall[] = [];
  let callSeq = 0;
  const failures = new Map<string, { text: string; left: number | null }[]>();

  function logCall(entry: Omit<SimCall, 'seq' | 'at'>): void {
    callSeq += 1;
    callLog.push({ ...entry, seq: callSeq, at: now() });
    if (callLog.length > CALL_LOG_MAX) callLog.splice(0, callLog.length - CALL_LOG_MAX);
  }

  function injectedFailure(command: string, method: string): string | null {
    for (const key of [command, method, commandName(method)]) {
      const list = failures.get(key);
      const next = list?.[0];
      if (!list || !next) continue;
      if (next.left !== null) {
        next.left -= 1;
        if (next.left <= 0) list.shift();
        if (list.length === 0) failures.delete(key);
      }
      return next.text;
    }
    return null;
  }

  async function answer(command: string, args: Record<string, unknown>): Promise<unknown> {
    const method = COMMAND_TO_METHOD.get(command);
    if (method === undefined) throw `Command ${command} not found`;
    let result: unknown;
    try {
      const decoded = decodeArgs(command, METHODS[method].args, args);
      const injected = injectedFailure(command, method);
      if (injected !== null) throw new Rejection(injected);
      result = await handlers[method](decoded);
    } catch (err) {
      if (err instanceof Rejection) throw err.text;
      // A body that fails unexpectedly still answers, once, as the core does.
      throw `E-SYS-003: ${errorText(err)}`;
    }
    return result === undefined ? null : JSON.parse(JSON.stringify(result));
  }

  return {
    async invoke(command, args) {
      const copy = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
      try {
        const result = await answer(command, args);
        logCall({ command, args: copy, ok: true, result });
        return result;
      } catch (err) {
        logCall({ command, args: copy, ok: false, error: typeof err === 'string' ? err : errorText(err) });
        throw err;
      }
    },
    calls: (command) =>
      command === undefined
        ? [...callLog]
        : callLog.filter((c) => c.command === command || c.command === commandName(command)),
    clearCalls: () => {
      callLog.length = 0;
    },
    fail(command, textValue, times) {
      if (times !== null && (!Number.isInteger(times) || times < 1)) {
        throw new RangeError('times must be a whole number of 1 or more, or null');
      }
      const list = failures.get(command) ?? [];
      list.push({ text: textValue, left: times });
      failures.set(command, list);
    },
    clearFailures: () => failures.clear(),
  };
}
