// The dialog queue: one dialog at a time; the next is the first user-initiated one, then the
// highest priority, then the oldest.

import { createStore, type StoreApi } from 'zustand/vanilla';

export type DialogPriority = 'safety' | 'decision' | 'info';
const RANK: Record<DialogPriority, number> = { safety: 3, decision: 2, info: 1 };

export interface DialogButton {
  label: string;
  name: string;
  run?: (checked: boolean) => void;
  primary?: boolean;
}

export interface DialogInput {
  code: string;
  title: string;
  body?: string;
  bullets?: string[];
  buttons: DialogButton[];
  /** Label key of a check box shown under the text. */
  check?: string;
  priority?: DialogPriority;
  userInitiated?: boolean;
  /** A passive dialog (no buttons, closed by its owner). */
  passive?: boolean;
}

export interface Dialog extends DialogInput {
  id: string;
  seq: number;
  priority: DialogPriority;
}

export interface DialogState {
  current: Dialog | null;
  waiting: Dialog[];
}

export function nextDialog(waiting: readonly Dialog[]): Dialog | null {
  if (waiting.length === 0) return null;
  const user = waiting.filter((d) => d.userInitiated).sort((a, b) => a.seq - b.seq)[0];
  if (user) return user;
  return [...waiting].sort((a, b) => RANK[b.priority] - RANK[a.priority] || a.seq - b.seq)[0]!;
}

export interface DialogQueue {
  readonly store: StoreApi<DialogState>;
  open(input: DialogInput): string;
  close(id: string): void;
}

export function createDialogQueue(onEvent: (e: { type: string; code?: string }) => void = () => {}): DialogQueue {
  const store = createStore<DialogState>(() => ({ current: null, waiting: [] }));
  let seq = 0;
  return {
    store,
    open(input) {
      seq += 1;
      const d: Dialog = { ...input, id: `d${seq}`, seq, priority: input.priority ?? 'info' };
      const s = store.getState();
      if (s.current === null) {
        store.setState({ current: d });
        onEvent({ type: 'popup.shown', code: d.code });
      } else store.setState({ waiting: [...s.waiting, d] });
      return d.id;
    },
    close(id) {
      const s = store.getState();
      if (s.current?.id !== id) {
        store.setState({ waiting: s.waiting.filter((d) => d.id !== id) });
        return;
      }
      const next = nextDialog(s.waiting);
      store.setState({ current: next, waiting: next ? s.waiting.filter((d) => d !== next) : [] });
      if (next) onEvent({ type: 'popup.shown', code: next.code });
    },
  };
}
