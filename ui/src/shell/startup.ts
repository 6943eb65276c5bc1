// What the page does once at load: its role, the "launch" parameter of the first address,
// session restore, and, in the main page, the background work and the deep-link dispatcher.

import { applyStoredLanguage } from '../i18n/language';
import { isLaunchId } from '../launch/links';
import { launchFromLink } from '../launch/launch';
import { holdEvents } from './heldEvents';
import { syncPages } from './pageSync';
import { hashPath, sessionDecidesStart, startRoute } from './routes';
import type { PageRole, Services } from './services';

/** The quick panel loads the same page at "/tray-panel". */
export function roleOf(hash: string): PageRole {
  const path = hashPath(hash);
  return path === '/tray-panel' || path.startsWith('/tray-panel/') ? 'panel' : 'main';
}

/**
 * Takes the "launch" parameter out of the first address: answers the id when it is valid, and
 * the hash without the parameter (null when there was none).
 */
export function takeLaunchParam(hash: string): { appId: string | null; hash: string | null } {
  const h = hash.replace(/^#/, '');
  const q = h.indexOf('?');
  if (q < 0) return { appId: null, hash: null };
  const params = new URLSearchParams(h.slice(q + 1));
  if (!params.has('launch')) return { appId: null, hash: null };
  const id = params.get('launch') ?? '';
  params.delete('launch');
  const rest = params.toString();
  return { appId: isLaunchId(id) ? id : null, hash: '#' + h.slice(0, q) + (rest ? '?' + rest : '') };
}

/**
 * Where the first address `hash` leads when it is "/" (the start route), once the settings read
 * at start and, where they leave it open, the restored session have decided it; null for any
 * other address.
 */
export async function firstRoute(s: Services, hash: string): Promise<string | null> {
  const path = hashPath(hash);
  if (path !== '/') return null;
  const settings = await s.startSettings();
  if (sessionDecidesStart(settings)) {
    await new Promise<void>((known) => {
      if (s.session.store.getState().status !== 'restoring') return known();
      const stop = s.session.store.subscribe((st) => {
        if (st.status === 'restoring') return;
        stop();
        known();
      });
    });
  }
  return startRoute(settings, s.session.isSignedIn());
}

/**
 * Starts the page's services; returns the stop function. The main page's background work
 * starts once `backgroundWhen` settles (the first page is on screen): the core's events sent
 * before then are held and handed to it as it starts.
 */
export function startPage(s: Services, firstHash: string, replaceHash: (hash: string) => void, backgroundWhen: Promise<unknown> = Promise.resolve()): () => void {
  void applyStoredLanguage(s.startSettings());
  const restored = s.session.restore().catch(() => undefined);
  // The quick panel follows the main page's language and session at once.
  const sync = syncPages(s);
  if (s.role !== 'main') return sync;
  const stops: (() => void)[] = [sync];
  stops.push(s.notify.start());
  const held = holdEvents(s.platform);
  let stopped = false;
  stops.push(() => {
    stopped = true;
    held.stop();
  });
  void backgroundWhen
    .then(() => import('./background'))
    .then(({ startBackground }) => {
      if (stopped) return;
      stops.push(startBackground({ ...s, platform: held.platform }));
      held.release();
    })
    .catch((err: unknown) => console.error('[startup] background work', err));
  stops.push(s.deepLinks.start(restored));
  const launch = takeLaunchParam(firstHash);
  if (launch.hash !== null) replaceHash(launch.hash);
  if (launch.appId !== null) {
    const appId = launch.appId;
    void restored.then(() => launchFromLink(s.launch, { appId, args: [] }));
  }
  return () => stops.splice(0).forEach((f) => f());
}
