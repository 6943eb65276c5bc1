// "/welcome": the first run, and the renewed consent when the terms change.

import { useEffect, useState } from 'react';
import { t } from '../i18n/format';
import { KEYS } from '../api/session';
import { BUILD } from '../shell/config';
import { useServices, useSlice } from '../shell/context';
import { comboText } from '../shell/hotkey';

type View = { kind: 'loading' } | { kind: 'welcome' | 'termsUpdated'; hotkey: string };

export default function Welcome() {
  const s = useServices();
  const online = useSlice(s.app, (a) => a.online);
  const signedIn = useSlice(s.session.store, (st) => st.status === 'signedIn');
  const [view, setView] = useState<View>({ kind: 'loading' });
  const [legal, setLegal] = useState<'terms' | 'privacy' | null>(null);
  const [error, setError] = useState(false);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    s.platform
      .settingsGet()
      .catch(() => ({}) as Record<string, unknown>)
      .then((settings) => {
        if (!live) return;
        const hotkey = typeof settings['quick.hotkey'] === 'string' ? (settings['quick.hotkey'] as string) : BUILD.defaultHotkey;
        const consent = settings['consent.terms'] as { version?: unknown } | null | undefined;
        if (settings['firstrun.done'] === true) {
          if (consent?.version === BUILD.termsVersion) s.navigate('/main');
          else setView({ kind: 'termsUpdated', hotkey });
        } else setView({ kind: 'welcome', hotkey });
      });
    return () => {
      live = false;
    };
  }, [s]);

  const openLegal = (which: 'terms' | 'privacy') => {
    if (online) {
      s.platform.openExternal(s.siteUrl('/' + which)).catch(() => setLegal(which));
    } else setLegal(which);
  };

  const accept = async () => {
    setBusy(true);
    setError(false);
    try {
      await s.platform.settingsSet('firstrun.done', true);
      await s.platform.settingsSet('consent.terms', { version: BUILD.termsVersion, acceptedAt: new Date().toISOString() });
      await s.platform.storageSet(KEYS.onboarding, '1');
      s.navigate(signedIn ? '/main' : '/signin');
    } catch {
      setError(true);
    } finally {
      setBusy(false);
    }
  };

  if (view.kind === 'loading') return null;
  const [before, afterTerms] = t('wel.consent').split('{terms}');
  const [between, after] = (afterTerms ?? '').split('{privacy}');
  return (
    <section className="page welcome">
      {view.kind === 'termsUpdated' ? (
        <>
          <h1>{t('wel.termsUpdated.title')}</h1>
          <p>{t('wel.termsUpdated.body')}</p>
        </>
      ) : (
        <>
          <h1>{t('wel.title')}</h1>
          <p className="lead">{t('wel.subtitle')}</p>
          <ul className="points">
            <li>{t('wel.point1')}</li>
            <li>{t('wel.point2')}</li>
            <li>{t('wel.point3')}</li>
          </ul>
          <p className="hotkey">{t('wel.hotkey', { combo: comboText(view.hotkey) })}</p>
        </>
      )}
      <p className="consent">
        {before}
        <button type="button" className="link" onClick={() => openLegal('terms')}>
          {t('wel.terms')}
        </button>
        {between}
        <button type="button" className="link" onClick={() => openLegal('privacy')}>
          {t('wel.privacy')}
        </button>
        {after}
      </p>
      {legal && (
        <div className="legal-offline" role="note">
          <p>{t(`wel.legal.${legal}.text`)}</p>
          <p className="muted">{t('wel.legal.offlineHint')}</p>
        </div>
      )}
      {error && (
        <p className="error" role="alert">
          {t('wel.err.010')}
        </p>
      )}
      <button type="button" className="primary" disabled={busy} onClick={() => void accept()}>
        {t('wel.continue')}
      </button>
    </section>
  );
}
