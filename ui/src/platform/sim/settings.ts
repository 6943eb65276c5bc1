// Simulated settings: the built-in values that stored ones are laid over, the switches that
// cannot be turned off, and the notification pause kept among them.

import type { JsonObject, JsonValue } from '../types';
import { text, type Commands, type SimContext } from './context';
import { Rejection, fail } from './decode';
import { parseRfc3339 } from './rules';
import type { SimData } from './state';

/** The built-in settings that stored settings are laid over. */
export const DEFAULT_SETTINGS: JsonObject = {
  'crash.attach_logs': false,
  'crash.mode': 'ask',
  'firstrun.done': false,
  'general.autostart': true,
  'general.language': 'vi',
  'notify.billing': true,
  'notify.news': true,
  'notify.pause_until': null,
  'notify.promo': true,
  'notify.updates': true,
  'notify.urgent': true,
  'notify.windows': true,
  'plugins.allow_third_party': false,
  'quick.hotkey': 'Ctrl+Alt+Space',
  'quick.search_unpinned': true,
  'quick.web_open_mode': 'window',
  'storage.cache_dir': null,
  'storage.install_dir': '/opt/orvane',
  'tray.hintShown': false,
  'update.auto_office_plugins': true,
  'update.channel': 'stable',
  'update.mode': 'ask',
};

const ALWAYS_ON_SETTINGS = new Set(['general.autostart', 'notify.urgent']);

export function settingsOf(data: SimData): JsonObject {
  return { ...DEFAULT_SETTINGS, ...data.settings };
}

export function settingText(data: SimData, key: string): string | null {
  const v = settingsOf(data)[key];
  return typeof v === 'string' ? v : null;
}

/** The simulated user's own apps folder, where installs go when no usable folder is set. */
export const SIM_OWN_APPS_DIR = '/home/user/.local/share/orvane/apps';

/**
 * The folder new installs go into, as the core decides it: the folder setting unless it is
 * blank, relative, the root or the machine-wide default (which a per-user launcher cannot
 * write), else the user's own apps folder.
 */
export function installRoot(data: SimData): string {
  const set = (settingText(data, 'storage.install_dir') ?? '').trim();
  const usable = set.startsWith('/') && set !== '/' && set.toLowerCase() !== '/opt/orvane';
  return usable ? set : SIM_OWN_APPS_DIR;
}

/** A boolean switch: true when absent or not a boolean. */
export function settingSwitch(data: SimData, key: string): boolean {
  const v = settingsOf(data)[key];
  return typeof v === 'boolean' ? v : true;
}

function checkSettingKey(key: string): void {
  if (ALWAYS_ON_SETTINGS.has(key)) {
    fail('E-SYS-002', `setting ${key} is always on and cannot be changed`);
  }
  const bytes = new TextEncoder().encode(key).length;
  if (bytes < 1 || bytes > 128) fail('E-SYS-002', 'invalid settings key');
}

export interface SimSettings {
  /** Stores one setting; a failed write rejects with "E-SET-010". */
  set(key: string, value: JsonValue): void;
  /** The active pause's stored text; an expired pause is cleared on the way. */
  pauseUntil(): string | null;
  readonly commands: Commands<'settingsGet' | 'settingsSet'>;
}

export function createSimSettings(ctx: SimContext): SimSettings {
  const { store } = ctx;

  function set(key: string, value: JsonValue): void {
    checkSettingKey(key);
    try {
      store.update((d) => {
        d.settings[key] = value;
      });
    } catch (err) {
      if (err instanceof Rejection) fail('E-SET-010', err.text.replace(/^E-SYS-001: /, ''));
      throw err;
    }
  }

  function pauseUntil(): string | null {
    const stored = settingText(store.load(), 'notify.pause_until');
    if (stored === null) return null;
    const at = parseRfc3339(stored);
    if (at === null) return null;
    if (at > ctx.now()) return stored;
    try {
      set('notify.pause_until', null);
    } catch {
      // The pause has ended either way; a failed clean-up is tried again by the next reader.
    }
    return null;
  }

  return {
    set,
    pauseUntil,
    commands: {
      settingsGet: () => settingsOf(store.load()),
      settingsSet(a) {
        set(text(a, 'key'), a.value as JsonValue);
        return null;
      },
    },
  };
}
