// Simulated desktop notifications: which ones the settings, the pause and the main window let
// through, at most one of a kind per ten minutes and three an hour (urgent ones always), shown
// through the browser; a click opens the main window on the notification's target.

import { errorText, optText, type Commands, type SimContext } from './context';
import { fail } from './decode';
import { parseRfc3339 } from './rules';
import { settingSwitch, type SimSettings } from './settings';
import type { SimWindows } from './windows';

const TOAST_KIND_GAP_MS = 600_000;
const TOAST_WINDOW_MS = 3_600_000;
const TOAST_WINDOW_MAX = 3;

interface ToastRequest {
  id: string;
  kind: string;
  title: string;
  body: string;
  target: string | null;
  important: boolean;
}

export interface SimNotifications {
  readonly commands: Commands<'showOsNotification' | 'setNotificationPause' | 'getNotificationPause'>;
}

export function createSimNotifications(
  ctx: SimContext,
  settings: SimSettings,
  windows: SimWindows,
): SimNotifications {
  const { store, env, log } = ctx;
  const toastLastShown = new Map<string, number>();
  let toastTimes: number[] = [];

  /** Whether the settings, the pause and the main window let a notification of this kind through. */
  function allowed(n: ToastRequest): boolean {
    const inView = windows.mainVisible();
    const paused = settings.pauseUntil() !== null;
    const data = store.load();
    const windowsOn = settingSwitch(data, 'notify.windows');
    if (n.kind === 'update') {
      if (!windowsOn || inView) return false;
      if (!settingSwitch(data, 'notify.updates') && !n.important) return false;
      if (paused && !n.important) return false;
      return true;
    }
    if (n.kind === 'new-app') {
      if (!windowsOn || inView || !settingSwitch(data, 'notify.news')) return false;
      return !(paused && !n.important);
    }
    return n.kind === 'urgent';
  }

  /** Takes a place in the rate limits; false when they are full. */
  function takeSlot(kind: string, at: number): boolean {
    if (kind !== 'urgent') {
      const last = toastLastShown.get(kind);
      if (last !== undefined && (at - last < TOAST_KIND_GAP_MS || last > at)) return false;
      toastTimes = toastTimes.filter((t) => at - t < TOAST_WINDOW_MS);
      if (toastTimes.length >= TOAST_WINDOW_MAX) return false;
      toastTimes.push(at);
    }
    toastLastShown.set(kind, at);
    return true;
  }

  return {
    commands: {
      showOsNotification(a) {
        const n = a.notification as ToastRequest;
        if (!allowed(n) || !takeSlot(n.kind, ctx.now())) return false;
        try {
          env.notify(n.title, n.body, () => {
            const route = n.target && n.target.startsWith('/') ? n.target : undefined;
            windows.showMain(route);
            ctx.emit('platform://notification-clicked', { id: n.id, target: n.target });
          });
        } catch (err) {
          log.warn('toast failed: ' + errorText(err));
          return false;
        }
        return true;
      },

      setNotificationPause(a) {
        const until = optText(a, 'until');
        if (until !== undefined && parseRfc3339(until) === null) {
          fail('E-SYS-002', 'until must be an ISO 8601 time');
        }
        settings.set('notify.pause_until', until ?? null);
        log.info(`pause.set {until: ${until ?? 'null'}}`);
        return null;
      },
      getNotificationPause: () => settings.pauseUntil(),
    },
  };
}
