// Banners at the top of the window: a fixed display order, at most two at once.

import { createStore, type StoreApi } from 'zustand/vanilla';

export type BannerCode = 'B-09' | 'B-01' | 'B-03' | 'B-04' | 'B-05' | 'B-02' | 'B-07';
export const BANNER_ORDER: readonly BannerCode[] = ['B-09', 'B-01', 'B-03', 'B-04', 'B-05', 'B-02', 'B-07'];
export const MAX_BANNERS = 2;

export interface Banner {
  code: BannerCode;
  /** The whole text; its first sentence is shown in bold. */
  text: string;
  tone: 'info' | 'warning' | 'error';
  action?: { label: string; run: () => void };
  dismissible: boolean;
  /** Identifies the content, so a dismissed banner returns when its content changes. */
  key?: string;
}

export interface BannerState {
  active: Partial<Record<BannerCode, Banner>>;
  dismissed: Partial<Record<BannerCode, string>>;
}

export function shownBanners(state: BannerState): Banner[] {
  const out: Banner[] = [];
  for (const code of BANNER_ORDER) {
    const b = state.active[code];
    if (!b) continue;
    if (state.dismissed[code] !== undefined && state.dismissed[code] === (b.key ?? '')) continue;
    out.push(b);
    if (out.length === MAX_BANNERS) break;
  }
  return out;
}

/** Splits a text after its first sentence (". ", "! " or "? "); the rest may be empty. */
export function firstSentence(text: string): [string, string] {
  const m = /^(.*?[.!?])(\s+)([\s\S]*)$/.exec(text);
  if (!m) return [text, ''];
  return [m[1]!, m[3]!];
}

export interface BannerBoard {
  readonly store: StoreApi<BannerState>;
  set(banner: Banner): void;
  clear(code: BannerCode): void;
  dismiss(code: BannerCode): void;
}

export function createBannerBoard(): BannerBoard {
  const store = createStore<BannerState>(() => ({ active: {}, dismissed: {} }));
  return {
    store,
    set(banner) {
      store.setState((s) => ({ active: { ...s.active, [banner.code]: banner } }));
    },
    clear(code) {
      store.setState((s) => {
        const active = { ...s.active };
        delete active[code];
        return { active };
      });
    },
    dismiss(code) {
      store.setState((s) => {
        const b = s.active[code];
        if (!b || !b.dismissible) return s;
        return { dismissed: { ...s.dismissed, [code]: b.key ?? '' } };
      });
    },
  };
}
