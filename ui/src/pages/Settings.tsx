// "/settings": language, notifications and their pause, quick open and the hotkey, updates,
// the install folder and cache, crash reports, plugins, the account, about and autostart.

import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Link, useSearchParams } from 'react-router-dom';
import { dailyKeys, useInstalled, useSettings } from '../home/queries';
import { openWebPage } from '../home/webOpen';
import { formatDateTime, formatNumber, isLanguage, t, toMB } from '../i18n/format';
import { applyLanguage } from '../i18n/language';
import type { JsonValue } from '../platform';
import { parseRfc3339 } from '../platform/sim/rules';
import { useServices, useSlice } from '../shell/context';
import { comboText } from '../shell/hotkey';
import { pageSettings, type PageKey, type PageSettings } from '../settings/defaults';
import { HotkeyDialog } from '../settings/HotkeyDialog';
import { freeGB, isInstallDir, LOW_SPACE_BYTES } from '../settings/installDir';
import { PAUSE_PRESETS, pauseEnd, pauseText, staleStoredPause, type PausePreset } from '../settings/pause';
import '../home/daily.css';

const SECTIONS = ['notifications', 'quick', 'storage', 'app', 'account'] as const;
const HIGHLIGHT_MS = 600;
const TOPICS = ['news', 'updates', 'billing', 'promo'] as const;
type Topic = (typeof TOPICS)[number];
/** The account's preference behind each topic switch. */
const TOPIC_PREF: Record<Topic, string> = { news: 'news', updates: 'update', billing: 'billing', promo: 'promo' };

function Section({ id, title, highlight, children }: { id: string; title: string; highlight: boolean; children: ReactNode }) {
  return (
    <section id={'set-' + id} className={'settings-section' + (highlight ? ' highlight' : '')} aria-labelledby={'set-' + id + '-title'}>
      <h2 id={'set-' + id + '-title'}>{title}</h2>
      {children}
    </section>
  );
}

function Switch({ label, checked, onChange, disabled }: { label: string; checked: boolean; onChange: (v: boolean) => void; disabled?: boolean }) {
  return (
    <label className="settings-row">
      <span>{label}</span>
      <input type="checkbox" role="switch" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
    </label>
  );
}

function Choice<T extends string>({
  label,
  value,
  options,
  onChange,
  labelOf,
  disabled = false,
}: {
  label: string;
  value: T;
  options: readonly T[];
  onChange: (v: T) => void;
  labelOf: (v: T) => string;
  disabled?: boolean;
}) {
  return (
    <label className="settings-row">
      <span>{label}</span>
      <select value={value} disabled={disabled} onChange={(e) => onChange(e.target.value as T)}>
        {options.map((o) => (
          <option key={o} value={o}>
            {labelOf(o)}
          </option>
        ))}
      </select>
    </label>
  );
}

export default function Settings() {
  const s = useServices();
  const qc = useQueryClient();
  const [params] = useSearchParams();
  const stored = useSettings();
  const signedIn = useSlice(s.session.store, (st) => st.status === 'signedIn');
  const user = useSlice(s.session.store, (st) => st.user);
  const online = useSlice(s.app, (a) => a.online);
  const installed = useInstalled();
  const [highlight, setHighlight] = useState<string | null>(null);
  const [shown, setShown] = useState<Partial<PageSettings>>({});
  const [hotkeyOpen, setHotkeyOpen] = useState(false);
  const [lastFreed, setLastFreed] = useState<number | null>(null);
  const [dirNote, setDirNote] = useState<string | null>(null);
  const [update, setUpdate] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const scrolled = useRef(false);

  const base = pageSettings(stored.data ?? null, typeof navigator !== 'undefined' ? navigator.language : undefined);
  const v: PageSettings = { ...base, ...shown } as PageSettings;

  const prefs = useQuery({
    queryKey: dailyKeys.prefs,
    enabled: signedIn && online,
    retry: false,
    queryFn: () => s.api.get<Record<string, unknown>>('/api/me/notification-prefs'),
  });
  const me = useQuery({ queryKey: dailyKeys.me, enabled: signedIn && online, retry: false, queryFn: () => s.service.me() });
  const device = useQuery({ queryKey: dailyKeys.device, queryFn: () => s.platform.getDeviceInfo() });
  const pause = useQuery({ queryKey: dailyKeys.pause, queryFn: () => s.platform.getNotificationPause() });

  // "?section=" scrolls to a block and lights it up briefly.
  const section = params.get('section');
  useEffect(() => {
    if (scrolled.current || !section || !(SECTIONS as readonly string[]).includes(section) || !stored.data) return;
    scrolled.current = true;
    document.getElementById('set-' + section)?.scrollIntoView({ block: 'start' });
    setHighlight(section);
    const h = setTimeout(() => setHighlight(null), HIGHLIGHT_MS);
    return () => clearTimeout(h);
  }, [section, stored.data]);

  const toast = (kind: 'success' | 'info' | 'warning' | 'error', code: string, title: string) => s.notify.toasts.show({ kind, code, title, userInitiated: true });
  const refresh = () => qc.invalidateQueries({ queryKey: dailyKeys.settings });

  /** Shows the value at once; puts the old one back when the core refuses it. */
  const save = async (key: PageKey, value: JsonValue): Promise<boolean> => {
    const old = v[key];
    setShown((sh) => ({ ...sh, [key]: value }));
    try {
      await s.platform.settingsSet(key, value);
      void refresh();
      return true;
    } catch {
      setShown((sh) => ({ ...sh, [key]: old }));
      toast('error', 'set.err.010', t('set.err.010'));
      return false;
    }
  };

  // Pause: a stored one that has ended or is implausibly far ahead is cleared on load; a running
  // one ends by itself with a toast.
  const clearedStale = useRef(false);
  useEffect(() => {
    if (clearedStale.current || pause.data === undefined) return;
    clearedStale.current = true;
    if (staleStoredPause(pause.data, Date.now())) void s.notify.setPause(null).then(() => qc.invalidateQueries({ queryKey: dailyKeys.pause }), () => {});
  }, [pause.data, s, qc]);
  const pauseAt = pause.data ? parseRfc3339(pause.data) : null;
  const paused = pauseAt !== null && pauseAt > now;
  useEffect(() => {
    if (pauseAt === null || pauseAt <= Date.now()) return;
    const h = setTimeout(() => {
      setNow(Date.now());
      toast('info', 'set.pause.resumedToast', t('set.pause.resumedToast'));
      void qc.invalidateQueries({ queryKey: dailyKeys.pause });
    }, Math.min(pauseAt - Date.now(), 2 ** 31 - 1));
    return () => clearTimeout(h);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- one timer per pause end
  }, [pauseAt]);

  const setPause = async (preset: PausePreset) => {
    try {
      await s.notify.setPause(pauseText(pauseEnd(preset, new Date())));
      setNow(Date.now());
    } catch {
      toast('error', 'set.err.010', t('set.err.010'));
    }
    void qc.invalidateQueries({ queryKey: dailyKeys.pause });
  };

  const setTopic = async (topic: Topic, value: boolean) => {
    const key = ('notify.' + topic) as PageKey;
    const before = prefs.data;
    if (!(await save(key, value))) return;
    if (!(signedIn && online)) return;
    qc.setQueryData(dailyKeys.prefs, { ...(before ?? {}), [TOPIC_PREF[topic]]: value });
    try {
      const answer = await s.api.request<Record<string, unknown>>('PUT', '/api/me/notification-prefs', { body: { [TOPIC_PREF[topic]]: value } });
      qc.setQueryData(dailyKeys.prefs, answer);
    } catch {
      qc.setQueryData(dailyKeys.prefs, before);
      setShown((sh) => ({ ...sh, [key]: !value }));
      await s.platform.settingsSet(key, !value).catch(() => {});
      toast('error', 'set.err.020', t('set.err.020'));
    }
  };
  const topicShown = (topic: Topic): boolean => {
    const p = prefs.data?.[TOPIC_PREF[topic]];
    if (signedIn && typeof p === 'boolean' && shown[('notify.' + topic) as keyof PageSettings] === undefined) return p;
    return v[('notify.' + topic) as keyof PageSettings] as boolean;
  };

  const setLang = async (lang: string) => {
    if (!(await save('general.language', lang))) return;
    if (isLanguage(lang)) await applyLanguage(lang).catch(() => toast('error', 'set.language.unavailable', t('set.language.unavailable')));
    if (signedIn && online) void s.api.request('PATCH', '/api/me', { body: { language: lang } }).catch(() => {});
  };

  /** Asks before a choice with consequences; `run` on confirmation. */
  const confirm = (key: string, bodyKey: string, run: () => void) =>
    s.notify.dialogs.open({
      code: key,
      title: t(key),
      body: t(bodyKey),
      priority: 'decision',
      userInitiated: true,
      buttons: [
        { label: t('common.cancel'), name: 'cancel' },
        { label: t('common.confirm'), name: 'confirm', primary: true, run },
      ],
    });

  const setChannel = (channel: string) => {
    if (channel !== 'beta') return void save('update.channel', channel);
    confirm('set.channel.betaConfirm', 'set.channel.betaBody', () => void save('update.channel', 'beta').then((ok) => (ok ? s.platform.checkUpdates().then(() => undefined, () => undefined) : undefined)));
  };

  const setCrash = (mode: string) => {
    if (mode !== 'auto') return void save('crash.mode', mode);
    confirm('set.crash.autoConfirm', 'set.crash.autoBody', () => void save('crash.mode', 'auto'));
  };

  const pickDir = async () => {
    setDirNote(null);
    let path: string | null;
    try {
      path = await s.platform.pickFolder(v['storage.install_dir']);
    } catch {
      return;
    }
    if (path === null) return;
    if (!isInstallDir(path)) {
      setDirNote(t('set.err.030'));
      return;
    }
    try {
      const free = await s.platform.getDiskFree(path);
      if (free.freeBytes < LOW_SPACE_BYTES) toast('warning', 'set.err.031', t('set.err.031', { gb: formatNumber(freeGB(free.freeBytes), 1) }));
    } catch {
      // The space is only a warning.
    }
    if (await save('storage.install_dir', path)) setDirNote(t('set.storage.dirApplied'));
  };

  const cleanCache = () =>
    s.notify.dialogs.open({
      code: 'set.storage.cleanTitle',
      title: t('set.storage.cleanTitle'),
      body: t('set.storage.cleanBody'),
      priority: 'decision',
      userInitiated: true,
      buttons: [
        { label: t('common.cancel'), name: 'cancel' },
        {
          label: t('set.storage.clean'),
          name: 'clean',
          primary: true,
          run: () =>
            void s.platform.cleanCache().then(
              (r) => {
                setLastFreed(r.freedBytes);
                toast('success', 'set.storage.cleaned', t('set.storage.cleaned', { mb: formatNumber(toMB(r.freedBytes)) }));
              },
              () => toast('error', 'set.storage.cleanFailed', t('set.storage.cleanFailed')),
            ),
        },
      ],
    });

  const checkLauncher = async () => {
    try {
      const u = await s.platform.checkLauncherUpdate();
      if ((u.state === 'available' || u.state === 'ready') && u.version) setUpdate(u.version);
      else {
        setUpdate(null);
        toast('success', 'set.about.upToDate', t('set.about.upToDate'));
      }
    } catch {
      toast('error', 'set.about.checkFailed', t('set.about.checkFailed'));
    }
  };
  const applyLauncher = () =>
    void s.platform.applyLauncherUpdate().catch((err: unknown) => toast('error', 'set.about.applyFailed', t('set.about.applyFailed', { error: err instanceof Error ? err.message : String(err) })));

  const copyInfo = async () => {
    const d = device.data;
    if (!d) return;
    const text = [`orvane ${d.launcherVersion}`, `${d.os} ${d.osVersion} ${d.arch}`, d.deviceId.slice(0, 8)].join('\n');
    try {
      await navigator.clipboard.writeText(text);
      toast('success', 'set.about.copied', t('set.about.copied'));
    } catch {
      toast('error', 'set.err.040', t('set.err.040'));
    }
  };

  const signOut = () => {
    const running = (installed.data ?? []).filter((a) => a.running).length;
    s.notify.dialogs.open({
      code: 'set.signout.title',
      title: t('set.signout.title'),
      body: [t('set.signout.body'), running > 0 ? t('set.signout.running', { n: running }) : '', online ? '' : t('set.signout.offline')].filter(Boolean).join(' '),
      priority: 'decision',
      userInitiated: true,
      buttons: [
        { label: t('common.cancel'), name: 'cancel' },
        {
          label: t('set.account.signout'),
          name: 'signout',
          primary: true,
          run: () =>
            void s.session.signOut().then(() => {
              qc.removeQueries({ queryKey: dailyKeys.me });
              s.navigate('/signin');
            }),
        },
      ],
    });
  };

  if (stored.isPending) return <div className="page-loading">{t('common.loading')}</div>;
  const profile = me.data ?? {};
  const phone = (profile.phone as { e164?: string } | undefined)?.e164;
  const plan = typeof profile.plan === 'string' ? profile.plan : typeof (profile.plan as { name?: unknown })?.name === 'string' ? (profile.plan as { name: string }).name : null;

  return (
    <section className="page daily-page" aria-labelledby="settings-title">
      <h1 id="settings-title">{t('set.title')}</h1>

      <Section id="general" title={t('set.general.title')} highlight={false}>
        <Choice label={t('set.general.language')} value={v['general.language']} options={['vi', 'en']} onChange={(l) => void setLang(l)} labelOf={(l) => t('set.language.' + l)} />
        <div className="settings-row">
          <span>{t('set.autostart.label')}</span>
          <span className="muted">{t('set.autostart.value')}</span>
        </div>
      </Section>

      <Section id="notifications" title={t('set.notify.title')} highlight={highlight === 'notifications'}>
        {!signedIn && <p className="muted">{t('set.notify.localOnly')}</p>}
        {TOPICS.map((topic) => (
          <Switch key={topic} label={t('set.notify.' + topic)} checked={topicShown(topic)} onChange={(x) => void setTopic(topic, x)} />
        ))}
        <Switch label={t('set.notify.windows')} checked={v['notify.windows']} onChange={(x) => void save('notify.windows', x)} />
        <Choice label={t('set.pause.label')} value={'none' as PausePreset} options={PAUSE_PRESETS} onChange={(p) => void setPause(p)} labelOf={(p) => t('set.pause.' + p)} />
        {paused && pauseAt !== null && (
          <div className="settings-row" data-testid="pause-active">
            <span>{t('set.pause.active', { time: formatDateTime(pauseAt) })}</span>
            <button type="button" onClick={() => void setPause('none')}>
              {t('set.pause.resume')}
            </button>
          </div>
        )}
      </Section>

      <Section id="quick" title={t('set.quick.title')} highlight={highlight === 'quick'}>
        <div className="settings-row">
          <span>
            {t('set.quick.hotkey')} <kbd data-testid="hotkey-value">{comboText(v['quick.hotkey'])}</kbd>
          </span>
          <button type="button" onClick={() => setHotkeyOpen(true)}>
            {t('set.quick.change')}
          </button>
        </div>
        <Switch label={t('set.quick.searchUnpinned')} checked={v['quick.search_unpinned']} onChange={(x) => void save('quick.search_unpinned', x)} />
        {/* The shell opens no windows of its own for other sites: web tools always open in the browser,
            so the page shows that instead of a stored choice it could not honour. */}
        <Choice label={t('set.quick.webOpen')} value="browser" options={['browser']} onChange={() => {}} labelOf={(x) => t('set.quick.webOpen.' + x)} disabled />
      </Section>

      <Section id="updates" title={t('set.update.title')} highlight={false}>
        <Choice label={t('set.update.mode')} value={v['update.mode']} options={['ask', 'auto_on_close']} onChange={(x) => void save('update.mode', x)} labelOf={(x) => t('set.update.mode.' + x)} />
        <Choice label={t('set.update.channel')} value={v['update.channel']} options={['stable', 'beta']} onChange={setChannel} labelOf={(x) => t('set.update.channel.' + x)} />
        <Switch label={t('set.update.officePlugins')} checked={v['update.auto_office_plugins']} onChange={(x) => void save('update.auto_office_plugins', x)} />
      </Section>

      <Section id="storage" title={t('set.storage.title')} highlight={highlight === 'storage'}>
        <div className="settings-row">
          <span>
            {t('set.storage.dir')} <code data-testid="install-dir">{v['storage.install_dir']}</code>
          </span>
          <button type="button" onClick={() => void pickDir()}>
            {t('set.storage.change')}
          </button>
        </div>
        {dirNote && (
          <p role="status" data-testid="dir-note">
            {dirNote}
          </p>
        )}
        <div className="settings-row">
          <span>{lastFreed === null ? t('set.storage.cacheNote') : t('set.storage.lastFreed', { mb: formatNumber(toMB(lastFreed)) })}</span>
          <button type="button" onClick={cleanCache}>
            {t('set.storage.clean')}
          </button>
        </div>
      </Section>

      <Section id="crash" title={t('set.crash.title')} highlight={false}>
        <Choice label={t('set.crash.mode')} value={v['crash.mode']} options={['ask', 'auto', 'never']} onChange={setCrash} labelOf={(x) => t('set.crash.mode.' + x)} />
        <Switch label={t('set.crash.attachLogs')} checked={v['crash.attach_logs']} onChange={(x) => void save('crash.attach_logs', x)} />
      </Section>

      <Section id="plugins" title={t('set.plugins.title')} highlight={false}>
        <Switch label={t('set.plugins.thirdParty')} checked={v['plugins.allow_third_party']} onChange={(x) => void save('plugins.allow_third_party', x)} />
      </Section>

      <Section id="account" title={t('set.account.title')} highlight={highlight === 'account'}>
        {signedIn && user ? (
          <>
            <dl>
              <dt>{t('set.account.name')}</dt>
              <dd>{(profile.name as string) || user.name}</dd>
              <dt>{t('set.account.email')}</dt>
              <dd>{(profile.email as string) || user.email}</dd>
              {phone && (
                <>
                  <dt>{t('set.account.phone')}</dt>
                  <dd>{phone}</dd>
                </>
              )}
              <dt>{t('set.account.plan')}</dt>
              <dd>{plan ?? (me.isError ? t('set.account.unknown') : '…')}</dd>
            </dl>
            <div className="row-actions">
              <Link to="/account">{t('set.account.manage')}</Link>
              <button type="button" onClick={() => void openWebPage(s, 'orvane', '/billing').then((how) => how === 'failed' && toast('error', 'set.err.040', t('set.err.040')))}>
                {t('set.account.billing')}
              </button>
              <button type="button" onClick={signOut}>
                {t('set.account.signout')}
              </button>
            </div>
          </>
        ) : (
          <div className="settings-row">
            <span>{t('set.account.signedOut')}</span>
            <button type="button" className="primary" onClick={() => s.navigate('/signin')}>
              {t('set.account.signin')}
            </button>
          </div>
        )}
      </Section>

      <Section id="app" title={t('set.about.title')} highlight={highlight === 'app'}>
        <p data-testid="about-version">{t('set.about.version', { version: device.data?.launcherVersion ?? '…' })}</p>
        <div className="row-actions">
          <button type="button" onClick={() => void checkLauncher()}>
            {t('set.about.check')}
          </button>
          {update && (
            <button type="button" className="primary" onClick={applyLauncher}>
              {t('set.about.apply', { version: update })}
            </button>
          )}
          <button type="button" onClick={() => s.navigate('/report?type=feedback')}>
            {t('set.about.feedback')}
          </button>
          <button type="button" onClick={() => void s.platform.openExternal(s.siteUrl('/')).catch(() => toast('error', 'set.err.040', t('set.err.040')))}>
            {t('set.about.home')}
          </button>
          <button type="button" onClick={() => void copyInfo()}>
            {t('set.about.copyInfo')}
          </button>
        </div>
      </Section>

      {hotkeyOpen && (
        <HotkeyDialog
          current={v['quick.hotkey']}
          onDone={(saved) => {
            setHotkeyOpen(false);
            if (saved !== null) {
              setShown((sh) => ({ ...sh, 'quick.hotkey': saved }));
              void refresh();
              toast('success', 'set.hotkey.saved', t('set.hotkey.saved', { combo: comboText(saved) }));
            }
          }}
        />
      )}
    </section>
  );
}

