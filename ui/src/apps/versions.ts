// Version order of the store and update pages, and the choice of a release among a target’s
// releases.

interface Parsed {
  nums: number[];
  pre: string;
}

function parse(v: string): Parsed {
  const text = v.trim().replace(/^v/i, '').split('+')[0]!;
  const dash = text.indexOf('-');
  const core = dash < 0 ? text : text.slice(0, dash);
  const pre = dash < 0 ? '' : text.slice(dash + 1);
  const nums = core.split('.').map((p) => (/^\d+$/.test(p) ? Number(p) : 0));
  return { nums, pre };
}

/**
 * Compares by the numeric parts after an optional leading "v" (missing parts count 0); then a
 * version without a pre-release part ranks above one with it; pre-release texts compare as text.
 */
export function compareVersions(a: string, b: string): number {
  const x = parse(a);
  const y = parse(b);
  const n = Math.max(x.nums.length, y.nums.length);
  for (let i = 0; i < n; i++) {
    const d = (x.nums[i] ?? 0) - (y.nums[i] ?? 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  if (x.pre === y.pre) return 0;
  if (x.pre === '') return 1;
  if (y.pre === '') return -1;
  return x.pre < y.pre ? -1 : 1;
}

export interface PageRelease {
  version: string;
  date?: string;
  channel?: string;
  notes?: string;
  revoked?: boolean;
  requiresClose?: boolean;
  securityFix?: boolean;
  installer?: { size?: number; installedSize?: number };
}

/**
 * The release an update moves to: not revoked; "stable" only for plugins and the stable
 * channel, every channel for "beta"; newer than the installed version; the newest wins.
 */
export function chooseRelease(releases: readonly PageRelease[], installedVersion: string, channel: string, isPlugin: boolean): PageRelease | null {
  let best: PageRelease | null = null;
  for (const r of releases) {
    if (!r || typeof r.version !== 'string' || r.revoked === true) continue;
    const stableOnly = isPlugin || channel !== 'beta';
    if (stableOnly && (r.channel ?? 'stable') !== 'stable') continue;
    if (compareVersions(r.version, installedVersion) <= 0) continue;
    if (!best || compareVersions(r.version, best.version) > 0) best = r;
  }
  return best;
}
