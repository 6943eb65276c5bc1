// Opening addresses of other sites: the maker's own domains open directly once the user said
// so for that host; everything else asks first.

import { t } from '../i18n/format';
import type { Platform } from '../platform';
import type { NotifyRuntime } from './runtime';

export const DONT_ASK_SETTING = 'dontAskAgain.openExternal';

export function isOwnHost(host: string, domains: readonly string[]): boolean {
  const h = host.toLowerCase();
  return domains.some((d) => h === d || h.endsWith('.' + d));
}

export interface LinkDeps {
  platform: Platform;
  runtime: NotifyRuntime;
  ownDomains: readonly string[];
}

/** Opens an http(s) address by the link rule; false when it was not an address to open. */
export async function openLink(deps: LinkDeps, address: string): Promise<boolean> {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  if (url.protocol !== 'https:' && url.protocol !== 'http:') return false;
  const own = isOwnHost(url.hostname, deps.ownDomains);
  let remembered: Record<string, unknown> = {};
  if (own) {
    try {
      const s = await deps.platform.settingsGet();
      const v = s[DONT_ASK_SETTING];
      if (v !== null && typeof v === 'object' && !Array.isArray(v)) remembered = v as Record<string, unknown>;
    } catch {
      // Without the setting the dialog asks.
    }
    if (remembered[url.hostname.toLowerCase()] === true) {
      await deps.platform.openExternal(url.href);
      return true;
    }
  }
  deps.runtime.dialogs.open({
    code: 'D-05',
    title: t('pop.d05.title'),
    body: t('pop.d05.body', { url: url.href }),
    check: own ? 'pop.d05.check' : undefined,
    priority: 'decision',
    userInitiated: true,
    buttons: [
      { label: t('common.cancel'), name: 'cancel' },
      {
        label: t('common.open'),
        name: 'open',
        primary: true,
        run: (checked) => {
          void deps.platform.openExternal(url.href).catch(() => {
            deps.runtime.toasts.show({ kind: 'error', code: 'E-POP-001', title: t('pop.err.generic') });
          });
          if (own && checked) {
            void deps.platform
              .settingsSet(DONT_ASK_SETTING, { ...remembered, [url.hostname.toLowerCase()]: true } as never)
              .catch(() => {});
          }
        },
      },
    ],
  });
  return true;
}
