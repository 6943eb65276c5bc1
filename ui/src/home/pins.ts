// Pinned tools: what "pins.json" holds, its defaults, and the rules of adding, removing and
// moving a pin.

import { parseJsonOrNull } from '../api/session';
import { isObject } from './usage';

export const PINS_KEY = 'pins.json';
export const MAX_PINS = 12;

export interface Pin {
  id: string;
  name: string;
}

export const DEFAULT_PINS: readonly Pin[] = Object.freeze([
  { id: 'img-compress', name: 'Nén ảnh' },
  { id: 'pdf-merge', name: 'Gộp PDF' },
  { id: 'pdf-convert', name: 'Chuyển đổi PDF' },
  { id: 'img-remove-bg', name: 'Tách nền ảnh' },
  { id: 'ocr-scan', name: 'OCR Quét văn bản' },
  { id: 'qr-gen', name: 'Tạo QR Code' },
]);

/**
 * The pins of a stored "pins.json": in order, the first of a repeated id kept, at most 12.
 * Missing, not JSON or not of the pins' shape: the six default tools.
 */
export function readPins(text: string | null): Pin[] {
  const doc = parseJsonOrNull(text);
  if (!isObject(doc) || !Array.isArray(doc.pins)) return [...DEFAULT_PINS];
  const seen = new Set<string>();
  const out: Pin[] = [];
  for (const p of doc.pins) {
    if (!isObject(p) || typeof p.id !== 'string' || p.id === '' || seen.has(p.id)) continue;
    seen.add(p.id);
    out.push({ id: p.id, name: typeof p.name === 'string' ? p.name : p.id });
    if (out.length === MAX_PINS) break;
  }
  return out;
}

export function pinsText(pins: readonly Pin[]): string {
  return JSON.stringify({ version: 1, pins: pins.map((p) => ({ id: p.id, name: p.name })) });
}

export type PinChange = { ok: true; pins: Pin[] } | { ok: false; reason: 'full' | 'exists' | 'missing' };

export function addPin(pins: readonly Pin[], pin: Pin): PinChange {
  if (pins.some((p) => p.id === pin.id)) return { ok: false, reason: 'exists' };
  if (pins.length >= MAX_PINS) return { ok: false, reason: 'full' };
  return { ok: true, pins: [...pins, { id: pin.id, name: pin.name }] };
}

export function removePin(pins: readonly Pin[], id: string): PinChange {
  if (!pins.some((p) => p.id === id)) return { ok: false, reason: 'missing' };
  return { ok: true, pins: pins.filter((p) => p.id !== id) };
}

/** Moves the pin at `from` to `to` (both clamped into the list). */
export function movePin(pins: readonly Pin[], from: number, to: number): Pin[] {
  const out = [...pins];
  if (from < 0 || from >= out.length) return out;
  const [p] = out.splice(from, 1);
  out.splice(Math.max(0, Math.min(to, out.length)), 0, p!);
  return out;
}
