// The interface language as a store, so the page draws again when it changes: the "general.language"
// setting at start, and the account page's choice later. `ready` turns true once the stored
// language is in force, so that the first page is drawn in it and never in the default first.

import { createStore } from 'zustand/vanilla';
import { isLanguage, language, loadTable, setLanguage, type Language } from './format';

export const languageStore = createStore<{ lang: Language; ready: boolean }>(() => ({ lang: language(), ready: false }));

let latest = 0;

/**
 * Switches the page to `lang` once its texts are loaded. When another language is chosen while
 * they load, the later choice wins. Rejects, leaving the language as it was, when the texts
 * cannot be loaded.
 */
export async function applyLanguage(lang: Language): Promise<void> {
  const choice = ++latest;
  await loadTable(lang);
  if (choice !== latest) return;
  setLanguage(lang);
  if (languageStore.getState().lang !== lang) languageStore.setState({ lang });
}

/**
 * Applies the stored "general.language" (anything but "vi" or "en" leaves the language as it
 * is; null settings were unreadable), then marks the language ready.
 */
export async function applyStoredLanguage(settings: Promise<Record<string, unknown> | null>): Promise<void> {
  try {
    const value = (await settings)?.['general.language'];
    if (isLanguage(value)) await applyLanguage(value);
  } catch {
    // Settings or texts unreadable: the page stays in its default language.
  } finally {
    if (!languageStore.getState().ready) languageStore.setState({ ready: true });
  }
}
