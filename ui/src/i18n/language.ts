// The interface language as a store, so the page draws again when it changes: the "general.language"
// setting at start, and the account page's choice later.

import { createStore } from 'zustand/vanilla';
import type { Platform } from '../platform';
import { isLanguage, language, setLanguage, type Language } from './format';

export const languageStore = createStore<{ lang: Language }>(() => ({ lang: language() }));

export function applyLanguage(lang: Language): void {
  setLanguage(lang);
  if (languageStore.getState().lang !== lang) languageStore.setState({ lang });
}

/** Applies the stored "general.language" (anything but "vi" or "en" leaves the language as it is). */
export async function applyStoredLanguage(platform: Platform): Promise<void> {
  try {
    const value = (await platform.settingsGet())['general.language'];
    if (isLanguage(value)) applyLanguage(value);
  } catch {
    // Settings unreadable: the page stays in its default language.
  }
}
