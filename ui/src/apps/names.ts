// Who an application is on every page and in the job toasts: its name, mark and colour from
// the catalogue, the suite's own applications the catalogue names, and where the pages keep
// their last catalogue. Small enough for the first script.

import type { InstalledApp } from '../platform';
import { isOfficeId, OFFICE_PREFIX, readOfficeBlock, type OfficeSuffix } from './office';

/** The catalogue views the pages keep, and the storage key of each one's last copy. */
export type CachedView = 'catalog' | 'ai-catalog' | 'tools-overview';
export const cacheKey = (name: CachedView) => `${name}.cache.json`;

/** What the identity rules read of a catalogue (a normalised one, or the raw cached JSON). */
export type CatalogLike = { apps?: unknown; office?: unknown; mainApps?: unknown } | null | undefined;

/** An application as people see it: the same name, mark and colour on every page. */
export interface AppIdentity {
  id: string;
  name: string;
  /** A mark of one or two characters, when the catalogue gives one. */
  icon?: string;
  /** A colour "#rgb" to "#rrggbbaa", when the catalogue gives one. */
  color?: string;
}

/** How many of the suite's applications the cloud bar and the report form name by themselves. */
export const SUITE_SIZE = 4;

const text = (v: unknown): string | undefined => (typeof v === 'string' && v.trim() !== '' ? v : undefined);
const markOf = (v: unknown): string | undefined => {
  const s = text(v)?.trim();
  return s !== undefined && Array.from(s).length <= 2 ? s : undefined;
};
const colourOf = (v: unknown): string | undefined => (typeof v === 'string' && /^#[0-9a-fA-F]{3,8}$/.test(v) ? v : undefined);

function catalogEntry(catalog: CatalogLike, id: string): Record<string, unknown> | undefined {
  const apps = catalog?.apps;
  if (!Array.isArray(apps)) return undefined;
  const found = (apps as unknown[]).find((a) => a !== null && typeof a === 'object' && (a as { id?: unknown }).id === id);
  return found as Record<string, unknown> | undefined;
}

/**
 * An application's identity: an office application's from the office block (with its built-in
 * fallbacks); one the catalogue lists by the catalogue's name, mark and colour, whatever its
 * manifest calls it, so the store, home, quick open and the installed and updates pages agree;
 * else the name the core gave (a row named by its id counts as unnamed), else the id.
 */
export function appIdentity(id: string, catalog: CatalogLike, installedName?: string | null): AppIdentity {
  if (isOfficeId(id)) {
    const office = readOfficeBlock(catalog?.office).apps[id.slice(OFFICE_PREFIX.length) as OfficeSuffix];
    return { id, name: office.name, icon: office.icon, color: office.color };
  }
  const entry = catalogEntry(catalog, id);
  const recorded = installedName && installedName !== id ? installedName : undefined;
  const name = text(entry?.name) ?? recorded ?? id;
  const icon = markOf(entry?.icon);
  const color = colourOf(entry?.color);
  return { id, name, ...(icon !== undefined ? { icon } : {}), ...(color !== undefined ? { color } : {}) };
}

/** The name people see for an installed item (see `appIdentity`). */
export function displayName(app: Pick<InstalledApp, 'id' | 'name'>, catalog: CatalogLike): string {
  return appIdentity(app.id, catalog, app.name).name;
}

/**
 * The suite's own applications, at most four, in the catalogue's order of its main applications
 * ("mainApps"); a catalogue without that list gives its first applications. Office
 * applications are not among them.
 */
export function suiteApps(catalog: CatalogLike): string[] {
  const ids = (list: unknown): string[] =>
    Array.isArray(list) ? (list as unknown[]).filter((x): x is string => typeof x === 'string' && x !== '' && !isOfficeId(x)) : [];
  const main = ids(catalog?.mainApps);
  const listed = Array.isArray(catalog?.apps) ? ids((catalog!.apps as unknown[]).map((a) => (a !== null && typeof a === 'object' ? (a as { id?: unknown }).id : undefined))) : [];
  return [...new Set(main.length > 0 ? main : listed)].slice(0, SUITE_SIZE);
}
