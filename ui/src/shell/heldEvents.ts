// The core's events for work that starts later than the page: heard from now on, kept until the
// work is there to handle them.

import { LISTENED_EVENTS, type Platform } from '../platform';

export interface HeldEvents {
  /** The platform whose `on` hands held events to its listeners at `release`. */
  readonly platform: Platform;
  /** Gives every event heard so far, in order, to the listeners added until now; later events pass straight on. */
  release(): void;
  /** Stops listening. */
  stop(): void;
}

export function holdEvents(platform: Platform): HeldEvents {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const held: [string, unknown][] = [];
  let released = false;
  const deliver = (name: string, payload: unknown) => {
    for (const handler of [...(listeners.get(name) ?? [])]) handler(payload);
  };
  const offs = LISTENED_EVENTS.map((name) =>
    platform.on(name, (payload) => {
      if (released) deliver(name, payload);
      else held.push([name, payload]);
    }),
  );
  const on = ((name: string, handler: (payload: unknown) => void) => {
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const own = (payload: unknown) => handler(payload);
    set.add(own);
    return () => void set.delete(own);
  }) as Platform['on'];
  return {
    platform: Object.freeze({ ...platform, on }),
    release() {
      if (released) return;
      released = true;
      for (const [name, payload] of held.splice(0)) deliver(name, payload);
    },
    stop() {
      held.length = 0;
      offs.forEach((off) => off());
    },
  };
}
