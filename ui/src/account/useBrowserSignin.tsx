// Browser sign-in on a page (sign-in or sign-up): making the request and opening its address,
// the waiting view with its cancel and copy-link, the expiry, and the "orvane://auth" return
// link from the deep-link dispatcher.

import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { deviceRecord } from '../api/device';
import { t } from '../i18n/format';
import { useServices, useSlice } from '../shell/context';
import { authSiteBase, browserPending, dropBrowserRequest, startBrowserRequest } from './browserSession';
import { checkReturn, type BrowserKind } from './browserSignin';

export interface BrowserSigninOptions {
  kind: BrowserKind;
  /** Shows a text key (or clears it with null). */
  show(key: string | null): void;
  /** Exchanges a returned code; `next` is the target the request was made for. */
  exchange(code: string, codeVerifier: string, next: string | null): Promise<void>;
}

const PAGE_OF: Record<BrowserKind, string> = { signin: '/signin', signup: '/signup' };

export function useBrowserSignin({ kind, show, exchange }: BrowserSigninOptions) {
  const s = useServices();
  const navigate = useNavigate();
  const [openFailed, setOpenFailed] = useState(false);
  const pending = useSlice(browserPending, (st) => st.pending);
  const waiting = pending?.request.kind === kind ? pending : null;
  // The latest callbacks, for the long-lived subscription below.
  const latest = useRef({ show, exchange });
  useEffect(() => {
    latest.current = { show, exchange };
  });

  const start = async (next: string | null) => {
    show(null);
    setOpenFailed(false);
    try {
      const info = await s.platform.getDeviceInfo();
      const site = authSiteBase(s.api.baseUrl);
      const request = await startBrowserRequest(kind, { site, device: deviceRecord(info).name, version: info.launcherVersion }, next, Date.now());
      try {
        await s.platform.openExternal(request.url);
      } catch {
        setOpenFailed(true);
        show('signin.err.023');
      }
    } catch {
      show('signin.err.003');
    }
  };

  const cancel = useCallback(() => {
    dropBrowserRequest();
    setOpenFailed(false);
    latest.current.show(null);
  }, []);

  const copyLink = async () => {
    if (!waiting) return;
    try {
      await navigator.clipboard.writeText(waiting.request.url);
      s.notify.toasts.show({ kind: 'success', code: 'T-16', title: t('signin.copied'), duration: 2000, userInitiated: true });
    } catch {
      show('signin.err.023');
    }
  };

  // The request runs out after its lifetime, and Escape gives it up.
  useEffect(() => {
    if (!waiting) return;
    const timer = setTimeout(
      () => {
        dropBrowserRequest();
        latest.current.show('signin.err.020');
      },
      Math.max(0, waiting.request.expiresAt - Date.now()),
    );
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') cancel();
    };
    document.addEventListener('keydown', onKey);
    return () => {
      clearTimeout(timer);
      document.removeEventListener('keydown', onKey);
    };
  }, [waiting, cancel]);

  // Return links come through the one deep-link dispatcher, which opens the sign-in page; a
  // link for a request of the other page is left for that page.
  useEffect(() => {
    const take = () => {
      const link = s.deepLinks.store.getState().auth;
      if (!link) return;
      const current = browserPending.getState().pending;
      if (current && current.request.kind !== kind && Date.now() < current.request.expiresAt) {
        navigate(PAGE_OF[current.request.kind]);
        return;
      }
      s.deepLinks.take('auth');
      const outcome = checkReturn(link.url, current?.request ?? null, kind, Date.now());
      if (outcome.kind === 'ignore') return;
      if (outcome.kind === 'refuse') {
        if (outcome.dropRequest) dropBrowserRequest();
        latest.current.show(outcome.key);
        return;
      }
      dropBrowserRequest();
      setOpenFailed(false);
      void latest.current.exchange(outcome.code, outcome.codeVerifier, current?.next ?? null);
    };
    take();
    return s.deepLinks.store.subscribe(take);
  }, [s, kind, navigate]);

  return { waiting, openFailed, start, cancel, copyLink };
}

/** The view shown while the browser sign-in is under way. */
export function BrowserWait({ error, openFailed, onCopy, onCancel }: { error: string | null; openFailed: boolean; onCopy(): void; onCancel(): void }) {
  return (
    <div className="browser-wait" role="status">
      <h2>{t('signin.waiting.title')}</h2>
      <p>{t('signin.waiting.body')}</p>
      {error && (
        <p className="error" role="alert">
          {t(error)}
        </p>
      )}
      <div className="row">
        {openFailed && (
          <button type="button" onClick={onCopy}>
            {t('signin.copyLink')}
          </button>
        )}
        <button type="button" onClick={onCancel}>
          {t('common.cancel')}
        </button>
      </div>
    </div>
  );
}
