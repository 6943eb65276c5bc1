// What choosing a quick-open item does: navigation for commands, launches, and web opens by
// the web-tool rule; the choice is counted in "palette-usage.json".

import { t } from '../i18n/format';
import type { Services } from '../shell/services';
import { aiToolUrl, openWebTool } from './webOpen';
import { COMMAND_ROUTES, type QuickItem } from './quickOpen';
import { countPaletteUse, PALETTE_USAGE_KEY, readPaletteUsage } from './usage';

const hostOf = (url: string) => {
  try {
    return new URL(url).hostname;
  } catch {
    return '';
  }
};

function offline(s: Services): void {
  s.notify.toasts.show({ kind: 'warning', code: 'pal.err.offline', title: t('pal.err.offline'), userInitiated: true, dedupeKey: 'pal-offline' });
}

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

/** Runs an item; false when it could not (offline, refused address). */
export async function chooseItem(s: Services, item: QuickItem): Promise<boolean> {
  if (item.needsNetwork && !s.app.getState().online) {
    offline(s);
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
      return (await openWebTool(s, item.id, a.url, { allowedHosts: [hostOf(a.url)], count: false })) === 'opened';
    case 'tool':
      return (await openWebTool(s, item.id, a.url)) === 'opened';
    case 'ai': {
      const url = aiToolUrl(a.base, a.path);
      if (url === null) return false;
      return (await openWebTool(s, item.id, url, { allowedHosts: [hostOf(url)] })) === 'opened';
    }
  }
}
