// The device as the simulator sees it through the browser: its identity, the network, the
// log, links opened in the browser and the folder prompt.

import { LAUNCHER_VERSION, errorText, optText, text, type Commands, type SimContext } from './context';
import { fail } from './decode';
import { quoted } from './rules';

function randomHex(digits: number): string {
  const bytes = new Uint8Array(Math.ceil(digits / 2));
  globalThis.crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0'))
    .join('')
    .slice(0, digits);
}

export interface SimDevice {
  isOnline(): boolean;
  /** Overrides the browser's network state from now on, emitting the change. */
  setOnline(online: boolean): void;
  readonly commands: Commands<
    | 'getDeviceInfo'
    | 'getNetworkState'
    | 'logWrite'
    | 'openExternal'
    | 'openWeb'
    | 'pickFolder'
  >;
}

export function createSimDevice(
  ctx: SimContext,
  hosts: { product: string; family: string },
): SimDevice {
  const { store, env, log } = ctx;
  let onlineOverride: boolean | null = null;
  const isOnline = () => onlineOverride ?? env.isOnline();

  function openInBrowser(url: string): void {
    try {
      env.openUrl(url);
    } catch (err) {
      fail('E-SYS-003', 'open browser: ' + errorText(err));
    }
  }

  return {
    isOnline,
    setOnline(online) {
      onlineOverride = online;
      ctx.emit('platform://network-changed', { online, metered: false });
    },
    commands: {
      getDeviceInfo() {
        let deviceId = store.load().deviceId;
        if (!deviceId) {
          deviceId = 'dev_' + randomHex(26);
          const id = deviceId;
          try {
            store.update((d) => {
              d.deviceId = id;
            });
          } catch {
            // Like the core, a device file that cannot be written does not fail the call.
          }
        }
        return {
          deviceId,
          deviceName: 'web',
          os: 'web',
          osVersion: env.userAgent(),
          arch: 'unknown',
          launcherVersion: LAUNCHER_VERSION,
        };
      },

      getNetworkState: () => ({ online: isOnline(), metered: false }),

      logWrite(a) {
        const level = text(a, 'level');
        const message = text(a, 'message').replace(/[\r\n]/g, ' ');
        const sink =
          level === 'warn' ? log.warn : level === 'error' ? log.error : level === 'debug' ? log.debug : log.info;
        sink.call(log, '[ui]', message);
        return null;
      },

      openExternal(a) {
        let url: URL;
        try {
          url = new URL(text(a, 'url'));
        } catch (err) {
          return fail('E-SYS-002', 'bad URL: ' + errorText(err));
        }
        if (url.protocol !== 'https:') fail('E-SYS-002', 'only https links can be opened');
        openInBrowser(url.href);
        return null;
      },

      openWeb(a) {
        const target = text(a, 'target');
        const next = optText(a, 'next');
        let base: string;
        let path: string;
        if (target === 'orvane' || target === hosts.product) {
          base = 'https://' + hosts.product;
          path = '/';
        } else if (target === 'halvix' || target === hosts.family) {
          base = 'https://' + hosts.family;
          path = '/';
        } else if (target.startsWith('https://')) {
          let url: URL;
          try {
            url = new URL(target);
          } catch (err) {
            return fail('E-SYS-002', errorText(err));
          }
          if (url.hostname === hosts.product) base = 'https://' + hosts.product;
          else if (url.hostname === hosts.family) base = 'https://' + hosts.family;
          else return fail('E-SYS-002', `openWeb only opens ${hosts.family} and ${hosts.product}`);
          path = url.pathname + url.search;
        } else {
          return fail('E-SYS-002', 'unknown web target ' + quoted(target));
        }
        if (next !== undefined) path = next;
        if (!path.startsWith('/')) path = '/' + path;
        openInBrowser(base + path);
        return null;
      },

      pickFolder(a) {
        try {
          return env.pickFolder(optText(a, 'initialPath') ?? null);
        } catch (err) {
          return fail('E-SYS-003', errorText(err));
        }
      },
    },
  };
}
