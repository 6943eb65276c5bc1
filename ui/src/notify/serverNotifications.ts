// Server notifications as the runtime sees them: which pass the user's preferences, which
// count as unread, and what a new item becomes (toast, dialog, OS notification).

import { t } from '../i18n/format';
import { routeWith } from '../shell/routes';
import type { NotifyRuntime } from './runtime';
import { SeenList, type LocalStore } from './local';

export interface ServerNotification {
  id: string;
  seq?: number;
  type: string;
  topic?: string;
  title: string;
  body?: string;
  createdAt?: string;
  expiresAt?: string | null;
  read?: boolean;
  channels?: string[];
  marketing?: boolean;
  securityFix?: boolean;
  cta?: { label?: string; route?: string; url?: string } | null;
}

export interface NotificationPrefs {
  news: boolean;
  promo: boolean;
  update: boolean;
  maintenance: boolean;
  credit: boolean;
  cloud: boolean;
  marketingConsent: boolean;
}

export const DEFAULT_PREFS: NotificationPrefs = {
  news: true,
  promo: false,
  update: true,
  maintenance: true,
  credit: true,
  cloud: true,
  marketingConsent: false,
};

export const SEEN_KEY = 'orvane.popup.seen.v1';
export const SEEN_MAX = 400;

export function passesPrefs(n: ServerNotification, prefs: NotificationPrefs): boolean {
  if (n.type === 'urgent') return true;
  if (n.marketing && !prefs.marketingConsent) return false;
  if (n.type === 'account') {
    if (n.topic === 'report') return true;
    if (n.topic === 'credit') return prefs.credit;
    if (n.topic === 'cloud') return prefs.cloud;
    return true;
  }
  if (n.type === 'update') return n.securityFix === true || prefs.update;
  const own = (prefs as unknown as Record<string, unknown>)[n.type];
  return own === true;
}

const timeOf = (text: string | null | undefined): number | null => {
  if (!text) return null;
  const v = Date.parse(text);
  return Number.isNaN(v) ? null : v;
};

export function isExpired(n: ServerNotification, now: number): boolean {
  const at = timeOf(n.expiresAt);
  return at !== null && at <= now;
}

/** Unread, unexpired items that pass; during a pause only urgent ones, security fixes and older items. */
export function unreadCount(items: readonly ServerNotification[], prefs: NotificationPrefs, now: number, pauseStartedAt: number | null, paused: boolean): number {
  return unreadItems(items, prefs, now, pauseStartedAt, paused).length;
}

/** The items that count as unread, in their given order. */
export function unreadItems(items: readonly ServerNotification[], prefs: NotificationPrefs, now: number, pauseStartedAt: number | null, paused: boolean): ServerNotification[] {
  return items.filter((n) => {
    if (n.read || isExpired(n, now) || !passesPrefs(n, prefs)) return false;
    if (!paused) return true;
    if (n.type === 'urgent' || n.securityFix) return true;
    const created = timeOf(n.createdAt);
    return pauseStartedAt !== null && created !== null && created < pauseStartedAt;
  });
}

export interface ServerNotificationDeps {
  runtime: NotifyRuntime;
  navigate(route: string): void;
  storage: LocalStore | null;
}

export function createServerNotificationHandler(deps: ServerNotificationDeps) {
  const seen = new SeenList(deps.storage, SEEN_KEY, SEEN_MAX);
  let primed = false;

  /** After sign-in, the first load only marks everything as seen. */
  function reset() {
    primed = false;
  }

  function handle(items: readonly ServerNotification[], prefs: NotificationPrefs): void {
    const { runtime } = deps;
    const now = Date.now();
    if (!primed) {
      primed = true;
      seen.add(...items.map((n) => n.id));
      return;
    }
    const fresh = items.filter((n) => !seen.has(n.id));
    if (fresh.length === 0) return;
    seen.add(...fresh.map((n) => n.id));
    for (const n of fresh) {
      if (n.read || isExpired(n, now) || !passesPrefs(n, prefs)) continue;
      const channels = n.channels ?? [];
      const urgent = n.type === 'urgent';
      const target = routeWith('/notifications', { id: n.id });
      if (channels.includes('toast')) {
        runtime.toasts.show({
          kind: urgent ? 'warning' : 'info',
          code: 'T-18',
          title: n.title,
          body: n.body,
          persistent: urgent ? true : undefined,
          pausable: true,
          pauseBypass: urgent,
          dedupeKey: 'noti:' + n.id,
          actions: [{ label: t('common.view'), name: 'view', run: () => deps.navigate(target) }],
        });
      }
      if (channels.includes('dialog') && runtime.isMainVisible() && (!runtime.isPaused() || urgent || n.securityFix)) {
        runtime.dialogs.open({
          code: 'D-17',
          title: n.title,
          body: n.body,
          priority: urgent ? 'safety' : 'info',
          buttons: [
            ...(n.cta?.route ? [{ label: n.cta.label ?? t('common.view'), name: 'cta', primary: true, run: () => deps.navigate(n.cta!.route!) }] : []),
            { label: t('common.close'), name: 'close' },
          ],
        });
      }
      if (urgent || (channels.includes('windows') && n.type === 'update')) {
        void runtime.os.show({
          id: n.id,
          kind: urgent ? 'urgent' : n.topic === 'app_launch' ? 'new-app' : 'update',
          title: n.title,
          body: n.body ?? '',
          target,
          securityFix: n.securityFix === true,
        });
      }
    }
  }

  return { handle, reset };
}
