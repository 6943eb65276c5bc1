// What choosing a quick-open item does: navigation for commands, launches, and web opens by
// the web-tool rule; the choice is counted in "palette-usage.json".

import { t } from '../i18n/format';
import type { Services } from '../shell/services';
import { aiToolUrl, hostOf, openWebTool, showOpenProblem, type ToolOpen } from './webOpen';
import { COMMAND_ROUTES, type QuickItem } from './quickOpen';
import { aiUserKey } from '../apps/store';
import { AI_RECENT_KEY, countPaletteUse, PALETTE_USAGE_KEY, readPaletteUsage, recordAiOpen } from './usage';

/** Signs out after the confirmation. */
export function confirmSignOut(s: Services): void {
  s.notify.dialogs.open({
    code: 'pal.confirm.signout.title',
    title: t('pal.confirm.signout.title'),
    body: t('pal.confirm.signout.body'),
    priority: 'decision',
    userInitiated: true,
    buttons: [
      { label: t('common.cancel'), name: 'cancel' },
      { label: t('pal.cmd.signout'), name: 'signout', primary: true, run: () => void s.session.signOut().then(() => s.navigate('/signin')) },
    ],
  });
}

function opened(s: Services, result: ToolOpen): boolean {
  showOpenProblem(s, result);
  return result === 'opened';
}

/** Runs an item; false when it could not (offline, refused address). */
export async function chooseItem(s: Services, item: QuickItem): Promise<boolean> {
  if (item.needsNetwork && !s.app.getState().online) {
    showOpenProblem(s, 'offline');
    return false;
  }
  void (async () => {
    try {
      const usage = readPaletteUsage(await s.platform.storageGet(PALETTE_USAGE_KEY));
      await s.platform.storageSet(PALETTE_USAGE_KEY, JSON.stringify(countPaletteUse(usage, item.key, Date.now())));
    } catch {
      // Only the ordering of recent items is lost.
    }
  })();
  const a = item.action;
  switch (a.kind) {
    case 'command':
      if (a.command === 'signout') confirmSignOut(s);
      else s.navigate(COMMAND_ROUTES[a.command]);
      return true;
    case 'launch':
      void s.open(a.appId, [], item.name);
      return true;
    case 'web':
      return opened(s, await openWebTool(s, item.id, a.url, { allowedHosts: [hostOf(a.url) ?? ''], count: false }));
    case 'tool':
      return opened(s, await openWebTool(s, item.id, a.url));
    case 'ai': {
      const url = aiToolUrl(a.base, a.path);
      if (!opened(s, url === null ? 'refused' : await openWebTool(s, item.id, url, { allowedHosts: [hostOf(url) ?? ''] }))) return false;
      try {
        const key = aiUserKey(s.session.store.getState().user?.userId);
        const recent = recordAiOpen(await s.platform.storageGet(AI_RECENT_KEY), key, item.id, Date.now());
        await s.platform.storageSet(AI_RECENT_KEY, JSON.stringify(recent));
      } catch {
        // Only the recent list misses this open.
      }
      return true;
    }
  }
}
