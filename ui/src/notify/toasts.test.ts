import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createToastCenter, type ToastInput } from './toasts';

function setup(gate: Partial<{ snoozed: string[]; paused: boolean; visible: boolean }> = {}) {
  const g = { snoozed: [] as string[], paused: false, visible: true, ...gate };
  const events: { type: string; reason?: string }[] = [];
  const center = createToastCenter(
    { isSnoozed: (k) => g.snoozed.includes(k), isPaused: () => g.paused, isMainVisible: () => g.visible },
    (e) => events.push(e),
  );
  const titles = () => center.store.getState().visible.map((t) => t.title);
  return { g, center, events, titles, state: () => center.store.getState() };
}

const info = (title: string, extra: Partial<ToastInput> = {}): ToastInput => ({ kind: 'info', title, ...extra });
const err = (title: string, extra: Partial<ToastInput> = {}): ToastInput => ({ kind: 'error', title, ...extra });

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(Date.UTC(2026, 5, 1, 9));
});
afterEach(() => vi.useRealTimers());

describe('toast gate', () => {
  it('suppresses snoozed toasts, pausable ones while paused (unless they bypass it) and passing ones while the window is hidden', () => {
    const { center, g, events } = setup({ snoozed: ['upd:a'] });
    expect(center.show(info('a', { snoozeKey: 'upd:a' }))).toEqual({ shown: false, reason: 'snoozed' });
    g.paused = true;
    expect(center.show(info('b', { pausable: true }))).toEqual({ shown: false, reason: 'paused' });
    expect(center.show(info('c', { pausable: true, pauseBypass: true })).shown).toBe('visible');
    g.paused = false;
    g.visible = false;
    expect(center.show(info('d'))).toEqual({ shown: false, reason: 'hidden' });
    expect(center.show(err('e')).shown).toBe('visible'); // persistent ones wait for the user
    expect(events.filter((e) => e.type === 'popup.suppressed').map((e) => e.reason)).toEqual(['snoozed', 'paused', 'hidden']);
  });

  it('uses the default persistence and durations', () => {
    const { center, titles } = setup();
    center.show(info('plain'));
    center.show(info('with action', { actions: [{ label: 'x', name: 'x' }] }));
    center.show({ kind: 'progress', title: 'progress' });
    expect(center.store.getState().visible.map((t) => [t.title, t.persistent, t.duration])).toEqual([
      ['progress', true, null],
      ['with action', false, 8000],
      ['plain', false, 5000],
    ]);
    vi.advanceTimersByTime(5000);
    expect(titles()).toEqual(['progress', 'with action']);
    vi.advanceTimersByTime(3000);
    expect(titles()).toEqual(['progress']);
  });

  it('replaces a toast with the same dedupe key within 10 s in its place, and adds a new one after', () => {
    const { center, titles } = setup();
    const first = center.show(info('update 1', { dedupeKey: 'upd:a', duration: 60_000 }));
    center.show(info('other', { duration: 60_000 }));
    vi.advanceTimersByTime(9_000);
    const second = center.show(info('update 2', { dedupeKey: 'upd:a', duration: 60_000 }));
    expect(second).toEqual({ shown: 'replaced', id: (first as { id: string }).id });
    expect(titles()).toEqual(['other', 'update 2']);
    vi.advanceTimersByTime(10_001);
    center.show(info('update 3', { dedupeKey: 'upd:a', duration: 60_000 }));
    expect(titles()).toEqual(['update 3', 'other', 'update 2']);
  });

  it('shows three, queues the rest and fills places as toasts close', () => {
    const { center, titles, state } = setup();
    const ids = ['1', '2', '3', '4'].map((n) => center.show(err(n)));
    expect(titles()).toEqual(['3', '2', '1']);
    expect(ids[3]!.shown).toBe('queued');
    center.close((ids[1] as { id: string }).id);
    expect(titles()).toEqual(['4', '3', '1']);
    expect(state().queue).toEqual([]);
  });

  it('sends a passing newcomer to the inbox when all three are persistent, and lets a user action replace the oldest passing one', () => {
    const { center, state } = setup();
    ['a', 'b', 'c'].forEach((n) => center.show(err(n)));
    expect(center.show(info('late')).shown).toBe('inbox');
    expect(state().inbox.map((t) => t.title)).toEqual(['late']);

    const mixed = setup();
    mixed.center.show(info('old', { duration: 60_000 }));
    mixed.center.show(err('e'));
    mixed.center.show(info('newer', { duration: 60_000 }));
    expect(mixed.center.show(info('clicked', { userInitiated: true })).shown).toBe('visible');
    expect(mixed.titles()).toEqual(['clicked', 'newer', 'e']);
    expect(mixed.center.show(info('background')).shown).toBe('queued');
  });

  it('keeps at most 50 queued, dropping the oldest passing one', () => {
    const { center, state } = setup();
    ['v1', 'v2', 'v3'].forEach((n) => center.show(info(n, { duration: 60_000 })));
    center.show(info('oldest-passing'));
    for (let i = 0; i < 49; i += 1) center.show(err('e' + i));
    expect(state().queue).toHaveLength(50);
    center.show(err('e49'));
    expect(state().queue).toHaveLength(50);
    expect(state().queue.map((t) => t.title)).toEqual(Array.from({ length: 50 }, (_, i) => 'e' + i));
  });
});
