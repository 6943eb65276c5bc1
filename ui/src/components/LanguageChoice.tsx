// The language choice of the pages shown before sign-in (welcome, sign-in, sign-up, recovery):
// each language named in itself, kept as the "general.language" setting (which the tray reads
// too) and applied to the page at once.

import { useState } from 'react';
import { LANGUAGES, t, type Language } from '../i18n/format';
import { applyLanguage, languageStore } from '../i18n/language';
import { useServices, useSlice } from '../shell/context';

export function LanguageChoice() {
  const s = useServices();
  const current = useSlice(languageStore, (st) => st.lang);
  const [busy, setBusy] = useState(false);

  const choose = async (lang: Language) => {
    if (lang === current || busy) return;
    setBusy(true);
    try {
      try {
        await s.platform.settingsSet('general.language', lang);
      } catch {
        s.notify.toasts.show({ kind: 'error', code: 'set.err.010', title: t('set.err.010'), userInitiated: true });
        return;
      }
      await applyLanguage(lang).catch(() =>
        s.notify.toasts.show({ kind: 'warning', code: 'set.language.unavailable', title: t('set.language.unavailable'), userInitiated: true }),
      );
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="language-choice" role="group" aria-label={t('set.general.language')} data-testid="language-choice">
      {LANGUAGES.map((lang) => (
        <button key={lang} type="button" className="link" lang={lang} aria-pressed={lang === current} disabled={busy} onClick={() => void choose(lang)}>
          {t('set.language.' + lang)}
        </button>
      ))}
    </div>
  );
}
