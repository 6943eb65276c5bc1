import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createOsGate, type OsRequest } from './osGate';

function setup() {
  const ctx = { visible: false, paused: false, windows: true, answer: true };
  const shown: { id: string; important: boolean; at: number }[] = [];
  const gate = createOsGate({
    isMainVisible: () => ctx.visible,
    isPaused: () => ctx.paused,
    windowsSwitch: () => ctx.windows,
    show: async (n) => {
      shown.push({ id: n.id, important: n.important, at: Date.now() });
      return ctx.answer;
    },
  });
  return { ctx, shown, gate };
}

const req = (id: string, kind: string, extra: Partial<OsRequest> = {}): OsRequest => ({ id, kind, title: id, body: '', ...extra });
const START = Date.UTC(2026, 5, 1, 9);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(START);
});
afterEach(() => vi.useRealTimers());

/** Runs a request to its end, letting the spacing wait pass. */
async function ask(gate: ReturnType<typeof setup>['gate'], r: OsRequest) {
  const p = gate.show(r);
  await vi.advanceTimersByTimeAsync(5_000);
  return p;
}

describe('OS notification gate', () => {
  it('never shows "other", nor anything while the main window is visible', async () => {
    const { gate, ctx, shown } = setup();
    expect(await ask(gate, req('o', 'other'))).toBe('kind');
    ctx.visible = true;
    expect(await ask(gate, req('u', 'urgent'))).toBe('hidden');
    expect(shown).toEqual([]);
  });

  it('while paused lets only urgent ones and security fixes through; with the switch off only urgent ones; focus assist stops all', async () => {
    const { gate, ctx, shown } = setup();
    ctx.paused = true;
    expect(await ask(gate, req('u1', 'update'))).toBe('paused');
    expect(await ask(gate, req('s1', 'update', { securityFix: true }))).toBe(true);
    expect(await ask(gate, req('x1', 'urgent'))).toBe(true);
    ctx.paused = false;
    ctx.windows = false;
    expect(await ask(gate, req('n1', 'new-app'))).toBe('switch');
    expect(await ask(gate, req('s2', 'fix', { securityFix: true }))).toBe('switch');
    ctx.windows = true;
    expect(await ask(gate, req('f1', 'urgent', { focusAssist: true }))).toBe('focus');
    expect(shown.map((s) => [s.id, s.important])).toEqual([
      ['s1', true],
      ['x1', true],
    ]);
  });

  it('shows one of a kind per 10 minutes and three passing ones an hour; urgent ones still show', async () => {
    const { gate, shown } = setup();
    expect(await ask(gate, req('a', 'update'))).toBe(true);
    expect(await ask(gate, req('a2', 'update'))).toBe('kindLimit');
    expect(await ask(gate, req('b', 'new-app'))).toBe(true);
    expect(await ask(gate, req('c', 'promo'))).toBe(true);
    expect(await ask(gate, req('d', 'news'))).toBe('hourLimit');
    expect(await ask(gate, req('e', 'urgent'))).toBe(true);
    vi.setSystemTime(Date.now() + 600_000);
    expect(await ask(gate, req('a3', 'update'))).toBe('hourLimit');
    vi.setSystemTime(START + 3_600_000 + 1);
    expect(await ask(gate, req('a4', 'update'))).toBe(true);
    expect(shown.map((s) => s.id)).toEqual(['a', 'b', 'c', 'e', 'a4']);
  });

  it('shows two asked in the same second 5 s apart', async () => {
    const { gate, shown } = setup();
    const both = Promise.all([gate.show(req('a', 'update')), gate.show(req('b', 'urgent'))]);
    await vi.advanceTimersByTimeAsync(6_000);
    expect(await both).toEqual([true, true]);
    expect(shown[1]!.at - shown[0]!.at).toBe(5_000);
  });

  it('counts a refused or failed show as suppressed, not against the limits', async () => {
    const { gate, ctx } = setup();
    ctx.answer = false;
    expect(await ask(gate, req('a', 'update'))).toBe('refused');
    ctx.answer = true;
    expect(await ask(gate, req('a', 'update'))).toBe(true);
  });
});
