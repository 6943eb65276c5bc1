// Opening the product's web pages and web tools: signed in and online, through a one-time
// sign-in address from the web service (the hand-off); else the plain address.

import { isApiError } from '../api/errors';
import { REVOKED_CODES } from '../api/session';
import { t } from '../i18n/format';
import { BUILD } from '../shell/config';
import type { Services } from '../shell/services';
import { countToolOpen, readToolUsage, TOOL_USAGE_KEY } from './usage';

export type WebTarget = 'orvane' | 'halvix';
export const HANDOFF_TIMEOUT_MS = 3_000;

export function targetBase(target: WebTarget): string {
  return (target === 'orvane' ? BUILD.siteBase : BUILD.toolSiteBase).replace(/\/+$/, '');
}

/** The lower-case host of an address; null when it is none. */
export function hostOf(address: string): string | null {
  try {
    return new URL(address).hostname.toLowerCase();
  } catch {
    return null;
  }
}

/** A hand-off answer is followed only when it is https on the requested target's own host. */
export function acceptableHandoff(url: unknown, target: WebTarget): url is string {
  if (typeof url !== 'string') return false;
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return false;
  }
  return u.protocol === 'https:' && u.hostname.toLowerCase() === hostOf(targetBase(target));
}

/** `failed`: not even the plain address could be opened (no browser). */
export type PageOpen = 'handoff' | 'fallback' | 'revoked' | 'failed';

/** Opens `next` (a path with its query) on a target's site; the result says which way. */
export async function openWebPage(s: Services, target: WebTarget, next: string): Promise<PageOpen> {
  const log = (level: 'info' | 'warn', text: string) => s.platform.logWrite(level, text).catch(() => {});
  let reason: string;
  if (!s.app.getState().online) reason = 'offline';
  else if (!s.session.isSignedIn()) reason = 'anonymous';
  else {
    try {
      const { deviceId } = await s.platform.getDeviceInfo();
      const answer = await s.api.post<{ url?: unknown }>('/api/auth/handoff', { target, next, deviceId }, { timeoutMs: HANDOFF_TIMEOUT_MS });
      if (acceptableHandoff(answer?.url, target)) {
        try {
          await s.platform.openExternal(answer.url);
        } catch {
          return 'failed';
        }
        await log('info', `handoff.ok target=${target}`);
        return 'handoff';
      }
      reason = 'BAD_HANDOFF_URL';
    } catch (err) {
      if (isApiError(err) && REVOKED_CODES.has(err.code)) {
        await s.session.end('revoked');
        return 'revoked';
      }
      reason = isApiError(err) ? err.code : 'error';
    }
  }
  await log('warn', `handoff.fallback target=${target} reason=${reason}`);
  try {
    await s.platform.openExternal(targetBase(target) + next);
  } catch {
    return 'failed';
  }
  s.notify.toasts.show({ kind: 'info', code: 'signin.handoff.fallback', title: t('signin.handoff.fallback'), userInitiated: true, dedupeKey: 'handoff-fallback' });
  return 'fallback';
}

export type ToolOpen = 'opened' | 'offline' | 'refused' | 'revoked' | 'failed';

/**
 * Opens a web tool: an https address on the tool site (through the hand-off, with its path and
 * query) or on a host the caller allows (directly). A successful open is counted unless
 * `count` is false.
 */
export async function openWebTool(s: Services, id: string, address: string, options: { allowedHosts?: readonly string[]; count?: boolean } = {}): Promise<ToolOpen> {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return 'refused';
  }
  const host = url.hostname.toLowerCase();
  const toolSite = host === hostOf(targetBase('halvix'));
  if (url.protocol !== 'https:' || !(toolSite || (options.allowedHosts ?? []).some((h) => h.toLowerCase() === host))) return 'refused';
  if (!s.app.getState().online) return 'offline';
  if (toolSite) {
    const how = await openWebPage(s, 'halvix', url.pathname + url.search);
    if (how === 'revoked' || how === 'failed') return how;
  } else {
    try {
      await s.platform.openExternal(url.href);
    } catch {
      return 'failed';
    }
  }
  if (options.count !== false) {
    try {
      const usage = readToolUsage(await s.platform.storageGet(TOOL_USAGE_KEY));
      await s.platform.storageSet(TOOL_USAGE_KEY, JSON.stringify(countToolOpen(usage, id, Date.now())));
    } catch {
      // The open happened; only its count is lost.
    }
  }
  return 'opened';
}

/**
 * The address of an AI tool: its path begins with a single "/", holds no "..", "://" or back
 * slash, and stays on the AI source's host. Null when it does not.
 */
export function aiToolUrl(base: string | null, path: string): string | null {
  if (base === null || !path.startsWith('/') || path.startsWith('//') || path.includes('..') || path.includes('://') || path.includes('\\')) return null;
  let u: URL;
  try {
    u = new URL(path, base);
  } catch {
    return null;
  }
  return u.protocol === 'https:' && u.hostname.toLowerCase() === hostOf(base) ? u.href : null;
}

/** Why an open did not happen (no network, no browser, or an address refused); null when it did. */
export function openProblemKey(result: ToolOpen): string | null {
  return result === 'offline' ? 'pal.err.offline' : result === 'failed' ? 'pal.err.browser' : result === 'refused' ? 'pal.err.address' : null;
}

/** Tells the user why an open did not happen. */
export function showOpenProblem(s: Services, result: ToolOpen): void {
  const key = openProblemKey(result);
  if (key) s.notify.toasts.show({ kind: 'warning', code: key, title: t(key), userInitiated: true, dedupeKey: key });
}
