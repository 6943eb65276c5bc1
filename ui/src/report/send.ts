// What the report page asks of the core and the web service: the system-information block, the
// log archive, the anonymous client id, sending one report, and the outbox's sender.

import { newActionKey, path, type ApiClient } from '../api/client';
import { language } from '../i18n/format';
import { readLocal, writeLocal, type LocalStore } from '../notify/local';
import type { Platform, ReportOutboxItem } from '../platform';
import { createOutboxSender, isCrashItem, type SendAnswer } from './outbox';
import { maskLog, rememberAnon, STORE_KEYS, type AnonReport, type LogAttachment, type OutboxReport, type SysInfoBlock } from './rules';

const GB = 1_073_741_824;

/** The system-information block from the core's records (`windows` carries the OS text here too). */
export async function sysInfoBlock(platform: Platform, appId: string | null): Promise<SysInfoBlock> {
  const [sys, disk] = await Promise.all([platform.collectSysInfo(appId), platform.getDiskFree().catch(() => null)]);
  const block: SysInfoBlock = {
    windows: [sys.os, sys.osVersion].filter(Boolean).join(' '),
    launcher: sys.launcherVersion,
    gpu: sys.gpu,
    driver: '—',
    ramGB: Math.round(sys.ramBytes / GB),
    freeDiskGB: disk ? Math.round(disk.freeBytes / GB) : null,
    language: language(),
  };
  if (appId !== null && appId !== 'launcher') {
    block.app = appId;
    const v = sys.appVersions[appId];
    if (v !== undefined) block.appVersion = v;
  }
  return block;
}

/**
 * The log archive of the last 24 hours as the core wrote it (redacted there), with its text
 * read back and masked once more by the page's rules: what is previewed is what is sent.
 */
export async function collectLog(platform: Platform, appId: string | null): Promise<CollectedLog> {
  const zip = await platform.collectLog(appId && appId !== 'launcher' ? appId : null, 24);
  const name = zip.path.slice(zip.path.lastIndexOf('/') + 1);
  const read = await platform.readLogArchive(name);
  return { name, sizeBytes: zip.sizeBytes, hours: zip.hours, text: maskLog(read.text), truncated: read.truncated };
}

export interface CollectedLog extends LogAttachment {
  text: string;
  truncated: boolean;
}

/** This computer's anonymous client id, made once and kept in the interface's store. */
export async function clientId(platform: Platform): Promise<string> {
  const stored = await platform.storageGet(STORE_KEYS.client).catch(() => null);
  if (stored && /^[0-9a-f-]{36}$/i.test(stored)) return stored;
  const id = newActionKey();
  await platform.storageSet(STORE_KEYS.client, id);
  return id;
}

export async function readAnon(platform: Platform): Promise<AnonReport[]> {
  try {
    const v: unknown = JSON.parse((await platform.storageGet(STORE_KEYS.anon)) ?? '[]');
    return Array.isArray(v) ? (v.filter((x) => x && typeof x.code === 'string' && typeof x.id === 'string') as AnonReport[]) : [];
  } catch {
    return [];
  }
}

export async function writeAnon(platform: Platform, list: AnonReport[]): Promise<void> {
  await platform.storageSet(STORE_KEYS.anon, JSON.stringify(list));
}

/** Remembers an anonymous report sent from this computer. */
export async function rememberAnonReport(platform: Platform, r: OutboxReport, answer: SendAnswer | null): Promise<void> {
  if (r.signedIn || !answer || !r.payload.clientId) return;
  const list = await readAnon(platform);
  await writeAnon(platform, rememberAnon(list, { id: answer.id, code: answer.code, title: r.title, app: r.app, createdAt: answer.createdAt ?? new Date().toISOString(), clientId: r.payload.clientId }));
}

/** Sends one report with its own idempotency key. */
export function sendReport(api: ApiClient, r: OutboxReport): Promise<SendAnswer> {
  const log = r.includeLog && r.log ? { ...r.log, ...(r.logText !== null ? { text: r.logText } : {}) } : null;
  return api.post<SendAnswer>('/api/reports', { payload: r.payload, includeLog: r.includeLog, log, attachments: r.attachments }, { idempotencyKey: r.idempotencyKey });
}

/** The crash that an application queued for this subject, newest first, when there is one. */
export function crashItemFor(items: readonly ReportOutboxItem[], app: string): { item: ReportOutboxItem; signature: string } | null {
  for (let i = items.length - 1; i >= 0; i--) {
    const item = items[i]!;
    let v: unknown;
    try {
      v = JSON.parse(item.json);
    } catch {
      continue;
    }
    if (!isCrashItem(v) || v.app !== app) continue;
    const p = v.payload as Record<string, unknown> | null;
    const text = p && typeof p === 'object' && typeof p.signature === 'string' ? p.signature : JSON.stringify(v.payload ?? null);
    return { item, signature: maskLog(text).slice(0, 4000) };
  }
  return null;
}

export interface SenderHooks {
  platform: Platform;
  api: ApiClient;
  signedIn(): boolean;
  onExpired(): void;
  /** A queued report reached the service (the answer is null when it had arrived before). */
  onSent(answer: SendAnswer | null, report: OutboxReport): void;
}

/** The outbox's sender over the core's commands and the web service. */
export function outboxSender(h: SenderHooks) {
  return createOutboxSender({
    list: () => h.platform.reportOutboxList(),
    remove: (id) => h.platform.reportOutboxRemove(id),
    send: (r) => sendReport(h.api, r),
    signedIn: h.signedIn,
    now: () => Date.now(),
    onExpired: h.onExpired,
    onSent: async (r, answer) => {
      await rememberAnonReport(h.platform, r, answer).catch(() => {});
      h.onSent(answer, r);
    },
  });
}

/** The first page of the sent list, kept for when the service cannot be reached. */
export function cacheReports(storage: LocalStore | null, key: string, items: unknown[]): void {
  writeLocal(storage, key, { at: Date.now(), items });
}

export function cachedReports<T>(storage: LocalStore | null, key: string): T[] | null {
  const v = readLocal<{ items?: T[] } | null>(storage, key, null, (x) => x !== null && typeof x === 'object');
  return Array.isArray(v?.items) ? v.items : null;
}

export const reportKeys = {
  list: () => ['reports', 'list'] as const,
  one: (id: string) => ['reports', 'one', id] as const,
  outbox: () => ['reports', 'outbox'] as const,
  anon: () => ['reports', 'anon'] as const,
};

export const reportPath = (id: string) => path`/api/me/reports/${id}`;
