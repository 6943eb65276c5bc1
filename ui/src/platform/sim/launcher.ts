// The launcher's own life as the simulator plays it: it is always the primary instance,
// always starts with the session, never has an update of itself, keeps the quick-panel
// shortcut in the settings, hands out a waiting deep link once, and restarts by reloading
// the page.

import { text, type Commands, type SimContext } from './context';
import { fail } from './decode';
import { isValidHotkey } from './rules';
import type { SimSettings } from './settings';

export interface SimLauncher {
  /** Leaves a deep link waiting, as a second start of the program would. */
  setPendingDeepLink(url: string | null): void;
  readonly commands: Commands<
    | 'setTrayState'
    | 'registerHotkey'
    | 'getPendingDeepLink'
    | 'checkLauncherUpdate'
    | 'applyLauncherUpdate'
    | 'getSingleInstanceInfo'
    | 'getAutostartStatus'
    | 'ensureAutostart'
    | 'launcherStop'
    | 'restartLauncher'
    | 'respondAppRequest'
  >;
}

export function createSimLauncher(ctx: SimContext, settings: SimSettings): SimLauncher {
  const { store, env, log } = ctx;

  return {
    setPendingDeepLink(url) {
      store.update((d) => {
        d.pendingDeepLink = url;
      });
    },
    commands: {
      setTrayState: () => null,

      registerHotkey(a) {
        const combo = text(a, 'combo');
        if (!isValidHotkey(combo)) {
          log.warn(`hotkey ${combo} is not a valid combination`);
          return { registered: false, conflict: false };
        }
        try {
          settings.set('quick.hotkey', combo);
        } catch {
          // The shortcut stays active for this page even when the setting cannot be kept.
        }
        return { registered: true, conflict: false };
      },

      getPendingDeepLink() {
        const data = store.load();
        const link = data.pendingDeepLink;
        if (link !== null) {
          data.pendingDeepLink = null;
          store.save(data);
        }
        return link;
      },

      checkLauncherUpdate: () => ({ state: 'none' }),
      applyLauncherUpdate() {
        if (store.load().jobs.some((j) => j.state === 'installing')) {
          fail('E-TRAY-002', 'an app is installing; try again when it finishes');
        }
        return fail('E-TRAY-002', 'no launcher update is available; check first');
      },

      getSingleInstanceInfo: () => ({ primary: true, lastForwardedArgs: [] }),
      getAutostartStatus: () => ({ enabled: true, disabledByUser: false }),
      ensureAutostart: () => ({ enabled: true, disabledByUser: false }),

      launcherStop(a) {
        const reason = text(a, 'reason');
        if (reason !== 'user' && reason !== 'update' && reason !== 'logoff') {
          fail('E-SYS-002', 'reason must be user, update or logoff');
        }
        return null;
      },
      restartLauncher() {
        env.reload();
        return new Promise(() => {}); // the program restarts instead of answering
      },

      respondAppRequest: () =>
        // The simulator relays no application requests, so none is ever waiting.
        fail('E-GATE-010', 'the app request is no longer waiting (3 s timeout)'),
    },
  };
}
