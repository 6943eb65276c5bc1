// The report form's rules: limits, field checks, attachment checks, log masking, the payload
// sent to the service, the outbox's room, the similar-report hint, statuses and replies, and
// how a failed send is told to the user.

import { isApiError } from '../api/errors';
import { isLaunchId } from '../launch/links';

export const MIB_BYTES = 1_048_576;
export const DAY = 86_400_000;

export const LIMITS = {
  titleMax: 120,
  descriptionMin: 10,
  descriptionMax: 4000,
  files: 5,
  fileBytes: 10 * MIB_BYTES,
  filesBytes: 25 * MIB_BYTES,
  logBytes: 5 * MIB_BYTES,
  outboxItems: 5,
  outboxBytes: 50 * MIB_BYTES,
  outboxAgeMs: 30 * DAY,
  replyMax: 2000,
  resolvedReplyMs: 14 * DAY,
  draftAgeMs: 7 * DAY,
  claimAgeMs: 30 * DAY,
  anonKept: 50,
} as const;

export const ATTACH_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp', 'gif', 'mp4', 'txt', 'log', 'zip'] as const;

/** The subjects that are no application; the launcher comes first and is the default. */
export const FIXED_SUBJECTS = ['launcher', 'web-tools', 'cloud', 'credit', 'other'] as const;
export type FixedSubject = (typeof FIXED_SUBJECTS)[number];
export const isFixedSubject = (id: string): id is FixedSubject => (FIXED_SUBJECTS as readonly string[]).includes(id);

/**
 * The subjects a report can be about: the launcher, the suite's applications (from the
 * catalogue), the application the page was opened for when it is none of them (a link from the
 * installed, updates or detail page, a crash, a restored draft), then web tools, cloud, credit
 * and other. An id that is no application id is left out.
 */
export function reportSubjects(suite: readonly string[], wanted?: string | null): string[] {
  const apps = suite.filter((id) => isLaunchId(id) && !isFixedSubject(id));
  if (wanted && isLaunchId(wanted) && !isFixedSubject(wanted) && !apps.includes(wanted)) apps.push(wanted);
  return ['launcher', ...apps, 'web-tools', 'cloud', 'credit', 'other'];
}

/** The subject a page opened for `wanted` starts with: it when it is a subject, else "other"; the launcher without one. */
export function startSubject(subjects: readonly string[], wanted: string | null | undefined): string {
  if (!wanted) return EMPTY_FORM.app;
  return subjects.includes(wanted) ? wanted : 'other';
}
export type Severity = 'minor' | 'major' | 'severe';
export const SEVERITIES: readonly Severity[] = ['minor', 'major', 'severe'];

/** Keys in the interface's store and the page's local storage. */
export const STORE_KEYS = {
  draftAt: 'report-draft-at',
  client: 'report-client',
  anon: 'report-anon',
  claimDeclined: 'report-claim-declined',
} as const;
export const LIST_CACHE_KEY = 'orvane.cache.reports.v1';

export interface ReportForm {
  app: string;
  title: string;
  description: string;
  severity: Severity;
  includeLog: boolean;
  includeSysInfo: boolean;
  consentEmail: boolean;
  consentPhone: boolean;
}

export const EMPTY_FORM: ReportForm = {
  app: 'launcher',
  title: '',
  description: '',
  severity: 'major',
  includeLog: false,
  includeSysInfo: true,
  consentEmail: false,
  consentPhone: false,
};

/** The first field that fails, with its text key; null when the form may be sent. */
export function validateForm(f: Pick<ReportForm, 'title' | 'description'>): { field: 'title' | 'description'; key: string } | null {
  const title = f.title.trim();
  if (title.length < 1 || title.length > LIMITS.titleMax) return { field: 'title', key: 'report.err.title' };
  const d = f.description.trim();
  if (d.length < LIMITS.descriptionMin || d.length > LIMITS.descriptionMax) return { field: 'description', key: 'report.err.desc' };
  return null;
}

export interface FileMeta {
  name: string;
  size: number;
  type: string;
}

function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

/**
 * Files added to the form one by one: each that passes joins the list; the first refusal gives
 * its code ("E-REPORT-020" wrong type, "021" too large, "022" too many or too much together).
 */
export function addFiles(existing: readonly FileMeta[], added: readonly FileMeta[]): { files: FileMeta[]; error: string | null } {
  const files = [...existing];
  let error: string | null = null;
  for (const f of added) {
    let code: string | null = null;
    if (!(ATTACH_EXTENSIONS as readonly string[]).includes(extensionOf(f.name))) code = 'E-REPORT-020';
    else if (f.size > LIMITS.fileBytes) code = 'E-REPORT-021';
    else if (files.length >= LIMITS.files || files.reduce((s, x) => s + x.size, 0) + f.size > LIMITS.filesBytes) code = 'E-REPORT-022';
    if (code) error ??= code;
    else files.push(f);
  }
  return { files, error };
}

/** A pasted image's file name: the text of "report.attach.pasted" and a counter. */
export function pastedName(base: string, counter: number, type: string): string {
  const ext = type === 'image/jpeg' ? 'jpg' : type === 'image/webp' ? 'webp' : type === 'image/gif' ? 'gif' : 'png';
  return `${base}-${counter}.${ext}`;
}

const MASKS: [RegExp, string | ((...m: string[]) => string)][] = [
  // A user folder: the Windows form and the Linux home folder.
  [/\b[A-Za-z]:\\Users\\[^\\/\r\n"'<>|:*?]+/g, '%USERPROFILE%'],
  [/\/home\/[^/\s"'<>:]+/g, '$HOME'],
  [/[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g, '[email]'],
  [/(token|key|secret|password)\s*[=:]\s*("[^"]*"|'[^']*'|[^\s&,;]+)/gi, (_all, word) => `${word}=[hidden]`],
  [/\b(?:10(?:\.\d{1,3}){3}|192\.168(?:\.\d{1,3}){2}|172\.(?:1[6-9]|2\d|3[01])(?:\.\d{1,3}){2})\b/g, '[ip]'],
];

/** Masks personal data in a log text before it is previewed or sent. */
export function maskLog(text: string): string {
  let out = text;
  for (const [re, by] of MASKS) out = out.replace(re, by as string);
  return out;
}

export interface SysInfoBlock {
  windows: string;
  launcher: string;
  app?: string;
  appVersion?: string;
  gpu: string;
  driver: string;
  ramGB: number;
  freeDiskGB: number | null;
  language: string;
}

export interface PayloadContext {
  signedIn: boolean;
  clientId: string | null;
  sysInfo: SysInfoBlock | null;
  crashSignature: string | null;
  relatedCode: string | null;
}

export interface ReportPayload {
  app: string;
  title: string;
  description: string;
  severity: Severity;
  consentContact: { email: boolean; phone: boolean };
  sysInfo: SysInfoBlock | null;
  crashSignature: string | null;
  anonymous: boolean;
  clientId?: string;
  relatedCode: string | null;
}

export function buildPayload(f: ReportForm, c: PayloadContext): ReportPayload {
  const p: ReportPayload = {
    app: f.app,
    title: f.title.trim(),
    description: f.description.trim(),
    severity: f.severity,
    consentContact: c.signedIn ? { email: f.consentEmail, phone: f.consentPhone } : { email: false, phone: false },
    sysInfo: f.includeSysInfo ? c.sysInfo : null,
    crashSignature: c.crashSignature,
    anonymous: !c.signedIn,
    relatedCode: c.relatedCode,
  };
  if (!c.signedIn && c.clientId) p.clientId = c.clientId;
  return p;
}

/** The log archive as the core made it: what a report carries of it. */
export interface LogAttachment {
  name: string;
  sizeBytes: number;
  hours: number;
}

/** The text kept in the outbox and sent: the report and what travels with it. */
export interface OutboxReport {
  idempotencyKey: string;
  payload: ReportPayload;
  includeLog: boolean;
  logText: string | null;
  log: LogAttachment | null;
  title: string;
  app: string;
  signedIn: boolean;
  attachments: FileMeta[];
}

/** The size an outbox item counts for: its JSON text plus its attachments. */
export function outboxSize(json: string, attachments: readonly FileMeta[]): number {
  return new TextEncoder().encode(json).length + attachments.reduce((s, f) => s + f.size, 0);
}

/** A new item fits when the outbox holds fewer than 5 and the total stays within 50 MiB. */
export function outboxAdmits(currentSizes: readonly number[], newSize: number): boolean {
  return currentSizes.length < LIMITS.outboxItems && currentSizes.reduce((s, n) => s + n, 0) + newSize <= LIMITS.outboxBytes;
}

const words = (s: string) => new Set((s.toLowerCase().match(/[\p{L}\p{N}]+/gu) ?? []).filter((w) => [...w].length > 2));

/**
 * The user's report that looks like the one being written: with a title of more than 6
 * characters, the not-closed report among the last 20 sharing the most words (at least 2) of
 * more than 2 letters or digits.
 */
export function similarReport<T extends { title: string; status: string }>(title: string, reports: readonly T[]): T | null {
  if ([...title.trim()].length <= 6) return null;
  const mine = words(title);
  let best: T | null = null;
  let bestShared = 1;
  for (const r of reports.slice(0, 20)) {
    if (r.status === 'closed') continue;
    const theirs = words(r.title);
    const shared = [...mine].filter((w) => theirs.has(w)).length;
    if (shared > bestShared) {
      best = r;
      bestShared = shared;
    }
  }
  return best;
}

/** The text key of a status. */
export function statusKey(status: string): string {
  if (status === 'new') return 'report.status.received';
  if (['processing', 'needInfo', 'resolved', 'closed', 'queued'].includes(status)) return 'report.status.' + status;
  return 'report.status.processing';
}

/** A reply may be written while the service needs information, or for 14 days after it resolved the report. */
export function replyAllowed(status: string, updatedAt: string | undefined, now: number): boolean {
  if (status === 'needInfo') return true;
  if (status !== 'resolved') return false;
  const at = Date.parse(updatedAt ?? '');
  return !Number.isNaN(at) && now - at <= LIMITS.resolvedReplyMs;
}

/** The form has something worth keeping: a title, a description beyond its automatic prefix, or files. */
export function formHasContent(f: Pick<ReportForm, 'title' | 'description'>, files: number, prefix = ''): boolean {
  const d = f.description.trim();
  return f.title.trim() !== '' || (d !== '' && d !== prefix.trim()) || files > 0;
}

/** A stored draft is offered within 7 days of its last save. */
export function draftFresh(savedAt: number | null, now: number): boolean {
  return savedAt !== null && now - savedAt >= 0 && now - savedAt < LIMITS.draftAgeMs;
}

const SHOWN_CODES = new Set(['001', '030', '031', '032', '040', '050', '020', '021', '022']);

/** How a failed send is shown: its text key, the detail key, and whether it is a danger. */
export function sendFailure(err: unknown): { key: string; detail: string | null; danger: boolean } {
  const code = isApiError(err) ? err.code : typeof (err as { code?: unknown })?.code === 'string' ? (err as { code: string }).code : '';
  const m = /^E-REPORT-(\d{3})$/.exec(code);
  if (m && SHOWN_CODES.has(m[1]!)) return { key: 'report.err.' + m[1], detail: null, danger: m[1] === '031' };
  const status = isApiError(err) ? err.status : 0;
  return { key: 'report.err.send', detail: status >= 500 ? 'report.err.server' : 'report.err.network', danger: false };
}

/** An anonymous report remembered on this computer. */
export interface AnonReport {
  id: string;
  code: string;
  title: string;
  app: string;
  createdAt: string;
  clientId: string;
}

/** Remembered anonymous reports, newest last, at most 50. */
export function rememberAnon(list: readonly AnonReport[], r: AnonReport): AnonReport[] {
  return [...list.filter((x) => x.code !== r.code), r].slice(-LIMITS.anonKept);
}

/** Anonymous reports that may be offered for claiming after sign-in. */
export function claimable(list: readonly AnonReport[], declined: readonly string[], now: number): AnonReport[] {
  return list.filter((r) => !declined.includes(r.id) && now - Date.parse(r.createdAt) <= LIMITS.claimAgeMs);
}
