// The account snapshot ("/api/me/usage") and its arithmetic: cloud sizes, the use by
// application in five segments, and the credit page's threshold rule. Cloud levels are the
// notification runtime's (`cloudLevel`), shared with the cloud alerts.

import { ApiError } from '../api/errors';
import { formatNumber, GIB, MIB } from '../i18n/format';

export { cloudLevel, type CloudLevel } from '../notify/usageAlerts';

export interface CloudApp {
  app: string;
  bytes: number;
  items: number;
}

export interface CloudUsage {
  usedBytes: number;
  quotaBytes: number;
  baseQuotaBytes: number;
  extraQuotaBytes: number;
  byApp: CloudApp[];
  plan: { name: string };
}

export interface CreditDay {
  date: string;
  product: number;
  family: number;
}

export interface CreditPack {
  id: string;
  credits: number;
  price: number;
}

export interface CreditSettings {
  lowThreshold: number | null;
  autoTopup: { enabled: boolean; packId: string | null };
}

export interface CreditUsage {
  wallet: { balance: number; plan: { granted: number; renewsAt: string | null }; purchased: number };
  monthlyGrant: number;
  settings: CreditSettings;
  daily: CreditDay[];
  byTool: { tool: string; name: string; credits: number }[];
  packs: CreditPack[];
}

export interface UsageSnapshot {
  cloud: CloudUsage;
  credit: CreditUsage;
  /** When this page received it (ms). */
  fetchedAt: number;
}

const num = (v: unknown, fallback = 0): number => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const obj = (v: unknown): Record<string, unknown> => (v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const list = (v: unknown): Record<string, unknown>[] => (Array.isArray(v) ? v.map(obj) : []);
const text = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : fallback);

/** Reads the usage answer; one without a numeric credit balance is the error "BAD_USAGE". */
export function parseUsage(raw: unknown, now: number): UsageSnapshot {
  const r = obj(raw);
  const cloud = obj(r.cloud);
  const credit = obj(r.credit);
  const wallet = obj(credit.wallet);
  if (typeof wallet.balance !== 'number' || !Number.isFinite(wallet.balance)) {
    throw new ApiError('BAD_USAGE', 200, 'the usage answer has no credit balance');
  }
  const settings = obj(credit.settings);
  const topup = obj(settings.autoTopup);
  const plan = obj(wallet.plan);
  return {
    cloud: {
      usedBytes: num(cloud.usedBytes),
      quotaBytes: num(cloud.quotaBytes),
      baseQuotaBytes: num(cloud.baseQuotaBytes),
      extraQuotaBytes: num(cloud.extraQuotaBytes),
      byApp: list(cloud.byApp).map((a) => ({ app: text(a.app, 'other'), bytes: num(a.bytes), items: num(a.items) })),
      plan: { name: text(obj(cloud.plan).name) },
    },
    credit: {
      wallet: { balance: wallet.balance, plan: { granted: num(plan.granted), renewsAt: typeof plan.renewsAt === 'string' ? plan.renewsAt : null }, purchased: num(wallet.purchased) },
      monthlyGrant: num(credit.monthlyGrant),
      settings: {
        lowThreshold: typeof settings.lowThreshold === 'number' ? settings.lowThreshold : null,
        autoTopup: { enabled: topup.enabled === true, packId: typeof topup.packId === 'string' ? topup.packId : null },
      },
      daily: list(credit.daily).map((d) => ({ date: text(d.date), product: num(d.product), family: num(d.family) })),
      byTool: list(credit.byTool).map((x) => ({ tool: text(x.tool), name: text(x.name, text(x.tool)), credits: num(x.credits) })),
      packs: list(credit.packs)
        .filter((p) => typeof p.id === 'string')
        .map((p) => ({ id: p.id as string, credits: num(p.credits), price: num(p.price) })),
    },
    fetchedAt: now,
  };
}

export interface CloudSegment {
  /** An application id, or "other". */
  app: string;
  bytes: number;
  /** Share of the bar, 0 to 1. */
  share: number;
}

/** How many applications get a segment of their own; the rest is "other". */
export const CLOUD_SEGMENT_APPS = 4;

/**
 * The byApp entries summed per application into five segments: the suite's applications
 * (`suite`, from the catalogue; without a catalogue the applications using the most) and
 * "other", which also takes the bytes used but assigned to no application. Shares are taken of
 * the largest of quota, used and assigned, so the bar never overflows.
 */
export function cloudSegments(cloud: Pick<CloudUsage, 'usedBytes' | 'quotaBytes' | 'byApp'>, suite: readonly string[]): CloudSegment[] {
  const perApp = new Map<string, number>();
  for (const e of cloud.byApp) if (e.app !== 'other') perApp.set(e.app, (perApp.get(e.app) ?? 0) + Math.max(0, e.bytes));
  const own = (suite.length > 0 ? [...new Set(suite)] : [...perApp].sort((a, b) => b[1] - a[1]).map(([app]) => app)).slice(0, CLOUD_SEGMENT_APPS);
  const sums = new Map<string, number>([...own, 'other'].map((a) => [a, 0]));
  let assigned = 0;
  for (const e of cloud.byApp) {
    const bytes = Math.max(0, e.bytes);
    const key = sums.has(e.app) ? e.app : 'other';
    sums.set(key, sums.get(key)! + bytes);
    assigned += bytes;
  }
  const unassigned = Math.max(0, cloud.usedBytes - assigned);
  sums.set('other', sums.get('other')! + unassigned);
  const whole = Math.max(cloud.quotaBytes, cloud.usedBytes, assigned);
  return [...sums].map(([app, bytes]) => ({ app, bytes, share: whole > 0 ? bytes / whole : 0 }));
}

export const TENTH_GB = GIB / 10;

/** Below 0.1 GB in whole MB (at least 1), else in GB with one decimal. */
export function formatCloudSize(bytes: number): string {
  if (bytes < TENTH_GB) return `${formatNumber(Math.max(1, Math.round(bytes / MIB)))} MB`;
  return `${formatNumber(Math.round((bytes / GIB) * 10) / 10, 1)} GB`;
}

export const THRESHOLD_MIN = 1;
export const THRESHOLD_MAX = 100_000;
export const PAGE_DEFAULT_THRESHOLD = 50;

/** The low-balance threshold typed by the user, or null when it is not a whole number from 1 to 100,000. */
export function parseThreshold(input: string): number | null {
  const s = input.trim();
  if (!/^\d+$/.test(s)) return null;
  const n = Number(s);
  return n >= THRESHOLD_MIN && n <= THRESHOLD_MAX ? n : null;
}

/** The pack automatic top-up uses: the chosen one when it is offered, else the first. */
export function topupPack(packs: readonly CreditPack[], chosen: string | null): string | null {
  if (chosen !== null && packs.some((p) => p.id === chosen)) return chosen;
  return packs[0]?.id ?? null;
}

/** The 30-day chart's bars: each day's two sources and its share of the highest day. */
export function chartBars(days: readonly CreditDay[]): { date: string; product: number; family: number; height: number }[] {
  const top = Math.max(0, ...days.map((d) => d.product + d.family));
  return days.map((d) => ({ ...d, height: top > 0 ? (d.product + d.family) / top : 0 }));
}

/** Query keys of the account's services, one factory for the area. */
export const serviceKeys = {
  usage: () => ['usage', 'snapshot'] as const,
  cloudFiles: () => ['cloud', 'files'] as const,
  ledger: () => ['credit', 'ledger'] as const,
};
