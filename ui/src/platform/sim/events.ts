// The simulator's event channel: listeners by event name, each handed its own copy of the
// payload, so one listener's changes never reach another.

import type { Unlisten } from '../transport';
import type { JsonValue } from '../types';
import type { SimLog } from './context';

export interface SimEvents {
  emit(event: string, payload: JsonValue): void;
  listen(event: string, handler: (payload: JsonValue) => void): Promise<Unlisten>;
  /** Drops every listener. */
  clear(): void;
}

export function createSimEvents(log: SimLog): SimEvents {
  const listeners = new Map<string, Set<(payload: JsonValue) => void>>();
  return {
    emit(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      const text = JSON.stringify(payload ?? null);
      for (const handler of [...set]) {
        try {
          handler(JSON.parse(text) as JsonValue);
        } catch (err) {
          log.error('[platform] listener of', event, 'failed:', err);
        }
      }
    },
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (p: JsonValue) => handler(p);
      set.add(entry);
      return Promise.resolve(() => {
        listeners.get(event)?.delete(entry);
      });
    },
    clear: () => listeners.clear(),
  };
}
