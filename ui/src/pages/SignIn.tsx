// "/signin": e-mail and password, or the browser (PKCE), against the web service; the lock after
// too many attempts, the device-limit and swap-limit dialogs, and where the page goes after.

import { useEffect, useRef, useState, type FormEvent } from 'react';
import { Link, useLocation, useNavigate, useSearchParams } from 'react-router-dom';
import { deviceRecord } from '../api/device';
import { AuthApiError, isApiError } from '../api/errors';
import { KEYS, toUser, type BannerReason, type SignInAnswer } from '../api/session';
import { accountCalls } from '../account/calls';
import { completionOutcome, limitState, type LimitState } from '../account/deviceLimit';
import { DeviceLimitDialog } from '../account/DeviceLimitDialog';
import { emailError } from '../account/formRules';
import { recoverError } from '../account/recoverRules';
import { BrowserWait, useBrowserSignin } from '../account/useBrowserSignin';
import { LOCK_REFRESH_MS, lockMinutesLeft, retryAfterOf, signinFailure, signinTarget } from '../account/signinRules';
import { formatDate, t } from '../i18n/format';
import { useServices } from '../shell/context';

const BANNER_TEXT: Record<BannerReason, string> = {
  revoked: 'signin.revokedBanner',
  expired: 'signin.err.030',
  signedOutAll: 'signin.signedOutAll',
};

/** What other pages may hand over in the router's state. */
export interface AccountPageState {
  email?: string;
}

export default function SignIn() {
  const s = useServices();
  const calls = accountCalls(s.api);
  const navigate = useNavigate();
  const location = useLocation();
  const [params] = useSearchParams();
  const given = (location.state as AccountPageState | null)?.email ?? params.get('email') ?? '';
  const [email, setEmail] = useState(given);
  const [password, setPassword] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [errorVars, setErrorVars] = useState<Record<string, string | number>>({});
  const [banner, setBanner] = useState<BannerReason | null>(null);
  const [busy, setBusy] = useState(false);
  const [action, setAction] = useState<'resend' | 'retry' | null>(null);
  // Epoch ms until which the form stays locked after too many attempts; `now` redraws the minutes.
  const [lockedUntil, setLockedUntil] = useState(0);
  const [now, setNow] = useState(() => Date.now());
  const [limit, setLimit] = useState<LimitState | null>(null);
  const [limitError, setLimitError] = useState<string | null>(null);
  const lockMinutes = lockMinutesLeft(lockedUntil, now);

  const show = (key: string | null, vars: Record<string, string | number> = {}) => {
    setError(key);
    setErrorVars(vars);
  };

  useEffect(() => {
    if (lockedUntil === 0) return;
    const timer = setInterval(() => {
      const at = Date.now();
      setNow(at);
      if (at >= lockedUntil) {
        setLockedUntil(0);
        show(null);
      }
    }, Math.min(LOCK_REFRESH_MS, Math.max(1000, lockedUntil - Date.now())));
    return () => clearInterval(timer);
  }, [lockedUntil]);

  useEffect(() => {
    void s.session.takeBanner().then(setBanner);
    if (!given) {
      void s.platform
        .storageGet(KEYS.lastLogin)
        .then((v) => {
          if (v) setEmail((e) => e || v);
        })
        .catch(() => {});
    }
  }, [s, given]);

  /** The user id (or, failing that, the e-mail) of whoever was signed in here before. */
  const previousUser = async (): Promise<{ id?: string; email?: string }> => {
    const current = s.session.store.getState().user;
    if (current) return { id: current.userId };
    const stored = await s.platform.storageGet(KEYS.user).catch(() => null);
    try {
      const u = toUser(stored === null ? null : JSON.parse(stored));
      if (u) return { id: u.userId };
    } catch {
      // Unreadable copy: fall back to the last e-mail.
    }
    const last = await s.platform.storageGet(KEYS.lastLogin).catch(() => null);
    return last ? { email: last } : {};
  };

  const finish = async (answer: SignInAnswer & { releasedDeviceId?: string }, next: string | null) => {
    const before = await previousUser();
    await s.session.complete(answer);
    const user = toUser(answer.user);
    if (answer.releasedDeviceId) s.notify.toasts.show({ kind: 'success', code: 'T-01', title: t('acc.limit.done'), userInitiated: true });
    const other = before.id !== undefined ? before.id !== user?.userId : before.email !== undefined && before.email.toLowerCase() !== user?.email.toLowerCase();
    if (other) s.notify.toasts.show({ kind: 'info', code: 'T-01', title: t('signin.otherAccount', { name: user?.name || user?.email || '' }), userInitiated: true });
    // A target kept for after sign-in ("signin.returnTo") is used once, when "next" gives none;
    // either is followed only when it stays inside this page or names an application.
    const kept = await s.platform.storageGet(KEYS.returnTo).catch(() => null);
    if (kept !== null) await s.platform.storageRemove(KEYS.returnTo).catch(() => {});
    const target = signinTarget(next ?? kept);
    if (target.kind === 'app') {
      navigate('/main');
      void s.open(target.appId, [], target.appId);
    } else navigate(target.path);
  };

  const failed = (err: unknown) => {
    const details = err instanceof AuthApiError ? err.details : undefined;
    const f = signinFailure(isApiError(err) ? err.code : null, isApiError(err) ? retryAfterOf(details, err.retryAfter) : undefined);
    setAction(null);
    if (f.kind === 'locked') {
      const at = Date.now();
      setNow(at);
      setLockedUntil(at + f.seconds * 1000);
      show(f.key);
    } else if (f.kind === 'message') {
      if (f.clearPassword) setPassword('');
      if (f.resend) setAction('resend');
      if (f.retry) setAction('retry');
      show(f.key);
    } else {
      const state = limitState(details);
      if (state) {
        setLimitError(err instanceof AuthApiError && err.code === 'DEVICE_ALREADY_RELEASED' ? 'acc.err.060' : null);
        setLimit(state);
      } else show('signin.err.003');
    }
  };

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (emailError(email) !== null) return show('signin.err.010');
    if (password === '') return show('signin.err.011');
    setBusy(true);
    show(null);
    setAction(null);
    browserNext.current = null;
    try {
      const device = deviceRecord(await s.platform.getDeviceInfo());
      const answer = await s.service.login(email.trim(), password, device);
      await finish(answer, params.get('next'));
    } catch (err) {
      failed(err);
    } finally {
      setBusy(false);
    }
  };

  const release = async (deviceId: string) => {
    if (!limit) return;
    setBusy(true);
    setLimitError(null);
    try {
      const answer = await s.service.loginComplete({ limitTicket: limit.ticket, releaseDeviceId: deviceId });
      setLimit(null);
      await finish(answer, browserNext.current ?? params.get('next'));
    } catch (err) {
      const details = err instanceof AuthApiError ? err.details : undefined;
      const outcome = completionOutcome(isApiError(err) ? err.code : null, details);
      if (outcome.kind === 'refresh') {
        setLimit(limitState(details, limit));
        setLimitError(outcome.key);
      } else if (outcome.kind === 'expired') {
        setLimit(null);
        show(outcome.key);
      } else if (outcome.kind === 'swap') {
        setLimit(null);
        s.notify.dialogs.open({
          code: 'D-00',
          title: t('acc.swap.title'),
          body: t(outcome.key, { limit: outcome.limit, days: outcome.days, date: outcome.until === null ? '—' : formatDate(outcome.until) }),
          buttons: [{ label: t('common.close'), name: 'close', primary: true }],
          priority: 'decision',
          userInitiated: true,
        });
      } else setLimitError(outcome.key);
    } finally {
      setBusy(false);
    }
  };

  const resend = async () => {
    setBusy(true);
    const toCode = () => navigate('/recover?step=code', { state: { email: email.trim() } satisfies AccountPageState });
    try {
      await calls.sendVerifyCode(email.trim());
      toCode();
    } catch (err) {
      // Too soon for another code: the last one, sent moments ago, still works.
      if (isApiError(err) && err.code === 'RESEND_TOO_SOON') toCode();
      else show(recoverError(err));
    } finally {
      setBusy(false);
    }
  };

  // ---- browser sign-in ----------------------------------------------------------------------

  // The "next" of the request whose code is being exchanged (the return link has none).
  const browserNext = useRef<string | null>(null);
  const browser = useBrowserSignin({
    kind: 'signin',
    show,
    exchange: async (code, verifier, next) => {
      setBusy(true);
      browserNext.current = next;
      try {
        const device = deviceRecord(await s.platform.getDeviceInfo());
        await finish(await s.service.exchangeCode(code, verifier, device), next);
      } catch (err) {
        failed(err);
      } finally {
        setBusy(false);
      }
    },
  });

  const accountState: AccountPageState = { email: email.trim() || undefined };

  return (
    <section className="page signin account-page">
      <h1>{t('signin.title')}</h1>
      {banner && (
        <p className="notice" role="status">
          {t(BANNER_TEXT[banner])}
        </p>
      )}
      {browser.waiting ? (
        <BrowserWait error={error} openFailed={browser.openFailed} onCopy={() => void browser.copyLink()} onCancel={browser.cancel} />
      ) : (
        <>
          <form onSubmit={(e) => void submit(e)} noValidate>
            <label>
              {t('signin.email')}
              <input name="email" type="email" autoComplete="username" value={email} onChange={(e) => setEmail(e.target.value)} />
            </label>
            <label>
              {t('signin.password')}
              <input name="password" type="password" autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} />
            </label>
            {error && (
              <p className="error" role="alert">
                {t(error, { minutes: lockMinutes, ...errorVars })}
              </p>
            )}
            {action === 'resend' && (
              <button type="button" className="link" disabled={busy} onClick={() => void resend()}>
                {t('signin.resend')}
              </button>
            )}
            {action === 'retry' && (
              <button type="button" className="link" disabled={busy} onClick={() => void submit()}>
                {t('common.retry')}
              </button>
            )}
            <button type="submit" className="primary" disabled={busy || lockMinutes > 0}>
              {busy ? t('signin.busy') : t('signin.submit')}
            </button>
          </form>
          <p className="or">{t('signin.or')}</p>
          <button type="button" className="browser-signin" disabled={busy} onClick={() => void browser.start(params.get('next'))}>
            {t('signin.browser')}
          </button>
          <nav className="account-links">
            <Link to="/recover" state={accountState}>
              {t('signin.forgot')}
            </Link>
            <Link to={params.get('next') ? `/signup?next=${encodeURIComponent(params.get('next')!)}` : '/signup'}>{t('signin.toSignup')}</Link>
          </nav>
        </>
      )}
      {limit && <DeviceLimitDialog state={limit} error={limitError} busy={busy} onRelease={(id) => void release(id)} onCancel={() => setLimit(null)} />}
    </section>
  );
}
