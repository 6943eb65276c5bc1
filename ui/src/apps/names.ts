// What the pages and the job toasts call installed items, and where the pages keep their last
// catalogue: small enough for the first script.

import type { InstalledApp } from '../platform';
import { isOfficeId, OFFICE_PREFIX, readOfficeBlock, type OfficeSuffix } from './office';

/** The catalogue views the pages keep, and the storage key of each one's last copy. */
export type CachedView = 'catalog' | 'ai-catalog' | 'tools-overview';
export const cacheKey = (name: CachedView) => `${name}.cache.json`;

/**
 * The name people see for an installed item. Bundle installs record no name, so the core
 * names such rows by their id; the catalogue's name (or the office block's) is used then.
 */
export function displayName(app: Pick<InstalledApp, 'id' | 'name'>, catalog: { apps?: unknown; office?: unknown } | undefined): string {
  if (app.name && app.name !== app.id) return app.name;
  if (isOfficeId(app.id)) return readOfficeBlock(catalog?.office).names[app.id.slice(OFFICE_PREFIX.length) as OfficeSuffix];
  const known = Array.isArray(catalog?.apps) ? (catalog.apps as unknown[]).find((a) => (a as { id?: unknown } | null)?.id === app.id) : undefined;
  const name = (known as { name?: unknown } | undefined)?.name;
  return typeof name === 'string' && name !== '' ? name : app.name || app.id;
}
