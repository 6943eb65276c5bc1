// "/account": profile and language, e-mail and phone with their codes, password, the account's
// computers with sign-out one by one, and signing out everywhere.

import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState, type FormEvent, type ReactNode } from 'react';
import { useNavigate } from 'react-router-dom';
import { accountError, endsSession, profileView } from '../account/accountRules';
import { accountCalls, type AccountDevice } from '../account/calls';
import { COUNTRIES, emailError, nameError, normalizeName, parsePhone, passwordError } from '../account/formRules';
import { accountKeys, cachedMeQuery, devicesQuery, keepProfile, meQuery } from '../account/queries';
import { codeOf } from '../account/recoverRules';
import { DialCodeSelect } from '../account/DialCodeSelect';
import { StrengthMeter } from '../account/StrengthMeter';
import { formatDateTime, t } from '../i18n/format';
import { applyLanguage } from '../i18n/language';
import { useServices } from '../shell/context';

type Outcome = { error?: string; notice?: string };

/** One section's busy flag and its last error or notice, with the session ending on revocation. */
function useAction() {
  const s = useServices();
  const navigate = useNavigate();
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<Outcome>({});
  const run = async (work: () => Promise<string | void>) => {
    setBusy(true);
    setOutcome({});
    try {
      const notice = await work();
      setOutcome(notice ? { notice } : {});
    } catch (err) {
      if (endsSession(err)) {
        await s.session.end('revoked');
        navigate('/signin');
        return;
      }
      setOutcome({ error: accountError(err) });
    } finally {
      setBusy(false);
    }
  };
  const fail = (error: string) => setOutcome({ error });
  return { busy, outcome, run, fail };
}

/** Ends the session and goes to sign-in when a read says this computer was signed out. */
function useRevoked(err: unknown) {
  const s = useServices();
  const navigate = useNavigate();
  const revoked = endsSession(err);
  useEffect(() => {
    if (revoked) void s.session.end('revoked').then(() => navigate('/signin'));
  }, [revoked, s, navigate]);
  return revoked;
}

function Result({ outcome }: { outcome: Outcome }) {
  if (outcome.error)
    return (
      <p className="error" role="alert">
        {t(outcome.error)}
      </p>
    );
  if (outcome.notice) return <p role="status">{t(outcome.notice)}</p>;
  return null;
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="account-section" aria-label={title}>
      <h2>{title}</h2>
      {children}
    </section>
  );
}

function ProfileForm({ profile }: { profile: Record<string, unknown> }) {
  const s = useServices();
  const client = useQueryClient();
  const calls = accountCalls(s.api);
  const view = profileView(profile);
  const [name, setName] = useState(view.name);
  const [lang, setLang] = useState(view.language);
  const [country, setCountry] = useState(view.country);
  const { busy, outcome, run, fail } = useAction();
  const save = (e: FormEvent) => {
    e.preventDefault();
    const fault = nameError(name);
    if (fault) return fail(fault);
    void run(async () => {
      const updated = await calls.patchMe({ name: normalizeName(name), language: lang, country });
      await keepProfile(s, client, updated ?? { ...profile, name: normalizeName(name), language: lang, country });
      await s.platform.settingsSet('general.language', lang);
      await applyLanguage(lang);
      return 'acc.profile.saved';
    });
  };
  return (
    <form onSubmit={save} noValidate>
      <label>
        {t('acc.profile.name')}
        <input name="name" autoComplete="name" value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      <label>
        {t('acc.profile.language')}
        <select name="language" value={lang} onChange={(e) => setLang(e.target.value === 'en' ? 'en' : 'vi')}>
          <option value="vi">Tiếng Việt</option>
          <option value="en">English</option>
        </select>
      </label>
      <label>
        {t('acc.profile.country')}
        <select name="country" value={country} onChange={(e) => setCountry(e.target.value)}>
          {COUNTRIES.map((c) => (
            <option key={c.code} value={c.code}>
              {c.code}
            </option>
          ))}
        </select>
      </label>
      <Result outcome={outcome} />
      <button type="submit" className="primary" disabled={busy}>
        {t('acc.profile.save')}
      </button>
    </form>
  );
}

/** A change confirmed by a six-digit code: first the new value, then the code. */
function CodeStep({ onConfirm, onResend, busy }: { onConfirm: (code: string) => void; onResend?: () => void; busy: boolean }) {
  const [code, setCode] = useState('');
  const [bad, setBad] = useState(false);
  return (
    <div className="row">
      <label>
        {t('acc.code.label')}
        <input
          name="code"
          inputMode="numeric"
          autoComplete="one-time-code"
          maxLength={8}
          value={code}
          onChange={(e) => {
            setCode(e.target.value);
            setBad(false);
          }}
        />
      </label>
      <button
        type="button"
        className="primary"
        disabled={busy}
        onClick={() => {
          const c = codeOf(code);
          if (c === null) setBad(true);
          else onConfirm(c);
        }}
      >
        {t('acc.code.confirm')}
      </button>
      {onResend && (
        <button type="button" disabled={busy} onClick={onResend}>
          {t('rec.code.resend')}
        </button>
      )}
      {bad && <span className="field-error">{t('rec.err.codeFormat')}</span>}
    </div>
  );
}

function EmailChange({ current }: { current: string }) {
  const s = useServices();
  const client = useQueryClient();
  const calls = accountCalls(s.api);
  const [value, setValue] = useState('');
  const [sent, setSent] = useState(false);
  const { busy, outcome, run, fail } = useAction();
  const send = (e: FormEvent) => {
    e.preventDefault();
    const fault = emailError(value);
    if (fault) return fail(fault);
    if (value.trim().toLowerCase() === current.toLowerCase()) return fail('acc.email.same');
    void run(async () => {
      await calls.changeEmail(value.trim());
      setSent(true);
      return 'acc.email.sent';
    });
  };
  return (
    <form onSubmit={send} noValidate>
      <p className="muted">{t('acc.email.current', { email: current })}</p>
      <label>
        {t('acc.email.new')}
        <input name="newEmail" type="email" autoComplete="email" value={value} disabled={sent} onChange={(e) => setValue(e.target.value)} />
      </label>
      {!sent && (
        <button type="submit" disabled={busy}>
          {t('acc.code.send')}
        </button>
      )}
      {sent && (
        <CodeStep
          busy={busy}
          onResend={() => void run(async () => (await calls.resendEmailCode(), 'rec.code.resent'))}
          onConfirm={(code) =>
            void run(async () => {
              const profile = await calls.confirmEmail(code);
              if (profile) await keepProfile(s, client, profile);
              await client.invalidateQueries({ queryKey: accountKeys.me() });
              setSent(false);
              setValue('');
              return 'acc.email.done';
            })
          }
        />
      )}
      <Result outcome={outcome} />
    </form>
  );
}

function PhoneChange({ current, defaultCountry }: { current: string; defaultCountry: string }) {
  const s = useServices();
  const client = useQueryClient();
  const calls = accountCalls(s.api);
  const [country, setCountry] = useState(defaultCountry);
  const [number, setNumber] = useState('');
  const [password, setPassword] = useState('');
  const [sent, setSent] = useState(false);
  const { busy, outcome, run, fail } = useAction();
  const send = (e: FormEvent) => {
    e.preventDefault();
    const phone = parsePhone(number, country);
    if (!phone.ok) return fail(phone.key);
    if (password === '') return fail('signin.err.011');
    void run(async () => {
      await calls.changePhone(phone.country, phone.e164, password);
      setPassword('');
      setSent(true);
      return 'acc.phone.sent';
    });
  };
  return (
    <form onSubmit={send} noValidate>
      <p className="muted">{current ? t('acc.phone.current', { phone: current }) : t('acc.phone.none')}</p>
      <div className="row">
        <label>
          {t('signup.country')}
          <DialCodeSelect name="phoneCountry" value={country} disabled={sent} onChange={setCountry} />
        </label>
        <label style={{ flex: 1 }}>
          {t('acc.phone.new')}
          <input name="phone" type="tel" autoComplete="tel-national" value={number} disabled={sent} onChange={(e) => setNumber(e.target.value)} />
        </label>
      </div>
      {!sent && (
        <>
          <label>
            {t('acc.password.current')}
            <input name="phonePassword" type="password" autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} />
          </label>
          <button type="submit" disabled={busy}>
            {t('acc.code.send')}
          </button>
        </>
      )}
      {sent && (
        <CodeStep
          busy={busy}
          onConfirm={(code) =>
            void run(async () => {
              const profile = await calls.confirmPhone(code);
              if (profile) await keepProfile(s, client, profile);
              await client.invalidateQueries({ queryKey: accountKeys.me() });
              setSent(false);
              setNumber('');
              return 'acc.phone.done';
            })
          }
        />
      )}
      <Result outcome={outcome} />
    </form>
  );
}

function PasswordChange({ email }: { email: string }) {
  const s = useServices();
  const calls = accountCalls(s.api);
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const { busy, outcome, run, fail } = useAction();
  const save = (e: FormEvent) => {
    e.preventDefault();
    if (current === '') return fail('signin.err.011');
    const fault = passwordError(next, email);
    if (fault) return fail(fault);
    void run(async () => {
      const info = await s.platform.getDeviceInfo();
      await calls.changePassword(current, next, info.deviceId);
      setCurrent('');
      setNext('');
      return 'acc.password.done';
    });
  };
  return (
    <form onSubmit={save} noValidate>
      <label>
        {t('acc.password.current')}
        <input name="currentPassword" type="password" autoComplete="current-password" value={current} onChange={(e) => setCurrent(e.target.value)} />
      </label>
      <label>
        {t('acc.password.new')}
        <input name="newPassword" type="password" autoComplete="new-password" value={next} onChange={(e) => setNext(e.target.value)} />
      </label>
      <StrengthMeter password={next} />
      <p className="hint">{t('acc.password.others')}</p>
      <Result outcome={outcome} />
      <button type="submit" className="primary" disabled={busy}>
        {t('acc.password.save')}
      </button>
    </form>
  );
}

function Devices() {
  const s = useServices();
  const client = useQueryClient();
  const navigate = useNavigate();
  const devices = useQuery(devicesQuery(s));
  const { busy, outcome, run } = useAction();
  const confirm = (title: string, body: string, label: string, then: () => void) =>
    s.notify.dialogs.open({
      code: 'D-00',
      title,
      body,
      buttons: [
        { label: t('common.cancel'), name: 'cancel' },
        { label, name: 'confirm', primary: true, run: then },
      ],
      priority: 'decision',
      userInitiated: true,
    });
  const signOut = (d: AccountDevice) =>
    d.current
      ? confirm(t('acc.signout.title'), t('acc.signout.body'), t('acc.signout.label'), () =>
          void run(async () => {
            await s.session.signOut();
            navigate('/signin');
          }),
        )
      : confirm(t('acc.devices.confirmTitle', { name: d.name || d.id }), t('acc.devices.confirmBody'), t('acc.limit.release'), () =>
          void run(async () => {
            await s.service.signOutDevice(d.id);
            await client.invalidateQueries({ queryKey: accountKeys.devices() });
            return 'acc.devices.done';
          }),
        );
  const signOutAll = () =>
    confirm(t('acc.signoutAll.label'), t('acc.signoutAll.body'), t('acc.signoutAll.label'), () =>
      void run(async () => {
        await accountCalls(s.api).signOutAll();
        await s.session.end('signedOutAll');
        navigate('/signin');
      }),
    );
  const revoked = useRevoked(devices.error);
  if (devices.isPending || revoked) return <p className="muted">{t('common.loading')}</p>;
  return (
    <>
      {devices.isError ? (
        <div className="row">
          <p className="error">{t(accountError(devices.error))}</p>
          <button type="button" onClick={() => void devices.refetch()}>
            {t('common.retry')}
          </button>
        </div>
      ) : (
        <ul className="device-list">
          {devices.data
            .filter((d) => d.active !== false || d.current)
            .map((d) => (
              <li key={d.id}>
                <span>
                  <strong>
                    {d.name || d.id}
                    {d.current && <> · {t('acc.devices.this')}</>}
                  </strong>
                  <small className="muted">{d.lastSeenAt && !Number.isNaN(Date.parse(d.lastSeenAt)) ? t('acc.devices.lastSeen', { at: formatDateTime(Date.parse(d.lastSeenAt)) }) : t('acc.devices.never')}</small>
                </span>
                <button type="button" disabled={busy} onClick={() => signOut(d)} aria-label={t('acc.limit.releaseNamed', { name: d.name || d.id })}>
                  {d.current ? t('acc.signout.label') : t('acc.limit.release')}
                </button>
              </li>
            ))}
        </ul>
      )}
      <Result outcome={outcome} />
      <button type="button" className="danger" disabled={busy} onClick={signOutAll}>
        {t('acc.signoutAll.label')}
      </button>
    </>
  );
}

export default function Account() {
  const s = useServices();
  const client = useQueryClient();
  const me = useQuery(meQuery(s, client));
  const cached = useQuery(cachedMeQuery(s));
  if (useRevoked(me.error)) return null;
  const profile = me.data ?? (me.isError ? cached.data?.profile : undefined);
  if (!profile) {
    if (me.isPending || cached.isPending) return <p className="page muted">{t('common.loading')}</p>;
    return (
      <section className="page account account-page">
        <h1>{t('screens.ACC')}</h1>
        <p className="error">{t(accountError(me.error))}</p>
        <button type="button" onClick={() => void me.refetch()}>
          {t('common.retry')}
        </button>
      </section>
    );
  }
  const view = profileView(profile);
  const offline = !me.data && cached.data;
  return (
    <section className="page account account-page">
      <h1>{t('screens.ACC')}</h1>
      {offline && (
        <p className="notice" role="status">
          {t('acc.profile.cached', { at: formatDateTime(cached.data!.at) })}
        </p>
      )}
      <Section title={t('acc.profile.title')}>
        <ProfileForm key={String(profile.id)} profile={profile} />
      </Section>
      {!offline && (
        <>
          <Section title={t('acc.email.title')}>
            <EmailChange current={view.email} />
          </Section>
          <Section title={t('acc.phone.title')}>
            <PhoneChange current={view.phone} defaultCountry={view.country} />
          </Section>
          <Section title={t('acc.password.title')}>
            <PasswordChange email={view.email} />
          </Section>
          <Section title={t('acc.devices.title')}>
            <Devices />
          </Section>
        </>
      )}
    </section>
  );
}

