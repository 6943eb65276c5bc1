// The quick panel's figures: initials, the credit and cloud meters, the news it shows and the
// applications it offers.

import type { CatalogApp } from '../api/service';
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

export function creditMeter(balance: number, grant: number): { left: number; grant: number; ratio: number } {
  return { left: balance, grant, ratio: grant > 0 ? Math.max(0, Math.min(1, balance / grant)) : 0 };
}

/** Up to three unread, unexpired items that pass the preferences and the pause, newest first. */
export function panelNews(items: readonly ServerNotification[], prefs: NotificationPrefs, now: number, pauseStartedAt: number | null, paused: boolean): ServerNotification[] {
  const time = (n: ServerNotification) => Date.parse(n.createdAt ?? '') || 0;
  return unreadItems(items, prefs, now, pauseStartedAt, paused)
    .sort((a, b) => time(b) - time(a))
    .slice(0, 3);
}

/** Up to five available applications: the suite's main ones first in their fixed order. */
export function panelApps(apps: readonly CatalogApp[], mainOrder: readonly string[]): CatalogApp[] {
  const available = apps.filter((a) => a.status !== 'coming-soon');
  const main = mainOrder.map((id) => available.find((a) => a.id === id)).filter((a): a is CatalogApp => a !== undefined);
  const rest = available.filter((a) => !mainOrder.includes(a.id));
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
