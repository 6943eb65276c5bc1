// "/recover": the forgotten password (a reset link by e-mail), the new password through the
// "orvane://reset" link, and the e-mail code that confirms a new account.

import { useEffect, useState, type FormEvent } from 'react';
import { Link, useLocation, useNavigate, useSearchParams } from 'react-router-dom';
import { deviceRecord } from '../api/device';
import { KEYS, type SignInAnswer } from '../api/session';
import { accountCalls } from '../account/calls';
import { emailError, passwordError } from '../account/formRules';
import { codeOf, recoverError, resendWait, resetToken, type RecoverStep } from '../account/recoverRules';
import { StrengthMeter } from '../account/StrengthMeter';
import { t } from '../i18n/format';
import { useServices } from '../shell/context';
import type { AccountPageState } from './SignIn';

/** What the page may be handed in the router's state: the e-mail, or a reset link's token. */
interface RecoverPageState extends AccountPageState {
  resetToken?: string;
}

export default function Recover() {
  const s = useServices();
  const calls = accountCalls(s.api);
  const navigate = useNavigate();
  const location = useLocation();
  const [params] = useSearchParams();
  const given = (location.state as RecoverPageState | null) ?? {};
  const [step, setStep] = useState<RecoverStep>(params.get('step') === 'code' ? 'code' : 'forgot');
  const [email, setEmail] = useState(given.email ?? params.get('email') ?? '');
  // The reset link's token lives in this page's memory only.
  const [token, setToken] = useState<string | null>(null);
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [resendAt, setResendAt] = useState(0);
  const [now, setNow] = useState(() => Date.now());
  const wait = Math.max(0, Math.ceil((resendAt - now) / 1000));

  useEffect(() => {
    if (resendAt === 0) return;
    const timer = setInterval(() => {
      const at = Date.now();
      setNow(at);
      if (at >= resendAt) setResendAt(0);
    }, 1000);
    return () => clearInterval(timer);
  }, [resendAt]);

  // A reset link: from the deep-link dispatcher (an event or the pending link) or the page state.
  useEffect(() => {
    let live = true;
    const open = async (value: string | null) => {
      if (value === null) {
        setStep('forgot');
        setError('rec.err.linkInvalid');
        return;
      }
      setBusy(true);
      setError(null);
      try {
        const answer = await calls.checkReset(value);
        if (!live) return;
        if (typeof answer?.email === 'string') setEmail(answer.email);
        setToken(value);
        setPassword('');
        setStep('reset');
      } catch (err) {
        if (!live) return;
        setStep('forgot');
        setError(recoverError(err));
      } finally {
        if (live) setBusy(false);
      }
    };
    const take = () => {
      const link = s.deepLinks.take('reset');
      if (link) void open(resetToken(link.params));
    };
    if (given.resetToken !== undefined) void open(resetToken(new URLSearchParams({ token: given.resetToken })));
    take();
    const off = s.deepLinks.store.subscribe(take);
    return () => {
      live = false;
      off();
    };
    // The page state is read once, when the page opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [s]);

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    setNotice(null);
    try {
      await work();
    } catch (err) {
      setError(recoverError(err));
      const seconds = resendWait(err);
      if (seconds > 0) {
        const at = Date.now();
        setNow(at);
        setResendAt(at + seconds * 1000);
      }
    } finally {
      setBusy(false);
    }
  };

  const forgot = (e: FormEvent) => {
    e.preventDefault();
    if (emailError(email) !== null) return setError('signup.err.email');
    void run(async () => {
      await calls.forgot(email.trim());
      setStep('sent');
    });
  };

  const reset = (e: FormEvent) => {
    e.preventDefault();
    const fault = passwordError(password, email);
    if (fault) return setError(fault);
    if (!token) return setError('rec.err.linkInvalid');
    void run(async () => {
      await calls.reset(token, password);
      setToken(null);
      setPassword('');
      setStep('done');
    });
  };

  const confirm = (e: FormEvent) => {
    e.preventDefault();
    const c = codeOf(code);
    if (c === null) return setError('rec.err.codeFormat');
    if (emailError(email) !== null) return setError('signup.err.email');
    void run(async () => {
      const device = deviceRecord(await s.platform.getDeviceInfo());
      const answer = await calls.verifyEmail(email.trim(), c, device);
      setCode('');
      if (answer && typeof answer.accessToken === 'string' && typeof answer.refreshToken === 'string' && answer.user) {
        await s.session.complete(answer as SignInAnswer);
        const onboarding = (await s.platform.storageGet(KEYS.onboarding).catch(() => null)) !== null;
        navigate(onboarding ? '/main' : '/welcome');
      } else navigate('/signin', { state: { email: email.trim() } satisfies AccountPageState });
    });
  };

  const resend = () =>
    void run(async () => {
      await calls.sendVerifyCode(email.trim());
      setNotice('rec.code.resent');
    });

  const toSignin: AccountPageState = { email: email.trim() || undefined };
  const errorLine = error && (
    <p className="error" role="alert">
      {t(error, { seconds: wait })}
    </p>
  );

  return (
    <section className="page recover account-page">
      {step === 'forgot' && (
        <form onSubmit={forgot} noValidate>
          <h1>{t('rec.forgot.title')}</h1>
          <p>{t('rec.forgot.body')}</p>
          <label>
            {t('rec.email')}
            <input name="email" type="email" autoComplete="email" value={email} onChange={(e) => setEmail(e.target.value)} />
          </label>
          {errorLine}
          <button type="submit" className="primary" disabled={busy}>
            {t('rec.forgot.submit')}
          </button>
        </form>
      )}
      {step === 'sent' && (
        <div role="status">
          <h1>{t('rec.sent.title')}</h1>
          <p>{t('rec.sent.body', { email: email.trim() })}</p>
          <button type="button" className="link" onClick={() => setStep('forgot')}>
            {t('rec.sent.again')}
          </button>
        </div>
      )}
      {step === 'reset' && (
        <form onSubmit={reset} noValidate>
          <h1>{t('rec.reset.title')}</h1>
          <p>{t('rec.reset.body', { email })}</p>
          <label>
            {t('rec.newPassword')}
            <input name="newPassword" type="password" autoComplete="new-password" value={password} onChange={(e) => setPassword(e.target.value)} />
          </label>
          <StrengthMeter password={password} />
          {errorLine}
          <button type="submit" className="primary" disabled={busy}>
            {t('rec.reset.submit')}
          </button>
        </form>
      )}
      {step === 'done' && (
        <div role="status">
          <h1>{t('rec.done.title')}</h1>
          <p>{t('rec.done.body')}</p>
        </div>
      )}
      {step === 'code' && (
        <form onSubmit={confirm} noValidate>
          <h1>{t('rec.code.title')}</h1>
          <p>{t('rec.code.body', { email: email.trim() })}</p>
          {email.trim() === '' && (
            <label>
              {t('rec.email')}
              <input name="email" type="email" autoComplete="email" value={email} onChange={(e) => setEmail(e.target.value)} />
            </label>
          )}
          <label>
            {t('rec.code.label')}
            <input name="code" inputMode="numeric" autoComplete="one-time-code" maxLength={8} value={code} onChange={(e) => setCode(e.target.value)} />
          </label>
          {errorLine}
          {notice && <p role="status">{t(notice)}</p>}
          <div className="row">
            <button type="submit" className="primary" disabled={busy}>
              {t('rec.code.submit')}
            </button>
            <button type="button" disabled={busy || wait > 0} onClick={resend}>
              {wait > 0 ? t('rec.code.wait', { seconds: wait }) : t('rec.code.resend')}
            </button>
          </div>
        </form>
      )}
      <nav className="account-links">
        <Link to="/signin" state={toSignin}>
          {t('rec.toSignin')}
        </Link>
      </nav>
    </section>
  );
}
