// What the home page, quick open and the quick panel read of the catalogue and the installed
// applications: the applications shown, the office applications and the tools.

import type { Catalog, CatalogApp } from '../api/service';
import type { InstalledApp } from '../platform';
import { isOfficeId, OFFICE_PREFIX, OFFICE_PRODUCT, OFFICE_SUFFIXES, officeOpenMode, officeWebUrl, readOfficeBlock } from '../apps/office';
import { readAiBlock, type AiItem } from '../apps/store';
import { isObject } from './usage';

/** Office applications carry ids of the one office prefix shared by every page and their suffix. */
export { isOfficeId, OFFICE_PREFIX, OFFICE_PRODUCT };

export interface CatalogTool {
  id: string;
  name: string;
  summary?: string;
  group?: string;
  url: string;
}

export interface OfficeApp {
  suffix: string;
  appId: string;
  name: string;
  webUrl: string | null;
  installed: boolean;
  /** The id of the installed copy, which the launch uses. */
  installedId: string | null;
}


export function catalogTools(catalog: Catalog): CatalogTool[] {
  return catalog.tools.filter(
    (t): t is CatalogTool => isObject(t) && typeof t.id === 'string' && typeof t.name === 'string' && typeof t.url === 'string',
  );
}

/** The AI tools of the catalogue's AI block, with the source their paths resolve on. */
export function catalogAi(catalog: Catalog): { base: string | null; tools: AiItem[] } {
  const block = readAiBlock(catalog.ai);
  return { base: block?.source ?? null, tools: block ? block.categories.flatMap((c) => c.items) : [] };
}

/** The six office applications with the catalogue's names and online address where it has them. */
export function officeApps(catalog: Catalog, installed: readonly InstalledApp[]): OfficeApp[] {
  const { online, names } = readOfficeBlock(catalog.office);
  return OFFICE_SUFFIXES.map((suffix) => {
    const copy = installed.find((a) => a.id === OFFICE_PREFIX + suffix);
    return {
      suffix,
      appId: OFFICE_PREFIX + suffix,
      name: names[suffix],
      webUrl: online ? officeWebUrl(online, suffix) : null,
      installed: copy !== undefined,
      installedId: copy?.id ?? null,
    };
  });
}

/** The shared open mode, "blocked" also when the catalogue gives no online address. */
export function officeMode(app: Pick<OfficeApp, 'installed' | 'webUrl'>, preferOffline: boolean, online: boolean): 'offline' | 'online' | 'blocked' {
  const mode = officeOpenMode(app.installed, preferOffline, online);
  return mode === 'online' && !app.webUrl ? 'blocked' : mode;
}

export type HomeApp = { kind: 'web'; app: CatalogApp; url: string } | { kind: 'desktop'; app: CatalogApp; installed: InstalledApp } | { kind: 'local'; installed: InstalledApp };

const webUrl = (a: CatalogApp): string | null => (typeof a.url === 'string' && a.url !== '' ? a.url : null);

/**
 * The home page's applications: the catalogue's in its order (never those coming soon), web
 * applications always and desktop ones when installed; then installed applications the
 * catalogue does not know (no plugins, no office applications), by name.
 */
export function homeApps(catalog: Catalog, installed: readonly InstalledApp[]): HomeApp[] {
  const out: HomeApp[] = [];
  const known = new Set<string>();
  for (const app of catalog.apps) {
    known.add(app.id);
    if (app.status === 'coming-soon') continue;
    const url = webUrl(app);
    if (url) {
      out.push({ kind: 'web', app, url });
      continue;
    }
    const copy = installed.find((i) => i.id === app.id);
    if (copy) out.push({ kind: 'desktop', app, installed: copy });
  }
  const local = installed
    .filter((i) => !known.has(i.id) && !i.hostAppId && !isOfficeId(i.id))
    .sort((a, b) => (a.name || a.id).localeCompare(b.name || b.id));
  for (const i of local) out.push({ kind: 'local', installed: i });
  return out;
}

/** Shown when no desktop application is installed: the catalogue's available desktop ones. */
export function suggestedApps(catalog: Catalog): CatalogApp[] {
  return catalog.apps.filter((a) => a.status !== 'coming-soon' && !webUrl(a));
}
