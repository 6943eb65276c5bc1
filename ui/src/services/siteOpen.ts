// Opening a page of the product's or the tool site from the account's pages, with the page's
// own text when no browser opened it.

import { openWebPage, type WebTarget } from '../home/webOpen';
import type { Services } from '../shell/services';

/**
 * Opens `next` on a target's site (signed in through the hand-off where it can). True when a
 * browser opened it; false when none did (`onFailed` runs then) or the session had ended.
 */
export async function openSitePage(s: Services, target: WebTarget, next: string, onFailed: () => void): Promise<boolean> {
  let how;
  try {
    how = await openWebPage(s, target, next);
  } catch {
    how = 'failed' as const;
  }
  if (how === 'failed') onFailed();
  return how === 'handoff' || how === 'fallback';
}
