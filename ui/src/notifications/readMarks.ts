// The read marks of one page: sent to the service, and those that waited for the network sent
// again in order by the main page's background work (at start, when the network is back and
// after sign-in), whatever page is open. The inbox listens to redraw what the service now says.

import type { Services } from '../shell/services';
import { ReadQueue, type ReadMark } from './inbox';

export interface ReadMarks {
  readonly queue: ReadQueue;
  send(mark: ReadMark): Promise<unknown>;
  /** Sends the waiting marks (one run at a time); answers how many went out. */
  replay(): Promise<number>;
  /** Called after a replay sent at least one mark. */
  onReplayed(listener: () => void): () => void;
}

// Keyed by the page-wide store: the background work holds a copy of the services (with its own
// event source), and the page and its background work must share one.
const made = new WeakMap<object, ReadMarks>();

export function readMarks(s: Services): ReadMarks {
  let marks = made.get(s.app);
  if (marks) return marks;
  const queue = new ReadQueue(s.local);
  const listeners = new Set<() => void>();
  const send = (m: ReadMark) => s.api.post('/api/me/notifications/read', m, { idempotent: true });
  let running: Promise<number> | null = null;
  marks = {
    queue,
    send,
    replay() {
      // The marks are the signed-in user's; they wait while there is no user or no network.
      if (!s.session.isSignedIn() || !s.app.getState().online) return Promise.resolve(0);
      running ??= queue
        .replay(send)
        .then((n) => {
          if (n > 0) listeners.forEach((f) => f());
          return n;
        })
        .finally(() => {
          running = null;
        });
      return running;
    },
    onReplayed(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  made.set(s.app, marks);
  return marks;
}
