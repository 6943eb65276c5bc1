// Rules of the store’s tool, AI and plugin views: sibling tools, the AI block’s checks and
// search, and plugin compatibility.

import { fold } from '../home/fold';
import { compareVersions } from './versions';

export interface ToolLike {
  id: string;
  name: string;
  group?: string;
  subgroup?: string;
}

/** Up to two other tools of the same group, those of the same subgroup first. */
export function siblingTools<T extends ToolLike>(tools: readonly T[], tool: T, max = 2): T[] {
  const same = tools.filter((x) => x.id !== tool.id && x.group === tool.group);
  const first = same.filter((x) => tool.subgroup !== undefined && x.subgroup === tool.subgroup);
  const rest = same.filter((x) => !first.includes(x));
  return [...first, ...rest].slice(0, max);
}

export interface AiItem {
  id: string;
  name: string;
  summary?: string;
  path: string;
}

export interface AiCategory {
  id: string;
  name: string;
  path: string;
  order?: number;
  items: AiItem[];
}

export interface AiBlock {
  source: string;
  categories: AiCategory[];
}

const isText = (v: unknown): v is string => typeof v === 'string' && v !== '';

/**
 * The catalogue’s AI block as the page uses it: an https source without a path; categories
 * with id, name and a path beginning "/", sorted by order then as listed; items with name and path.
 */
export function readAiBlock(raw: unknown): AiBlock | null {
  if (raw === null || typeof raw !== 'object') return null;
  const b = raw as { source?: unknown; categories?: unknown };
  if (!isText(b.source)) return null;
  let src: URL;
  try {
    src = new URL(b.source);
  } catch {
    return null;
  }
  if (src.protocol !== 'https:' || (src.pathname !== '/' && src.pathname !== '') || src.search || src.hash) return null;
  const cats: AiCategory[] = [];
  for (const c of Array.isArray(b.categories) ? b.categories : []) {
    if (c === null || typeof c !== 'object') continue;
    const cat = c as Record<string, unknown>;
    if (!isText(cat.id) || !isText(cat.name) || !isText(cat.path) || !cat.path.startsWith('/')) continue;
    const items = (Array.isArray(cat.items) ? cat.items : [])
      .filter((i): i is Record<string, unknown> => i !== null && typeof i === 'object' && isText((i as Record<string, unknown>).name) && isText((i as Record<string, unknown>).path))
      .map((i) => ({ id: isText(i.id) ? i.id : (i.path as string), name: i.name as string, path: i.path as string, ...(isText(i.summary) ? { summary: i.summary } : {}) }));
    cats.push({ id: cat.id, name: cat.name, path: cat.path, order: typeof cat.order === 'number' ? cat.order : undefined, items });
  }
  const indexed = cats.map((c, i) => ({ c, i }));
  indexed.sort((a, b) => (a.c.order ?? Infinity) - (b.c.order ?? Infinity) || a.i - b.i);
  return { source: src.origin, categories: indexed.map((x) => x.c) };
}

/** Items whose folded name, summary or category name holds every folded word of the query. */
export function searchAi(block: AiBlock, query: string): { category: AiCategory; item: AiItem }[] {
  const words = fold(query).split(' ').filter(Boolean);
  const out: { category: AiCategory; item: AiItem }[] = [];
  for (const category of block.categories) {
    for (const item of category.items) {
      const text = fold(`${item.name} ${item.summary ?? ''} ${category.name}`);
      if (words.every((w) => text.includes(w))) out.push({ category, item });
    }
  }
  return out;
}

/** The FNV-1a 32-bit hash of a text, in hexadecimal. */
export function fnv1a(text: string): string {
  let h = 0x811c9dc5;
  for (const byte of new TextEncoder().encode(text)) {
    h ^= byte;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h.toString(16).padStart(8, '0');
}

export const aiUserKey = (userId: string | null | undefined) => (userId ? 'u' + fnv1a(userId) : 'anon');

/** A plugin can be switched on only when its host is installed at its minimum version or newer. */
export function pluginCompatible(minHostVersion: string | undefined, hostVersion: string | undefined): boolean {
  if (!hostVersion) return false;
  return !minHostVersion || compareVersions(hostVersion, minHostVersion) >= 0;
}
