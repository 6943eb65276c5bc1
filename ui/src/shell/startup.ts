// What the page does once at load: its role, the "launch" parameter of the first address,
// session restore, and, in the main page, the background work and the deep-link dispatcher.

import { applyStoredLanguage } from '../i18n/language';
import { isLaunchId } from '../launch/links';
import { launchFromLink } from '../launch/launch';
import { startBackground } from './background';
import type { PageRole, Services } from './services';

/** The quick panel loads the same page at "/tray-panel". */
export function roleOf(hash: string): PageRole {
  const path = hash.replace(/^#/, '').split('?')[0] ?? '';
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

/** Starts the page's services; returns the stop function. */
export function startPage(s: Services, firstHash: string, replaceHash: (hash: string) => void): () => void {
  void applyStoredLanguage(s.startSettings());
  const restored = s.session.restore().catch(() => undefined);
  if (s.role !== 'main') return () => {};
  const stops: (() => void)[] = [];
  stops.push(startBackground(s));
  stops.push(s.deepLinks.start(restored));
  const launch = takeLaunchParam(firstHash);
  if (launch.hash !== null) replaceHash(launch.hash);
  if (launch.appId !== null) {
    const appId = launch.appId;
    void restored.then(() => launchFromLink(s.launch, { appId, args: [] }));
  }
  return () => stops.forEach((f) => f());
}
