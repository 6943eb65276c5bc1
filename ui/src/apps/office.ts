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

/** What the pages read of the catalogue's office block. */
export interface OfficeBlock {
  /** The https online address, or null when the catalogue gives none usable. */
  online: string | null;
  /** Each application's name: the catalogue's, else the built-in one. */
  names: Record<OfficeSuffix, string>;
  /** The office product's name. */
  product: string;
}

export const OFFICE_PRODUCT = 'quillon';

/**
 * Reads the catalogue's office block ({online, apps: [{suffix, name}], meta: {name}}); anything
 * missing or of the wrong type falls back to the built-in values.
 */
export function readOfficeBlock(raw: unknown): OfficeBlock {
  const o = raw !== null && typeof raw === 'object' ? (raw as { online?: unknown; apps?: unknown; meta?: unknown }) : {};
  const names = { ...FALLBACK_NAMES };
  for (const a of Array.isArray(o.apps) ? (o.apps as unknown[]) : []) {
    if (a === null || typeof a !== 'object') continue;
    const { suffix, name } = a as { suffix?: unknown; name?: unknown };
    if (typeof suffix === 'string' && suffix in names && typeof name === 'string' && name.trim() !== '') names[suffix as OfficeSuffix] = name;
  }
  const online = typeof o.online === 'string' && o.online.startsWith('https://') ? o.online : null;
  const meta = o.meta !== null && typeof o.meta === 'object' ? (o.meta as { name?: unknown }) : {};
  return { online, names, product: typeof meta.name === 'string' && meta.name !== '' ? meta.name : OFFICE_PRODUCT };
}
