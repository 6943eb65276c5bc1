// In-page toasts: at most three on screen, newest first, a queue behind them and an inbox for
// toasts that found no room; the gate decides what may appear at all.

import { createStore, type StoreApi } from 'zustand/vanilla';

export type ToastKind = 'success' | 'info' | 'warning' | 'error' | 'progress';

export interface ToastAction {
  /** Text key or text of the button. */
  label: string;
  /** Name recorded in the event log ("open", "retry", "later"...). */
  name: string;
  run?: () => void;
  /** False keeps the toast open after the action; closes by default. */
  closes?: boolean;
}

export interface ToastInput {
  kind: ToastKind;
  /** Catalogue code (T-02, E-POP-001...), for the event log. */
  code?: string;
  title: string;
  body?: string;
  actions?: ToastAction[];
  /** 0 to 100. */
  progress?: number;
  persistent?: boolean;
  /** Milliseconds before a non-persistent toast closes itself. */
  duration?: number;
  dedupeKey?: string;
  userInitiated?: boolean;
  /** Not shown while notifications are paused, unless `pauseBypass`. */
  pausable?: boolean;
  pauseBypass?: boolean;
  /** Snooze key: not shown while snoozed. */
  snoozeKey?: string;
  /** Route the toast's body click leads to. */
  route?: string;
}

export interface Toast extends Omit<ToastInput, 'persistent' | 'duration'> {
  id: string;
  createdAt: number;
  persistent: boolean;
  /** Null when persistent. */
  duration: number | null;
}

export interface ToastState {
  visible: Toast[];
  queue: Toast[];
  inbox: Toast[];
}

export const MAX_VISIBLE = 3;
export const MAX_QUEUE = 50;
export const DEDUPE_WINDOW_MS = 10_000;

export type SuppressReason = 'snoozed' | 'paused' | 'hidden';

export interface GateContext {
  isSnoozed(key: string): boolean;
  isPaused(): boolean;
  isMainVisible(): boolean;
}

export type ShowOutcome =
  | { shown: 'visible' | 'queued' | 'inbox' | 'replaced'; id: string }
  | { shown: false; reason: SuppressReason };

export function toastDefaults(input: ToastInput): { persistent: boolean; duration: number | null } {
  const persistent = input.persistent ?? (input.kind === 'error' || input.kind === 'progress');
  if (persistent) return { persistent, duration: null };
  return { persistent, duration: input.duration ?? (input.actions && input.actions.length > 0 ? 8000 : 5000) };
}

export interface ToastCenter {
  readonly store: StoreApi<ToastState>;
  show(input: ToastInput): ShowOutcome;
  /** Changes a toast that is still open; false when it is gone. */
  update(id: string, patch: Partial<ToastInput>): boolean;
  close(id: string): void;
  has(id: string): boolean;
  /** Moves inbox toasts back into the flow (the user opened the inbox). */
  clearInbox(): void;
  dispose(): void;
}

export function createToastCenter(gate: GateContext, onEvent: (e: { type: string; code?: string; reason?: string }) => void = () => {}): ToastCenter {
  const store = createStore<ToastState>(() => ({ visible: [], queue: [], inbox: [] }));
  const timers = new Map<string, ReturnType<typeof setTimeout>>();
  let counter = 0;

  function arm(t: Toast): void {
    disarm(t.id);
    if (t.duration !== null) timers.set(t.id, setTimeout(() => close(t.id), t.duration));
  }
  function disarm(id: string): void {
    const h = timers.get(id);
    if (h !== undefined) {
      clearTimeout(h);
      timers.delete(id);
    }
  }

  function make(input: ToastInput, id?: string): Toast {
    const { persistent, duration } = toastDefaults(input);
    return { ...input, id: id ?? `t${++counter}`, createdAt: Date.now(), persistent, duration };
  }

  function fill(state: ToastState): ToastState {
    const visible = [...state.visible];
    const queue = [...state.queue];
    while (visible.length < MAX_VISIBLE && queue.length > 0) {
      const next = queue.shift()!;
      visible.unshift(next);
      arm(next);
    }
    return { ...state, visible, queue };
  }

  function show(input: ToastInput): ShowOutcome {
    const suppressed = (reason: SuppressReason): ShowOutcome => {
      onEvent({ type: 'popup.suppressed', code: input.code, reason });
      return { shown: false, reason };
    };
    if (input.snoozeKey && gate.isSnoozed(input.snoozeKey)) return suppressed('snoozed');
    if (input.pausable && !input.pauseBypass && gate.isPaused()) return suppressed('paused');
    const toast = make(input);
    if (!toast.persistent && !gate.isMainVisible()) return suppressed('hidden');

    const state = store.getState();
    if (input.dedupeKey !== undefined) {
      const fresh = (t: Toast) => t.dedupeKey === input.dedupeKey && toast.createdAt - t.createdAt <= DEDUPE_WINDOW_MS;
      const vi = state.visible.findIndex(fresh);
      if (vi >= 0) {
        const replaced = { ...toast, id: state.visible[vi]!.id };
        const visible = [...state.visible];
        visible[vi] = replaced;
        store.setState({ visible });
        arm(replaced);
        onEvent({ type: 'popup.shown', code: input.code });
        return { shown: 'replaced', id: replaced.id };
      }
      const qi = state.queue.findIndex(fresh);
      if (qi >= 0) {
        const replaced = { ...toast, id: state.queue[qi]!.id };
        const queue = [...state.queue];
        queue[qi] = replaced;
        store.setState({ queue });
        return { shown: 'replaced', id: replaced.id };
      }
    }

    if (state.visible.length < MAX_VISIBLE) {
      store.setState({ visible: [toast, ...state.visible] });
      arm(toast);
      onEvent({ type: 'popup.shown', code: input.code });
      return { shown: 'visible', id: toast.id };
    }
    if (!toast.persistent && state.visible.every((t) => t.persistent)) {
      store.setState({ inbox: [toast, ...state.inbox].slice(0, MAX_QUEUE) });
      return { shown: 'inbox', id: toast.id };
    }
    if (toast.userInitiated && !toast.persistent) {
      let oldest = -1;
      state.visible.forEach((t, i) => {
        if (!t.persistent && (oldest < 0 || t.createdAt <= state.visible[oldest]!.createdAt)) oldest = i;
      });
      if (oldest >= 0) {
        const gone = state.visible[oldest]!;
        disarm(gone.id);
        const visible = state.visible.filter((_, i) => i !== oldest);
        store.setState({ visible: [toast, ...visible] });
        arm(toast);
        onEvent({ type: 'popup.shown', code: input.code });
        return { shown: 'visible', id: toast.id };
      }
    }
    const queue = [...state.queue, toast];
    if (queue.length > MAX_QUEUE) {
      const drop = queue.findIndex((t) => !t.persistent);
      if (drop >= 0) queue.splice(drop, 1);
      else {
        // Every queued toast is persistent: the newcomer waits in the inbox instead.
        store.setState({ inbox: [toast, ...state.inbox].slice(0, MAX_QUEUE) });
        return { shown: 'inbox', id: toast.id };
      }
    }
    store.setState({ queue });
    return { shown: 'queued', id: toast.id };
  }

  function update(id: string, patch: Partial<ToastInput>): boolean {
    const state = store.getState();
    const apply = (list: Toast[]) => list.map((t) => (t.id === id ? { ...t, ...patch } : t));
    if (state.visible.some((t) => t.id === id)) {
      store.setState({ visible: apply(state.visible) });
      return true;
    }
    if (state.queue.some((t) => t.id === id)) {
      store.setState({ queue: apply(state.queue) });
      return true;
    }
    return false;
  }

  function close(id: string): void {
    disarm(id);
    const s = store.getState();
    store.setState(
      fill({
        visible: s.visible.filter((t) => t.id !== id),
        queue: s.queue.filter((t) => t.id !== id),
        inbox: s.inbox.filter((t) => t.id !== id),
      }),
    );
  }

  return {
    store,
    show,
    update,
    close,
    has: (id) => {
      const s = store.getState();
      return s.visible.some((t) => t.id === id) || s.queue.some((t) => t.id === id);
    },
    clearInbox: () => store.setState({ inbox: [] }),
    dispose() {
      for (const h of timers.values()) clearTimeout(h);
      timers.clear();
    },
  };
}
