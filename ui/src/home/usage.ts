// Use counts kept in the key/value store: opened tools ("tool-usage.json") and chosen quick-open
// items ("palette-usage.json"). Unreadable files count as empty.

import { parseJsonOrNull } from '../api/session';

export const TOOL_USAGE_KEY = 'tool-usage.json';
export const AI_RECENT_KEY = 'ai-recent.json';
export const AI_RECENT_MAX = 12;
export const PALETTE_USAGE_KEY = 'palette-usage.json';
export const MAX_OPENS = 200;

export interface ToolUse {
  count: number;
  lastAt: number;
  opens: number[];
}
export interface ToolUsage {
  version: 1;
  tools: Record<string, ToolUse>;
}
export interface PaletteUse {
  count: number;
  lastAt: number;
}
export type PaletteUsage = Record<string, PaletteUse>;

/** A JSON object (not null, not a list). */
export const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);


export function readToolUsage(text: string | null): ToolUsage {
  const doc = parseJsonOrNull(text);
  const tools: Record<string, ToolUse> = {};
  if (isObject(doc) && isObject(doc.tools)) {
    for (const [id, u] of Object.entries(doc.tools)) {
      if (!isObject(u)) continue;
      const opens = Array.isArray(u.opens) ? u.opens.filter((x): x is number => typeof x === 'number') : [];
      tools[id] = { count: count(u.count), lastAt: count(u.lastAt), opens: opens.slice(-MAX_OPENS) };
    }
  }
  return { version: 1, tools };
}

export function countToolOpen(usage: ToolUsage, id: string, now: number): ToolUsage {
  const old = usage.tools[id] ?? { count: 0, lastAt: 0, opens: [] };
  return { version: 1, tools: { ...usage.tools, [id]: { count: old.count + 1, lastAt: now, opens: [...old.opens, now].slice(-MAX_OPENS) } } };
}

export function readPaletteUsage(text: string | null): PaletteUsage {
  const doc = parseJsonOrNull(text);
  const out: PaletteUsage = {};
  if (isObject(doc)) {
    for (const [key, u] of Object.entries(doc)) if (isObject(u)) out[key] = { count: count(u.count), lastAt: count(u.lastAt) };
  }
  return out;
}

export function countPaletteUse(usage: PaletteUsage, key: string, now: number): PaletteUsage {
  return { ...usage, [key]: { count: (usage[key]?.count ?? 0) + 1, lastAt: now } };
}

export interface AiRecentEntry {
  itemId: string;
  openedAt: number;
  [key: string]: unknown;
}

/** Puts an opened AI tool first in the user's list (once), keeping the last 12. */
export function recordAiOpen(text: string | null, userKey: string, itemId: string, now: number): { version: 1; users: Record<string, AiRecentEntry[]> } {
  const doc = parseJsonOrNull(text);
  const users: Record<string, AiRecentEntry[]> = {};
  if (isObject(doc) && isObject(doc.users)) {
    for (const [k, list] of Object.entries(doc.users)) {
      if (Array.isArray(list)) users[k] = list.filter((e): e is AiRecentEntry => isObject(e) && typeof e.itemId === 'string');
    }
  }
  const mine = (users[userKey] ?? []).filter((e) => e.itemId !== itemId);
  users[userKey] = [{ itemId, openedAt: now }, ...mine].slice(0, AI_RECENT_MAX);
  return { version: 1, users };
}
