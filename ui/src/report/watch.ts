// What the account's sent reports say since they were last looked at: a report that now needs
// the user's answer (T-13) and a new reply to a report (T-12). The statuses and reply counts
// seen are kept in the page's local storage per user; the first look for a user only records.

import { readLocal, writeLocal, type LocalStore } from '../notify/local';

export const WATCH_KEY = 'orvane.report.watch.v1';
/** What "later" on a report's question stands for in the memo: asked again once the snooze ends. */
const LATER = 'later';

/** A report as the account's list answers it. */
export interface WatchedReport {
  id: string;
  code: string;
  title: string;
  status: string;
  replyCount?: number;
}

export interface SeenReport {
  status: string;
  replies: number;
}

export interface WatchMemo {
  user: string;
  reports: Record<string, SeenReport>;
}

export type ReportNews = { kind: 'needInfo' | 'reply'; report: WatchedReport };

const seenOf = (r: WatchedReport): SeenReport => ({ status: r.status, replies: typeof r.replyCount === 'number' ? r.replyCount : 0 });

/**
 * The news of the listed reports against what was seen: a report that turned "needInfo" asks
 * for an answer (a reply that came with the question is part of it); otherwise more replies than
 * seen is a reply. A report not seen before (new, or the first look) brings nothing.
 */
export function reportNews(seen: Readonly<Record<string, SeenReport>> | null, items: readonly WatchedReport[]): ReportNews[] {
  if (!seen) return [];
  const news: ReportNews[] = [];
  for (const r of items) {
    const before = seen[r.id];
    if (!before) continue;
    const now = seenOf(r);
    if (now.status === 'needInfo' && before.status !== 'needInfo') news.push({ kind: 'needInfo', report: r });
    else if (now.replies > before.replies) news.push({ kind: 'reply', report: r });
  }
  return news;
}

function isMemo(v: unknown): boolean {
  const m = v as WatchMemo | null;
  return !!m && typeof m === 'object' && typeof m.user === 'string' && !!m.reports && typeof m.reports === 'object';
}

/** The reports seen by this user, or null when nothing was recorded for them yet. */
export function seenReports(storage: LocalStore | null, user: string): Record<string, SeenReport> | null {
  const memo = readLocal<WatchMemo | null>(storage, WATCH_KEY, null, isMemo);
  return memo && memo.user === user ? memo.reports : null;
}

function writeSeen(storage: LocalStore | null, user: string, reports: Record<string, SeenReport>): void {
  writeLocal(storage, WATCH_KEY, { user, reports } satisfies WatchMemo);
}

/**
 * Records what the list says, except for the reports in `keep`, whose news could not be shown
 * now (paused, hidden, snoozed): they keep what was seen before and are told again next time.
 */
export function recordSeen(storage: LocalStore | null, user: string, items: readonly WatchedReport[], keep: ReadonlySet<string> = new Set()): void {
  const before = seenReports(storage, user) ?? {};
  // Only the listed reports are kept, so the memo stays as small as the list.
  const next: Record<string, SeenReport> = {};
  for (const r of items) next[r.id] = keep.has(r.id) && before[r.id] ? before[r.id] : seenOf(r);
  writeSeen(storage, user, next);
}

/** The user looked at one report (or answered it): its status and replies are seen. */
export function markReportSeen(storage: LocalStore | null, user: string, r: { id: string; status: string; replies?: unknown[]; replyCount?: number }): void {
  const before = seenReports(storage, user);
  if (!before) return;
  const replies = Array.isArray(r.replies) ? r.replies.length : (r.replyCount ?? 0);
  writeSeen(storage, user, { ...before, [r.id]: { status: r.status, replies } });
}

/** "Later" on a report's question: asked again when the snooze has ended. */
export function askAgainLater(storage: LocalStore | null, user: string, id: string): void {
  const before = seenReports(storage, user);
  if (!before?.[id]) return;
  writeSeen(storage, user, { ...before, [id]: { ...before[id], status: LATER } });
}
