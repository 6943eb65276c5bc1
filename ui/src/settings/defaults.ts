// The settings the settings page edits, their interface defaults, and how a stored value is
// read: only a value of the default's type counts.

import type { Settings } from '../platform';

export function defaultLanguage(browserLanguage: string | undefined): 'vi' | 'en' {
  return (browserLanguage ?? '').toLowerCase().startsWith('vi') ? 'vi' : 'en';
}

export const PAGE_DEFAULTS = {
  'quick.hotkey': 'Ctrl+Alt+Space',
  'quick.search_unpinned': true,
  'quick.web_open_mode': 'window',
  'update.auto_office_plugins': true,
  'update.mode': 'ask',
  'update.channel': 'stable',
  'notify.news': true,
  'notify.updates': true,
  'notify.billing': true,
  'notify.promo': true,
  'notify.windows': true,
  'crash.mode': 'ask',
  'crash.attach_logs': false,
  'plugins.allow_third_party': false,
  'storage.install_dir': '/opt/orvane',
  'office.preferOffline': true,
} as const;

export type PageKey = keyof typeof PAGE_DEFAULTS | 'general.language';
type Widen<T> = T extends string ? string : T extends boolean ? boolean : T;
export type PageSettings = { [K in keyof typeof PAGE_DEFAULTS]: Widen<(typeof PAGE_DEFAULTS)[K]> } & { 'general.language': string };

/** The page's view of the stored settings: each key's stored value when it has the default's type. */
export function pageSettings(stored: Settings | null, browserLanguage?: string): PageSettings {
  const out: Record<string, unknown> = { 'general.language': defaultLanguage(browserLanguage) };
  for (const [k, v] of Object.entries(PAGE_DEFAULTS)) out[k] = v;
  for (const k of Object.keys(out)) {
    const v = stored?.[k];
    if (v !== undefined && v !== null && typeof v === typeof out[k]) out[k] = v;
  }
  return out as PageSettings;
}
