// The one reader of deep links in the main page: it takes the core's pending link once at
// start and after each "platform://deep-link" event, and routes each link by kind. Pages ask
// this dispatcher for the sign-in and reset links; none of them reads the core's slot.

import { createStore, type StoreApi } from 'zustand/vanilla';
import type { Platform } from '../platform';
import { parseDeepLink, type DeepLink } from './links';
import { launchFromLink, type LaunchDeps } from './launch';

export type PageLink = Extract<DeepLink, { kind: 'auth' | 'reset' }>;

export interface DeepLinkState {
  /** The latest sign-in return link, until the sign-in page takes it. */
  auth: PageLink | null;
  /** The latest password-reset link, until the recovery page takes it. */
  reset: PageLink | null;
}

export interface DeepLinkDispatcher {
  readonly store: StoreApi<DeepLinkState>;
  /** Handles one link. */
  dispatch(url: string): Promise<void>;
  /** Takes (and forgets) the waiting link of a kind. */
  take(kind: 'auth' | 'reset'): PageLink | null;
  /** Reads the pending link once, then follows the events; returns the stop function. */
  start(ready: Promise<unknown>): () => void;
}

export function createDeepLinkDispatcher(platform: Platform, deps: LaunchDeps): DeepLinkDispatcher {
  const store = createStore<DeepLinkState>(() => ({ auth: null, reset: null }));

  async function dispatch(url: string): Promise<void> {
    const link = parseDeepLink(url);
    switch (link.kind) {
      case 'auth':
        store.setState({ auth: link });
        deps.navigate('/signin');
        return;
      case 'reset':
        store.setState({ reset: link });
        deps.navigate('/recover');
        return;
      case 'launch':
        await launchFromLink(deps, { appId: link.appId, args: link.args });
        return;
      default:
        void platform.logWrite('warn', 'deep link refused').catch(() => {});
    }
  }

  async function takePending(): Promise<string | null> {
    try {
      return await platform.getPendingDeepLink();
    } catch {
      return null;
    }
  }

  return {
    store,
    dispatch,
    take(kind) {
      const link = store.getState()[kind];
      if (link) store.setState({ [kind]: null } as Partial<DeepLinkState>);
      return link;
    },
    start(ready) {
      let stopped = false;
      // Events that arrive before the session is known wait for it, in order.
      let chain: Promise<unknown> = ready.catch(() => undefined).then(async () => {
        if (stopped) return;
        const pending = await takePending();
        if (pending !== null && !stopped) await dispatch(pending);
      });
      const off = platform.on('deep-link', (payload) => {
        const url = typeof payload?.url === 'string' ? payload.url : null;
        chain = chain.then(async () => {
          if (stopped) return;
          // The core also keeps the link as pending: take it so it is never read again, and
          // act on it only when it is another link than the event's.
          const pending = await takePending();
          if (url !== null) await dispatch(url);
          if (pending !== null && pending !== url) await dispatch(pending);
        });
      });
      return () => {
        stopped = true;
        off();
      };
    },
  };
}
