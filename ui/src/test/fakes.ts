// Test doubles shared by the platform tests.

import type { PlatformTransport, Unlisten } from '../platform/transport';
import type { JsonValue } from '../platform/types';
import type { StorageLike } from '../platform/sim/state';

/** A transport that records invocations and answers from a script. */
export function recordingTransport(answer: (command: string, args: Record<string, unknown>) => unknown = () => null) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const transport: PlatformTransport = {
    invoke(command, args) {
      calls.push({ command, args });
      return Promise.resolve().then(() => answer(command, args));
    },
    listen: () => Promise.resolve(() => {}),
  };
  return { transport, calls };
}

/**
 * A transport whose listener registrations complete only when the test says so, with a way to
 * emit events to the registered handlers.
 */
export function deferredListenTransport() {
  const handlers = new Map<string, Set<(p: JsonValue) => void>>();
  const pending: { event: string; handler: (p: JsonValue) => void; resolve: (u: Unlisten) => void; reject: (e: unknown) => void }[] = [];
  let unlistenCalls = 0;
  const transport: PlatformTransport = {
    invoke: () => Promise.resolve(null),
    listen(event, handler) {
      return new Promise<Unlisten>((resolve, reject) => pending.push({ event, handler, resolve, reject }));
    },
  };
  return {
    transport,
    /** Completes every pending registration. */
    register() {
      for (const p of pending.splice(0)) {
        let set = handlers.get(p.event);
        if (!set) handlers.set(p.event, (set = new Set()));
        set.add(p.handler);
        p.resolve(() => {
          unlistenCalls += 1;
          set!.delete(p.handler);
        });
      }
    },
    /** Fails every pending registration. */
    refuse(reason: unknown) {
      for (const p of pending.splice(0)) p.reject(reason);
    },
    emit(event: string, payload: JsonValue) {
      for (const h of handlers.get(event) ?? []) h(payload);
    },
    listenerCount: (event: string) => handlers.get(event)?.size ?? 0,
    get unlistenCalls() {
      return unlistenCalls;
    },
  };
}

/** Web Storage over a Map; `failWrites` makes every setItem throw like a full quota. */
export class MemoryStorage implements StorageLike {
  readonly items = new Map<string, string>();
  failWrites = false;

  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    if (this.failWrites) throw new Error('quota exceeded');
    this.items.set(key, String(value));
  }
  removeItem(key: string): void {
    this.items.delete(key);
  }
}

/** Lets pending promise callbacks run (works under fake timers too). */
export async function flush(): Promise<void> {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
}
