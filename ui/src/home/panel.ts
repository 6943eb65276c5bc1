// The quick panel's figures: initials, the credit and cloud meters, the news it shows and the
// applications it offers.

import type { Catalog } from '../api/service';
import type { InstalledApp } from '../platform';
import { homeApps, type HomeApp } from './catalog';
import { GIB } from '../i18n/format';
import { unreadItems, type NotificationPrefs, type ServerNotification } from '../notify/serverNotifications';

/** First letters of up to two words of the name; "TK" without a name. */
export function initials(name: string | null | undefined): string {
  const words = (name ?? '').trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return 'TK';
  return words
    .slice(0, 2)
    .map((w) => Array.from(w)[0]!.toUpperCase())
    .join('');
}

/** Cloud use in GB with one decimal: used rounded up, quota rounded down. */
export function cloudMeter(usedBytes: number, quotaBytes: number): { used: number; quota: number; ratio: number } {
  const used = Math.ceil((usedBytes / GIB) * 10 - 1e-9) / 10;
  const quota = Math.floor((quotaBytes / GIB) * 10 + 1e-9) / 10;
  const ratio = quotaBytes > 0 ? Math.min(1, usedBytes / quotaBytes) : 0;
  return { used: Math.max(0, used), quota: Math.max(0, quota), ratio };
}

/**
 * The credit meter: the balance against the plan's monthly grant ("320 of 500 left"). A balance
 * above the grant (bought credit on top of the plan), or an account without a grant, shows the
 * balance alone with a full bar, never "740 of 500 left".
 */
export function creditMeter(balance: number, grant: number): { left: number; grant: number; ratio: number; text: 'tray.panel.creditLeft' | 'tray.panel.creditBalance' } {
  const ofGrant = grant > 0 && balance <= grant;
  return {
    left: balance,
    grant,
    ratio: grant > 0 ? Math.max(0, Math.min(1, balance / grant)) : balance > 0 ? 1 : 0,
    text: ofGrant ? 'tray.panel.creditLeft' : 'tray.panel.creditBalance',
  };
}

/** Up to three unread, unexpired items that pass the preferences and the pause, newest first. */
export function panelNews(items: readonly ServerNotification[], prefs: NotificationPrefs, now: number, pauseStartedAt: number | null, paused: boolean): ServerNotification[] {
  const time = (n: ServerNotification) => Date.parse(n.createdAt ?? '') || 0;
  return unreadItems(items, prefs, now, pauseStartedAt, paused)
    .sort((a, b) => time(b) - time(a))
    .slice(0, 3);
}

export type PanelApp = Exclude<HomeApp, { kind: 'local' }>;

/**
 * Up to five catalogue applications that can be opened from here: web applications and the
 * installed desktop ones (never those coming soon); the suite's main ones (the catalogue's
 * "mainApps") first in their order.
 */
export function panelApps(catalog: Catalog, installed: readonly InstalledApp[]): PanelApp[] {
  const mainOrder = Array.isArray(catalog.mainApps) ? catalog.mainApps.filter((x): x is string => typeof x === 'string') : [];
  const openable = homeApps(catalog, installed).filter((a): a is PanelApp => a.kind !== 'local');
  const main = mainOrder.map((id) => openable.find((a) => a.app.id === id)).filter((a): a is PanelApp => a !== undefined);
  const rest = openable.filter((a) => !mainOrder.includes(a.app.id));
  return [...main, ...rest].slice(0, 5);
}

/** "5 minutes ago" in the page's language, by the largest whole unit. */
export function relativeTime(at: number, now: number, lang: string): string {
  const fmt = new Intl.RelativeTimeFormat(lang, { numeric: 'auto' });
  const s = Math.round((at - now) / 1000);
  const abs = Math.abs(s);
  if (abs < 60) return fmt.format(s, 'second');
  if (abs < 3600) return fmt.format(Math.trunc(s / 60), 'minute');
  if (abs < 86_400) return fmt.format(Math.trunc(s / 3600), 'hour');
  return fmt.format(Math.trunc(s / 86_400), 'day');
}
