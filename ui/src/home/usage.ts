// Use counts kept in the key/value store: opened tools ("tool-usage.json") and chosen quick-open
// items ("palette-usage.json"). Unreadable files count as empty.

export const TOOL_USAGE_KEY = 'tool-usage.json';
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

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);

function parse(text: string | null): unknown {
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export function readToolUsage(text: string | null): ToolUsage {
  const doc = parse(text);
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
  const doc = parse(text);
  const out: PaletteUsage = {};
  if (isObject(doc)) {
    for (const [key, u] of Object.entries(doc)) if (isObject(u)) out[key] = { count: count(u.count), lastAt: count(u.lastAt) };
  }
  return out;
}

export function countPaletteUse(usage: PaletteUsage, key: string, now: number): PaletteUsage {
  return { ...usage, [key]: { count: (usage[key]?.count ?? 0) + 1, lastAt: now } };
}
