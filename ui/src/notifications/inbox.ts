// The notification inbox's rules: which items it keeps, tabs, order, day groups, which images
// may be shown, and the queue of read marks that wait for the network.

import { isApiError } from '../api/errors';
import { readLocal, writeLocal, type LocalStore } from '../notify/local';
import { isOwnHost } from '../notify/externalLinks';
import { isExpired, type ServerNotification } from '../notify/serverNotifications';

export const INBOX_MAX = 200;
export const INBOX_AGE_MS = 90 * 86_400_000;
export const READ_QUEUE_KEY = 'orvane.noti.queue.v1';
export const READ_QUEUE_MAX = 500;
export const PUBLIC_READ_KEY = 'orvane.noti.publicRead.v1';
export const PUBLIC_REFRESH_MS = 5 * 60_000;

const timeOf = (n: ServerNotification) => {
  const v = Date.parse(n.createdAt ?? '');
  return Number.isNaN(v) ? 0 : v;
};
const unreadUrgent = (n: ServerNotification) => !n.read && n.type === 'urgent';

/** Unread urgent first, then newest. */
export function inboxOrder(a: ServerNotification, b: ServerNotification): number {
  const u = Number(unreadUrgent(b)) - Number(unreadUrgent(a));
  return u !== 0 ? u : timeOf(b) - timeOf(a);
}

/**
 * What the inbox keeps: unexpired items that are unread and urgent or at most 90 days old, at
 * most 200; beyond that the oldest read items go first, then the oldest others, never unread
 * urgent ones. Newest first.
 */
export function keptInbox(items: readonly ServerNotification[], now: number): ServerNotification[] {
  const kept = items.filter((n) => !isExpired(n, now) && (unreadUrgent(n) || now - timeOf(n) <= INBOX_AGE_MS));
  let excess = kept.length - INBOX_MAX;
  if (excess > 0) {
    const byAge = [...kept].sort((a, b) => timeOf(a) - timeOf(b));
    const drop = new Set<ServerNotification>();
    for (const pass of [(n: ServerNotification) => n.read === true, (n: ServerNotification) => !unreadUrgent(n)]) {
      for (const n of byAge) {
        if (excess === 0) break;
        if (!drop.has(n) && pass(n)) {
          drop.add(n);
          excess--;
        }
      }
    }
    return kept.filter((n) => !drop.has(n)).sort((a, b) => timeOf(b) - timeOf(a));
  }
  return kept.sort((a, b) => timeOf(b) - timeOf(a));
}

export type Tab = 'all' | 'unread' | 'update' | 'account' | 'news';
export const TABS: readonly Tab[] = ['all', 'unread', 'update', 'account', 'news'];
const NEWS_TYPES = new Set(['news', 'promo', 'maintenance']);

/** Urgent items show in every tab. */
export function inTab(n: ServerNotification, tab: Tab): boolean {
  if (n.type === 'urgent') return true;
  switch (tab) {
    case 'all':
      return true;
    case 'unread':
      return !n.read;
    case 'news':
      return NEWS_TYPES.has(n.type);
    default:
      return n.type === tab;
  }
}

export type Group = 'today' | 'week' | 'older';

/** Today (local date), the last 7 days, or older. */
export function groupOf(createdAt: string | undefined, now: number): Group {
  const at = Date.parse(createdAt ?? '');
  if (Number.isNaN(at)) return 'older';
  const day = new Date(now);
  day.setHours(0, 0, 0, 0);
  if (at >= day.getTime()) return 'today';
  return now - at <= 7 * 86_400_000 ? 'week' : 'older';
}

/** Images come only over https from the product's own domain and its subdomains. */
export function imageAllowed(address: string | null | undefined, ownDomains: readonly string[]): boolean {
  if (!address) return false;
  try {
    const u = new URL(address);
    return u.protocol === 'https:' && isOwnHost(u.hostname, ownDomains);
  } catch {
    return false;
  }
}

/** A read mark that failed: no answer, 429 and 5xx wait in the queue; others are undone. */
export function markFailure(err: unknown): 'queue' | 'undo' {
  const status = isApiError(err) ? err.status : 0;
  return status === 0 || status === 429 || status >= 500 ? 'queue' : 'undo';
}

/** One read request as the service takes it. */
export type ReadMark = { ids: string[]; read: boolean } | { all: true; upToSeq: number };

const validMark = (v: unknown): boolean => {
  if (v === null || typeof v !== 'object') return false;
  const m = v as Record<string, unknown>;
  return (Array.isArray(m.ids) && m.ids.every((x) => typeof x === 'string') && typeof m.read === 'boolean') || (m.all === true && typeof m.upToSeq === 'number');
};

/** The read marks waiting for the network, oldest first, at most 500 (the oldest give way). */
export class ReadQueue {
  constructor(private readonly storage: LocalStore | null) {}

  all(): ReadMark[] {
    return readLocal<ReadMark[]>(this.storage, READ_QUEUE_KEY, [], (v) => Array.isArray(v) && v.every(validMark));
  }

  push(mark: ReadMark): void {
    writeLocal(this.storage, READ_QUEUE_KEY, [...this.all(), mark].slice(-READ_QUEUE_MAX));
  }

  /**
   * Sends the marks in order. A mark that fails for the network or the service's load stays
   * (with the ones after it); other failures drop it. Answers how many were sent.
   */
  async replay(send: (m: ReadMark) => Promise<unknown>): Promise<number> {
    let sent = 0;
    for (;;) {
      const list = this.all();
      const head = list[0];
      if (!head) return sent;
      try {
        await send(head);
        sent++;
      } catch (err) {
        if (markFailure(err) === 'queue') return sent;
      }
      writeLocal(this.storage, READ_QUEUE_KEY, this.all().slice(1));
    }
  }
}

/** "Mark all read": every unread item that is not urgent, up to the highest sequence among them. */
export function markAllTarget(items: readonly ServerNotification[]): { upToSeq: number; ids: string[] } | null {
  const targets = items.filter((n) => !n.read && n.type !== 'urgent');
  if (targets.length === 0) return null;
  const upToSeq = Math.max(...targets.map((n) => n.seq ?? 0));
  return { upToSeq, ids: targets.map((n) => n.id) };
}
