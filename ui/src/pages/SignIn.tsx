// "/signin": e-mail and password against the web service. The full page (browser sign-in,
// device limit, lockouts) builds on this form.

import { useEffect, useState, type FormEvent } from 'react';
import { useSearchParams } from 'react-router-dom';
import { deviceRecord } from '../api/device';
import { AuthApiError, isApiError } from '../api/errors';
import { LOCK_REFRESH_MS, lockMinutesLeft, retryAfterOf, signinFailure, signinTarget } from '../account/signinRules';
import { KEYS, type BannerReason } from '../api/session';
import { t } from '../i18n/format';
import { useServices } from '../shell/context';

const EMAIL = /^[^\s@]+@[^\s@]+(\.[^\s@]+)+$/;
const BANNER_TEXT: Record<BannerReason, string> = {
  revoked: 'signin.revokedBanner',
  expired: 'signin.err.030',
  signedOutAll: 'signin.signedOutAll',
};

export default function SignIn() {
  const s = useServices();
  const [params] = useSearchParams();
  const [email, setEmail] = useState(params.get('email') ?? '');
  const [password, setPassword] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [banner, setBanner] = useState<BannerReason | null>(null);
  const [busy, setBusy] = useState(false);
  // Epoch ms until which the form stays locked after too many attempts; `now` redraws the minutes.
  const [lockedUntil, setLockedUntil] = useState(0);
  const [now, setNow] = useState(() => Date.now());
  const lockMinutes = lockMinutesLeft(lockedUntil, now);

  useEffect(() => {
    if (lockedUntil === 0) return;
    const timer = setInterval(() => {
      const at = Date.now();
      setNow(at);
      if (at >= lockedUntil) {
        setLockedUntil(0);
        setError(null);
      }
    }, Math.min(LOCK_REFRESH_MS, Math.max(1000, lockedUntil - Date.now())));
    return () => clearInterval(timer);
  }, [lockedUntil]);

  useEffect(() => {
    void s.session.takeBanner().then(setBanner);
    if (!params.get('email')) {
      void s.platform
        .storageGet(KEYS.lastLogin)
        .then((v) => {
          if (v) setEmail((e) => e || v);
        })
        .catch(() => {});
    }
  }, [s, params]);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!EMAIL.test(email.trim()) || email.trim().length > 254) return setError('signin.err.010');
    if (password === '') return setError('signin.err.011');
    setBusy(true);
    setError(null);
    try {
      const device = deviceRecord(await s.platform.getDeviceInfo());
      const answer = await s.service.login(email.trim(), password, device);
      await s.session.complete(answer);
      const target = signinTarget(params.get('next'));
      if (target.kind === 'app') {
        s.navigate('/main');
        void s.open(target.appId, [], target.appId);
      } else s.navigate(target.path);
    } catch (err) {
      const f = signinFailure(isApiError(err) ? err.code : null, isApiError(err) ? retryAfterOf(err instanceof AuthApiError ? err.details : undefined, err.retryAfter) : undefined);
      if (f.kind === 'locked') {
        const at = Date.now();
        setNow(at);
        setLockedUntil(at + f.seconds * 1000);
        setError(f.key);
      } else if (f.kind === 'message') {
        if (f.clearPassword) setPassword('');
        setError(f.key);
      } else setError('signin.err.003');
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="page signin">
      <h1>{t('signin.title')}</h1>
      {banner && (
        <p className="notice" role="status">
          {t(BANNER_TEXT[banner])}
        </p>
      )}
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
            {t(error, { minutes: lockMinutes })}
          </p>
        )}
        <button type="submit" className="primary" disabled={busy || lockMinutes > 0}>
          {busy ? t('signin.busy') : t('signin.submit')}
        </button>
      </form>
    </section>
  );
}
