// The report outbox's sender: sends the reports the page queued in the core's outbox while
// offline, one run at a time, each with its stored idempotency key.

import { isApiError } from '../api/errors';
import type { ReportOutboxItem } from '../platform';
import { LIMITS, outboxSize, type OutboxReport } from './rules';

/** What a send's failure means for the queued item. */
export type SendOutcome = 'sent' | 'keep' | 'drop';

/**
 * A 409 answers a key the service has seen: the report arrived before. Only definitive client
 * errors (400, 413, 422) drop an item; everything else (no answer, 401, 403, 408, 429, 5xx, ...)
 * keeps it for a later run.
 */
export function failureOutcome(err: unknown): SendOutcome {
  const status = isApiError(err) ? err.status : 0;
  if (status === 409) return 'sent';
  if (status === 400 || status === 413 || status === 422) return 'drop';
  return 'keep';
}

/** Crash reports that the suite's applications queued: they wait for the user on the report page. */
export function isCrashItem(value: unknown): value is { kind: 'crash'; app: string; payload: unknown } {
  return value !== null && typeof value === 'object' && (value as { kind?: unknown }).kind === 'crash' && typeof (value as { app?: unknown }).app === 'string';
}

/** The page's own queued report, or null when the text is not one. */
export function readOutboxReport(json: string): OutboxReport | null {
  let v: unknown;
  try {
    v = JSON.parse(json);
  } catch {
    return null;
  }
  const r = v as Partial<OutboxReport> | null;
  if (!r || typeof r !== 'object' || typeof r.idempotencyKey !== 'string' || r.idempotencyKey === '' || !r.payload || typeof r.payload !== 'object') return null;
  return {
    idempotencyKey: r.idempotencyKey,
    payload: r.payload,
    includeLog: r.includeLog === true,
    logText: typeof r.logText === 'string' ? r.logText : null,
    log: r.log ?? null,
    title: typeof r.title === 'string' ? r.title : '',
    app: typeof r.app === 'string' ? r.app : '',
    signedIn: r.signedIn === true,
    attachments: Array.isArray(r.attachments) ? r.attachments : [],
  };
}

/** The room a queued item takes in the outbox: its text plus the attachments it names. */
export function outboxItemSize(json: string): number {
  const named = (readOutboxReport(json)?.attachments ?? []).filter((f) => typeof f?.size === 'number' && f.size >= 0);
  return outboxSize(json, named);
}

export interface SendAnswer {
  id: string;
  code: string;
  createdAt?: string;
}

export interface SenderDeps {
  list(): Promise<ReportOutboxItem[]>;
  remove(localId: string): Promise<void>;
  send(r: OutboxReport): Promise<SendAnswer>;
  signedIn(): boolean;
  now(): number;
  onExpired(item: ReportOutboxItem): void;
  onSent(r: OutboxReport, answer: SendAnswer | null): void | Promise<void>;
}

export interface RunSummary {
  sent: number;
  dropped: number;
  expired: number;
  /** The run stopped at an item that stays queued. */
  stopped: boolean;
}

/** One pass over the outbox, oldest first. */
async function runOnce(d: SenderDeps): Promise<RunSummary> {
  const sum: RunSummary = { sent: 0, dropped: 0, expired: 0, stopped: false };
  const items = await d.list();
  for (const item of items) {
    const created = Date.parse(item.createdAt);
    if (!Number.isNaN(created) && d.now() - created > LIMITS.outboxAgeMs) {
      await d.remove(item.localId);
      sum.expired++;
      d.onExpired(item);
      continue;
    }
    const report = readOutboxReport(item.json);
    if (!report) {
      let parsed: unknown = null;
      try {
        parsed = JSON.parse(item.json);
      } catch {
        // not JSON: unreadable
      }
      if (isCrashItem(parsed)) continue;
      await d.remove(item.localId);
      sum.dropped++;
      continue;
    }
    if (report.signedIn && !d.signedIn()) continue;
    let answer: SendAnswer | null;
    try {
      answer = await d.send(report);
    } catch (err) {
      const outcome = failureOutcome(err);
      if (outcome === 'drop') {
        await d.remove(item.localId);
        sum.dropped++;
        continue;
      }
      if (outcome === 'keep') {
        sum.stopped = true;
        break;
      }
      answer = null; // it had arrived before
    }
    await d.remove(item.localId);
    sum.sent++;
    await d.onSent(report, answer);
  }
  return sum;
}

/** The sender: `run()` starts a pass, or joins the one in flight. */
export function createOutboxSender(d: SenderDeps) {
  let running: Promise<RunSummary> | null = null;
  return {
    run(): Promise<RunSummary> {
      running ??= runOnce(d).finally(() => {
        running = null;
      });
      return running;
    },
  };
}
