// The office applications: one id prefix every page uses to recognise them, their suffixes in
// display order, their web addresses and how each opens.

/** Installed office applications carry ids made of this prefix and their suffix. */
export const OFFICE_PREFIX = 'office-';

export const OFFICE_SUFFIXES = ['docs', 'sheets', 'slides', 'pdf', 'markdown', 'html'] as const;
export type OfficeSuffix = (typeof OFFICE_SUFFIXES)[number];

export function officeId(suffix: OfficeSuffix): string {
  return OFFICE_PREFIX + suffix;
}

export function isOfficeId(id: string): boolean {
  return id.startsWith(OFFICE_PREFIX) && (OFFICE_SUFFIXES as readonly string[]).includes(id.slice(OFFICE_PREFIX.length));
}

/** Position of an office id in display order; -1 for other ids. */
export function officeOrder(id: string): number {
  return isOfficeId(id) ? (OFFICE_SUFFIXES as readonly string[]).indexOf(id.slice(OFFICE_PREFIX.length)) : -1;
}

/** The online address of an office application: the office base without its final "/", the suffix and "/". */
export function officeWebUrl(online: string, suffix: string): string {
  const base = online.replace(/\/+$/, '');
  return `${base}/${suffix}/`;
}

export type OfficeOpenMode = 'offline' | 'online' | 'blocked';

export function officeOpenMode(installed: boolean, preferOffline: boolean, online: boolean): OfficeOpenMode {
  if (installed && (preferOffline || !online)) return 'offline';
  return online ? 'online' : 'blocked';
}

const FALLBACK_NAMES: Record<OfficeSuffix, string> = { docs: 'Docs', sheets: 'Sheets', slides: 'Slides', pdf: 'PDF', markdown: 'Markdown', html: 'HTML' };
const FALLBACK_ICONS: Record<OfficeSuffix, string> = { docs: 'D', sheets: 'S', slides: 'P', pdf: 'PD', markdown: 'MD', html: 'H' };
const FALLBACK_COLOURS: Record<OfficeSuffix, string> = { docs: '#2f5bea', sheets: '#1f9d55', slides: '#d9480f', pdf: '#c92a2a', markdown: '#495057', html: '#e8590c' };

/** One office application as the catalogue's office block describes it, with the fallbacks filled in. */
export interface OfficeAppInfo {
  name: string;
  /** A mark of one or two characters. */
  icon: string;
  color: string;
  /** The catalogue's short text; absent when it gives none (pages show their own). */
  summary?: string;
}

/** What the pages read of the catalogue's office block. */
export interface OfficeBlock {
  /** The https online address, or null when the catalogue gives none usable. */
  online: string | null;
  /** Each application's name: the catalogue's, else the built-in one. */
  names: Record<OfficeSuffix, string>;
  /** Each application's name, mark, colour and short text. */
  apps: Record<OfficeSuffix, OfficeAppInfo>;
  /** The office product's name. */
  product: string;
}

export const OFFICE_PRODUCT = 'quillon';

const filled = (v: unknown): v is string => typeof v === 'string' && v.trim() !== '';

/**
 * Reads the catalogue's office block ({online, apps: [{suffix, name, icon, color, summary}],
 * meta: {name}}); anything missing or of the wrong type falls back to the built-in values.
 */
export function readOfficeBlock(raw: unknown): OfficeBlock {
  const o = raw !== null && typeof raw === 'object' ? (raw as { online?: unknown; apps?: unknown; meta?: unknown }) : {};
  const apps = Object.fromEntries(
    OFFICE_SUFFIXES.map((suffix) => [suffix, { name: FALLBACK_NAMES[suffix], icon: FALLBACK_ICONS[suffix], color: FALLBACK_COLOURS[suffix] }]),
  ) as Record<OfficeSuffix, OfficeAppInfo>;
  for (const a of Array.isArray(o.apps) ? (o.apps as unknown[]) : []) {
    if (a === null || typeof a !== 'object') continue;
    const { suffix, name, icon, color, summary } = a as Record<string, unknown>;
    if (typeof suffix !== 'string' || !(suffix in apps)) continue;
    const app = apps[suffix as OfficeSuffix];
    if (filled(name)) app.name = name;
    if (filled(icon) && Array.from(icon.trim()).length <= 2) app.icon = icon.trim();
    if (typeof color === 'string' && /^#[0-9a-fA-F]{3,8}$/.test(color)) app.color = color;
    if (filled(summary)) app.summary = summary;
  }
  const names = Object.fromEntries(OFFICE_SUFFIXES.map((suffix) => [suffix, apps[suffix].name])) as Record<OfficeSuffix, string>;
  const online = typeof o.online === 'string' && o.online.startsWith('https://') ? o.online : null;
  const meta = o.meta !== null && typeof o.meta === 'object' ? (o.meta as { name?: unknown }) : {};
  return { online, names, apps, product: typeof meta.name === 'string' && meta.name !== '' ? meta.name : OFFICE_PRODUCT };
}
