// "/signup": a new account from name, e-mail, phone and password with the terms and privacy
// consent; the e-mail code follows on "/recover".

import { useEffect, useRef, useState, type FormEvent } from 'react';
import { Link, useNavigate } from 'react-router-dom';
import { newActionKey } from '../api/client';
import { deviceRecord } from '../api/device';
import { KEYS, type SignInAnswer } from '../api/session';
import { isApiError } from '../api/errors';
import { accountCalls } from '../account/calls';
import { DialCodeSelect } from '../account/DialCodeSelect';
import { defaultCountry, emailTypoHint } from '../account/formRules';
import { StrengthMeter } from '../account/StrengthMeter';
import { BrowserWait, useBrowserSignin } from '../account/useBrowserSignin';
import { afterSignup, renewsKey, signupErrors, signupFailure, signupFields, type SignupField } from '../account/signupRules';
import { t } from '../i18n/format';
import { useServices } from '../shell/context';
import type { AccountPageState } from './SignIn';

const browserLanguage = () => (typeof navigator !== 'undefined' && navigator.language) || 'vi-VN';
const timezone = () => {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  } catch {
    return 'UTC';
  }
};

export default function SignUp() {
  const s = useServices();
  const calls = accountCalls(s.api);
  const navigate = useNavigate();
  const [fullName, setFullName] = useState('');
  const [email, setEmail] = useState('');
  const [country, setCountry] = useState(() => defaultCountry(browserLanguage()));
  const [phone, setPhone] = useState('');
  const [password, setPassword] = useState('');
  const [terms, setTerms] = useState(false);
  const [privacy, setPrivacy] = useState(false);
  const [marketing, setMarketing] = useState(false);
  const [faults, setFaults] = useState<Partial<Record<SignupField, string>>>({});
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [waitUntil, setWaitUntil] = useState(0);
  const [now, setNow] = useState(() => Date.now());
  // One key per attempt of the person's action: kept for a retry of the same request.
  const actionKey = useRef<string | null>(null);
  const waitSeconds = Math.max(0, Math.ceil((waitUntil - now) / 1000));
  const typo = emailTypoHint(email);

  useEffect(() => {
    if (waitUntil === 0) return;
    const timer = setInterval(() => {
      const at = Date.now();
      setNow(at);
      if (at >= waitUntil) {
        setWaitUntil(0);
        setMessage(null);
      }
    }, 1000);
    return () => clearInterval(timer);
  }, [waitUntil]);

  /** Where a signed-in newcomer goes: home once the first run is done, else the first run. */
  const home = async () => {
    const onboarding = (await s.platform.storageGet(KEYS.onboarding).catch(() => null)) !== null;
    navigate(onboarding ? '/main' : '/welcome');
  };

  // Signing up on the product site instead; its return link signs in here.
  const browser = useBrowserSignin({
    kind: 'signup',
    show: setMessage,
    exchange: async (code, verifier) => {
      setBusy(true);
      try {
        const device = deviceRecord(await s.platform.getDeviceInfo());
        await s.session.complete(await s.service.exchangeCode(code, verifier, device));
        await home();
      } catch (err) {
        setMessage(isApiError(err) && (err.code === 'BAD_CODE' || err.code === 'CODE_EXPIRED') ? 'signin.err.024' : signupFailure(err).key);
      } finally {
        setBusy(false);
      }
    },
  });

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const input = { fullName, email, country, phone, password, terms, privacy };
    const found = signupErrors(input);
    setFaults(found);
    setMessage(null);
    const fields = signupFields(input);
    if (!fields) return;
    setBusy(true);
    actionKey.current ??= newActionKey();
    try {
      const device = deviceRecord(await s.platform.getDeviceInfo());
      const answer = await calls.signup(
        { ...fields, password, consents: { terms, privacy, marketing }, locale: browserLanguage(), timezone: timezone(), device },
        actionKey.current,
      );
      actionKey.current = null;
      if (answer && typeof answer.accessToken === 'string' && typeof answer.refreshToken === 'string' && answer.user) {
        await s.session.complete(answer as SignInAnswer);
      }
      const onboarding = (await s.platform.storageGet(KEYS.onboarding).catch(() => null)) !== null;
      const next = afterSignup(answer ?? {}, onboarding);
      if (next === 'code') navigate('/recover?step=code', { state: { email: fields.email } satisfies AccountPageState });
      else navigate(next);
    } catch (err) {
      if (renewsKey(err)) actionKey.current = null;
      const f = signupFailure(err);
      if (f.kind === 'field') setFaults({ [f.field]: f.key });
      else if (f.kind === 'wait') {
        const at = Date.now();
        setNow(at);
        setWaitUntil(at + f.seconds * 1000);
        setMessage(f.key);
      } else setMessage(f.key);
    } finally {
      setBusy(false);
    }
  };

  // A field's fault goes away as soon as the person changes that field.
  const edited = (field: SignupField) => setFaults((f) => (f[field] ? { ...f, [field]: undefined } : f));
  const fault = (field: SignupField) =>
    faults[field] ? (
      <span className="field-error" id={`signup-${field}-error`}>
        {t(faults[field]!)}
      </span>
    ) : null;
  const described = (field: SignupField) => (faults[field] ? { 'aria-invalid': true, 'aria-describedby': `signup-${field}-error` } : {});

  return (
    <section className="page signup account-page">
      <h1>{t('signup.title')}</h1>
      {browser.waiting && <BrowserWait error={message} openFailed={browser.openFailed} onCopy={() => void browser.copyLink()} onCancel={browser.cancel} />}
      <form onSubmit={(e) => void submit(e)} noValidate hidden={browser.waiting !== null}>
        <label>
          {t('signup.fullName')}
          <input name="fullName" autoComplete="name" value={fullName} onChange={(e) => {
              setFullName(e.target.value);
              edited('fullName');
            }} {...described('fullName')} />
          {fault('fullName')}
        </label>
        <label>
          {t('signup.email')}
          <input name="email" type="email" autoComplete="email" value={email} onChange={(e) => {
              setEmail(e.target.value);
              edited('email');
            }} {...described('email')} />
          {fault('email')}
        </label>
        {typo && (
          <button type="button" className="link" onClick={() => setEmail(typo)}>
            {t('signup.typoHint', { email: typo })}
          </button>
        )}
        <div className="row">
          <label>
            {t('signup.country')}
            <DialCodeSelect
              name="country"
              value={country}
              onChange={(code) => {
                setCountry(code);
                edited('phone');
              }}
            />
          </label>
          <label style={{ flex: 1 }}>
            {t('signup.phone')}
            <input name="phone" type="tel" autoComplete="tel-national" value={phone} onChange={(e) => {
              setPhone(e.target.value);
              edited('phone');
            }} {...described('phone')} />
          </label>
        </div>
        {fault('phone')}
        <label>
          {t('signup.password')}
          <input name="password" type="password" autoComplete="new-password" value={password} onChange={(e) => {
              setPassword(e.target.value);
              edited('password');
            }} {...described('password')} />
          {fault('password')}
        </label>
        <StrengthMeter password={password} />
        <label className="check">
          <input type="checkbox" name="terms" checked={terms} onChange={(e) => {
              setTerms(e.target.checked);
              edited('consent');
            }} />
          {t('signup.terms')}
        </label>
        <label className="check">
          <input type="checkbox" name="privacy" checked={privacy} onChange={(e) => {
              setPrivacy(e.target.checked);
              edited('consent');
            }} />
          {t('signup.privacy')}
        </label>
        <label className="check">
          <input type="checkbox" name="marketing" checked={marketing} onChange={(e) => setMarketing(e.target.checked)} />
          {t('signup.marketing')}
        </label>
        {fault('consent')}
        {message && (
          <p className="error" role="alert">
            {t(message, { seconds: waitSeconds })}
          </p>
        )}
        <button type="submit" className="primary" disabled={busy || waitSeconds > 0}>
          {busy ? t('signup.busy') : t('signup.submit')}
        </button>
      </form>
      {!browser.waiting && (
        <>
          <p className="or">{t('signin.or')}</p>
          <button type="button" className="browser-signin" disabled={busy} onClick={() => void browser.start(null)}>
            {t('signup.browser')}
          </button>
        </>
      )}
      <nav className="account-links">
        <Link to="/signin">{t('signup.toSignin')}</Link>
      </nav>
    </section>
  );
}
