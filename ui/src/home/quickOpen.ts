// Quick open: the items it searches, their folding, and the ranking of the matches.

import type { Catalog } from '../api/service';
import { displayName } from '../apps/names';
import type { InstalledApp } from '../platform';
import { catalogAi, catalogTools, homeApps, OFFICE_PRODUCT, officeApps, officeMode } from './catalog';
import { fold, queryWords } from './fold';
import type { Pin } from './pins';
import type { PaletteUsage } from './usage';

export type Group = 'apps' | 'pinned' | 'tools' | 'ai' | 'commands';
export const GROUPS: readonly Group[] = ['apps', 'pinned', 'tools', 'ai', 'commands'];
export const PER_GROUP = 5;
export const MAX_RESULTS = 20;

export type Command = 'report' | 'settings' | 'updates' | 'notifications' | 'signin' | 'signout' | 'store';
export const COMMAND_ROUTES: Record<Exclude<Command, 'signout'>, string> = {
  report: '/report',
  settings: '/settings',
  updates: '/updates',
  notifications: '/notifications',
  signin: '/signin',
  store: '/store',
};

export type ItemAction =
  | { kind: 'launch'; appId: string }
  | { kind: 'web'; url: string }
  | { kind: 'tool'; url: string }
  | { kind: 'ai'; path: string; base: string | null }
  | { kind: 'command'; command: Command };

export interface QuickItem {
  /** Key of the item in "palette-usage.json". */
  key: string;
  group: Group;
  id: string;
  name: string;
  summary?: string;
  foldedName: string;
  foldedText: string;
  needsNetwork: boolean;
  action: ItemAction;
}

export interface ItemSources {
  catalog: Catalog;
  installed: readonly InstalledApp[];
  pins: readonly Pin[];
  signedIn: boolean;
  online: boolean;
  preferOffline: boolean;
  /** A command's shown name (its text in the current language). */
  commandName: (c: Command) => string;
}

function item(key: string, group: Group, id: string, name: string, action: ItemAction, needsNetwork: boolean, summary?: string, category?: string): QuickItem {
  return {
    key,
    group,
    id,
    name,
    summary,
    foldedName: fold(name),
    foldedText: fold([name, summary ?? '', category ?? ''].join(' ')),
    needsNetwork,
    action,
  };
}

export function quickItems(src: ItemSources): QuickItem[] {
  const out: QuickItem[] = [];
  for (const a of homeApps(src.catalog, src.installed)) {
    if (a.kind === 'web') out.push(item('app:' + a.app.id, 'apps', a.app.id, a.app.name, { kind: 'web', url: a.url }, true, a.app.summary));
    else if (a.kind === 'desktop') out.push(item('app:' + a.app.id, 'apps', a.app.id, a.app.name, { kind: 'launch', appId: a.app.id }, false, a.app.summary));
    else out.push(item('app:' + a.installed.id, 'apps', a.installed.id, displayName(a.installed, src.catalog), { kind: 'launch', appId: a.installed.id }, false));
  }
  for (const o of officeApps(src.catalog, src.installed)) {
    const mode = officeMode(o, src.preferOffline, src.online);
    let action: ItemAction;
    if (o.installedId !== null && (mode === 'offline' || !o.webUrl)) action = { kind: 'launch', appId: o.installedId };
    else if (o.webUrl) action = { kind: 'web', url: o.webUrl };
    else continue;
    out.push(item('office:' + o.suffix, 'apps', o.appId, `${OFFICE_PRODUCT} ${o.name}`, action, mode !== 'offline'));
  }
  const pinned = new Set(src.pins.map((p) => p.id));
  for (const t of catalogTools(src.catalog)) {
    out.push(item('tool:' + t.id, pinned.has(t.id) ? 'pinned' : 'tools', t.id, t.name, { kind: 'tool', url: t.url }, true, t.summary, t.group));
  }
  const ai = catalogAi(src.catalog);
  for (const t of ai.tools) out.push(item('ai:' + t.id, 'ai', t.id, t.name, { kind: 'ai', path: t.path, base: ai.base }, true, t.summary));
  const commands: Command[] = ['report', 'settings', 'updates', 'notifications', src.signedIn ? 'signout' : 'signin', 'store'];
  for (const c of commands) {
    out.push(item('cmd:' + c, 'commands', c, src.commandName(c), { kind: 'command', command: c }, false));
  }
  return out;
}

/** 1: the name starts with the first word; 2: a word of the name does; 3: the name holds it; 4: else. */
export function rankOf(foldedName: string, first: string): number {
  if (foldedName.startsWith(first)) return 1;
  if (foldedName.split(' ').some((w) => w.startsWith(first))) return 2;
  if (foldedName.includes(first)) return 3;
  return 4;
}

function byGroup(list: QuickItem[]): QuickItem[] {
  const out: QuickItem[] = [];
  for (const g of GROUPS) {
    for (const it of list.filter((i) => i.group === g).slice(0, PER_GROUP)) {
      if (out.length === MAX_RESULTS) return out;
      out.push(it);
    }
  }
  return out;
}

/** The matches of a query, grouped in the fixed order, at most 5 a group and 20 in all. */
export function searchItems(items: readonly QuickItem[], query: string, usage: PaletteUsage): QuickItem[] {
  const words = queryWords(query);
  if (words.length === 0) return [];
  const scored = items
    .filter((it) => words.every((w) => it.foldedText.includes(w)))
    .map((it) => ({
      it,
      rank: rankOf(it.foldedName, words[0]!),
      inName: words.filter((w) => it.foldedName.includes(w)).length,
      uses: usage[it.key]?.count ?? 0,
    }));
  scored.sort((a, b) => a.rank - b.rank || b.inName - a.inName || b.uses - a.uses || (a.it.foldedName < b.it.foldedName ? -1 : a.it.foldedName > b.it.foldedName ? 1 : 0));
  return byGroup(scored.map((s) => s.it));
}

export interface EmptyQueryView {
  pinned: QuickItem[];
  recent: QuickItem[];
  commands: QuickItem[];
}

/** Without a query: up to 6 pinned tools in pin order, up to 5 recent items, the first 4 commands. */
export function emptyQueryView(items: readonly QuickItem[], pins: readonly Pin[], usage: PaletteUsage): EmptyQueryView {
  const byKey = new Map(items.map((i) => [i.key, i]));
  const pinned = pins
    .map((p) => byKey.get('tool:' + p.id))
    .filter((i): i is QuickItem => i !== undefined)
    .slice(0, 6);
  const recent = Object.entries(usage)
    .sort((a, b) => b[1].lastAt - a[1].lastAt)
    .map(([k]) => byKey.get(k))
    .filter((i): i is QuickItem => i !== undefined)
    .slice(0, 5);
  const commands = items.filter((i) => i.group === 'commands').slice(0, 4);
  return { pinned, recent, commands };
}
