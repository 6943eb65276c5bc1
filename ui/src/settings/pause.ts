// Notification pause presets, worked out from the current local time.

import { parseRfc3339, rfc3339Seconds } from '../platform/sim/rules';

export type PausePreset = 'none' | '1h' | 'tomorrow' | '3d' | '7d';
export const PAUSE_PRESETS: readonly PausePreset[] = ['none', '1h', 'tomorrow', '3d', '7d'];
const HOUR_MS = 3_600_000;
const DAY_MS = 24 * HOUR_MS;
/** A stored pause further ahead than this is not one the page set: it is cleared. */
export const MAX_PAUSE_AHEAD_MS = 169 * HOUR_MS;

/** "tomorrow" is 08:00 of the next day, or of the same day before 05:00. */
export function pauseEnd(preset: PausePreset, now: Date): Date | null {
  switch (preset) {
    case 'none':
      return null;
    case '1h':
      return new Date(now.getTime() + HOUR_MS);
    case '3d':
      return new Date(now.getTime() + 3 * DAY_MS);
    case '7d':
      return new Date(now.getTime() + 7 * DAY_MS);
    case 'tomorrow': {
      const early = now.getHours() < 5;
      return new Date(now.getFullYear(), now.getMonth(), now.getDate() + (early ? 0 : 1), 8, 0, 0, 0);
    }
  }
}

/** The pause end as the core stores it: RFC 3339 in UTC, whole seconds, "Z". */
export function pauseText(end: Date | null): string | null {
  return end === null ? null : rfc3339Seconds(end.getTime());
}

/** A stored pause that has ended or lies more than 169 hours ahead is cleared on page load. */
export function staleStoredPause(until: string | null, now: number): boolean {
  if (until === null) return false;
  const at = parseRfc3339(until);
  return at === null || at <= now || at - now > MAX_PAUSE_AHEAD_MS;
}
