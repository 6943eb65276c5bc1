// The hotkey dialog's capture: a key press becomes the text the core's hotkey parser reads
// (modifiers Ctrl, Alt, Shift, Super in that order, then one key), or a refusal.

import { isValidHotkey } from '../platform/sim/rules';

export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

export type Capture =
  | { kind: 'partial'; text: string }
  | { kind: 'combo'; combo: string }
  | { kind: 'refused'; combo: string; reason: 'noModifier' | 'system' | 'unsupported' };

/** Combinations the desktop keeps for itself ("Win" is the Super key here). */
export const SYSTEM_COMBOS: readonly string[] = [
  'Ctrl+Alt+Delete',
  'Super+L',
  'Alt+Tab',
  'Alt+F4',
  'Ctrl+Shift+Escape',
  'Super+D',
  'Super+R',
  'Super+E',
  'Ctrl+Escape',
  'Alt+Escape',
];

const MODIFIER_KEYS = new Set(['Control', 'Alt', 'AltGraph', 'Shift', 'Meta', 'OS', 'Super', 'Hyper']);
const SUPER_KEYS = new Set(['Meta', 'OS', 'Super', 'Hyper']);

/**
 * The Super key itself. Some web views report Super only as its own key press and never in
 * `metaKey`, so the dialog remembers it between its press and its release.
 */
export function isSuperKey(e: Pick<KeyPress, 'key' | 'code'>): boolean {
  return SUPER_KEYS.has(e.key) || /^(Meta|OS|Super)(Left|Right)$/.test(e.code);
}

const NAMED_CODES: Record<string, string> = {
  Space: 'Space',
  Enter: 'Enter',
  Tab: 'Tab',
  Escape: 'Escape',
  Backspace: 'Backspace',
  Delete: 'Delete',
  Insert: 'Insert',
  Home: 'Home',
  End: 'End',
  PageUp: 'PageUp',
  PageDown: 'PageDown',
  ArrowUp: 'Up',
  ArrowDown: 'Down',
  ArrowLeft: 'Left',
  ArrowRight: 'Right',
  Backquote: 'Backquote',
  Backslash: 'Backslash',
  BracketLeft: 'BracketLeft',
  BracketRight: 'BracketRight',
  Comma: 'Comma',
  Equal: 'Equal',
  Minus: 'Minus',
  Period: 'Period',
  Quote: 'Quote',
  Semicolon: 'Semicolon',
  Slash: 'Slash',
  NumpadAdd: 'NumpadAdd',
  NumpadSubtract: 'NumpadSubtract',
  NumpadMultiply: 'NumpadMultiply',
  NumpadDivide: 'NumpadDivide',
  NumpadDecimal: 'NumpadDecimal',
  NumpadEnter: 'NumpadEnter',
  NumpadEqual: 'NumpadEqual',
};

/** The same keys by the character they type, for events that carry no key code. */
const NAMED_CHARS: Record<string, string> = {
  ' ': 'Space',
  Esc: 'Escape',
  '`': 'Backquote',
  '\\': 'Backslash',
  '[': 'BracketLeft',
  ']': 'BracketRight',
  ',': 'Comma',
  '=': 'Equal',
  '-': 'Minus',
  '.': 'Period',
  "'": 'Quote',
  ';': 'Semicolon',
  '/': 'Slash',
};

/** Every key code the dialog names, for the check against the core's parser. */
export const CAPTURABLE_CODES: readonly string[] = [
  ...Array.from({ length: 26 }, (_, i) => 'Key' + String.fromCharCode(65 + i)),
  ...Array.from({ length: 10 }, (_, i) => 'Digit' + i),
  ...Array.from({ length: 10 }, (_, i) => 'Numpad' + i),
  ...Array.from({ length: 24 }, (_, i) => 'F' + (i + 1)),
  ...Object.keys(NAMED_CODES),
];

/** The key's word in the core's vocabulary, or null for a key the core has no name for. */
export function keyWord(code: string, key: string): string | null {
  let m: RegExpExecArray | null;
  if ((m = /^Key([A-Z])$/.exec(code))) return m[1]!;
  if ((m = /^Digit([0-9])$/.exec(code))) return m[1]!;
  if ((m = /^Numpad([0-9])$/.exec(code))) return 'Numpad' + m[1]!;
  if (/^F([1-9]|1[0-9]|2[0-4])$/.test(code)) return code;
  if (NAMED_CODES[code]) return NAMED_CODES[code]!;
  if (code !== '' && code !== 'Unidentified') return null;
  if (/^[a-z0-9]$/i.test(key)) return key.toUpperCase();
  if (key in NAMED_CODES) return NAMED_CODES[key]!;
  return NAMED_CHARS[key] ?? null;
}

export function captureKey(e: KeyPress): Capture {
  const mods = [e.ctrlKey && 'Ctrl', e.altKey && 'Alt', e.shiftKey && 'Shift', e.metaKey && 'Super'].filter((m): m is string => m !== false);
  if (MODIFIER_KEYS.has(e.key)) return { kind: 'partial', text: mods.join('+') };
  const word = keyWord(e.code, e.key);
  const combo = [...mods, word ?? e.key].join('+');
  if (word === null) return { kind: 'refused', combo, reason: 'unsupported' };
  if (mods.length === 0) return { kind: 'refused', combo, reason: 'noModifier' };
  if (SYSTEM_COMBOS.some((c) => c.toUpperCase() === combo.toUpperCase())) return { kind: 'refused', combo, reason: 'system' };
  if (!isValidHotkey(combo)) return { kind: 'refused', combo, reason: 'unsupported' };
  return { kind: 'combo', combo };
}
