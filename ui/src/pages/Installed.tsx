// "/installed": what is on the computer, with open, check, repair, uninstall, the install
// folder and the plugin switches.

import { useQuery } from '@tanstack/react-query';
import { useEffect, useMemo, useRef, useState } from 'react';
import { Link, useSearchParams } from 'react-router-dom';
import { appsKeys, fetchReleases, readStored, useCatalog, useNow } from '../apps/data';
import { jobViewOf } from '../apps/jobView';
import { appIdentity, displayName, type AppIdentity } from '../apps/names';
import { AppMark, useJobView } from '../apps/parts';
import { installedRows, installedSizeText, installedTotalText, isActiveJob, updErrorKey, type InstalledFilter, type InstalledRow } from '../apps/rules';
import { chooseRelease } from '../apps/versions';
import { t } from '../i18n/format';
import { launchAppWithCode, launchProblemKey } from '../launch/launch';
import type { InstalledApp, JobKind, JobSnapshot, Platform, Settings } from '../platform';
import { useServices, useSlice } from '../shell/context';
import { routeFor, routeWith } from '../shell/routes';
import type { Services } from '../shell/services';

export const NEW_TAG_MS = 10_000;
export const OPENING_MS = 5_000;
export const PLUGIN_STATE_KEY = 'plugins.state';

type RowNote = { text: string; retry?: () => void; copy?: string; link?: string } | undefined;

/** Whether the core sees the application running now (the row as last scanned when it cannot say). */
async function runsNow(platform: Platform, appId: string): Promise<boolean> {
  const view = jobViewOf(platform);
  try {
    await view.refreshInstalled();
  } catch {
    return true;
  }
  return view.store.getState().installed.find((a) => a.id === appId)?.running ?? false;
}

/** Reports an uninstall or update to the account; failures are ignored. */
export function reportInstall(s: Services, body: Record<string, unknown>): void {
  if (!s.session.isSignedIn()) return;
  void s.api.post('/api/me/installs', body).catch(() => {});
}

async function confirm(s: Services, code: string, title: string, body: string | undefined, okLabel: string): Promise<boolean> {
  return new Promise((resolve) => {
    s.notify.dialogs.open({
      code,
      title,
      body,
      priority: 'decision',
      userInitiated: true,
      buttons: [
        { label: t('common.cancel'), name: 'cancel', run: () => resolve(false) },
        { label: okLabel, name: 'ok', primary: true, run: () => resolve(true) },
      ],
    });
  });
}

function Row({ row, who, job, isNew, note, setNote, settings, verified }: {
  row: InstalledRow;
  who: AppIdentity;
  job: JobSnapshot | undefined;
  isNew: boolean;
  note: RowNote;
  setNote: (n: RowNote) => void;
  settings: Settings | undefined;
  verified: boolean;
}) {
  const s = useServices();
  const online = useSlice(s.app, (a) => a.online);
  const app = row.app;
  const [opening, setOpening] = useState(false);
  const [pluginOn, setPluginOn] = useState<boolean | null>(null);
  const active = isActiveJob(job);
  const missing = !app.exePath;

  useEffect(() => {
    if (row.kind !== 'plugin') return;
    void readStored<Record<string, { enabled?: boolean }>>(s, PLUGIN_STATE_KEY, {}).then((st) => setPluginOn(st[app.id]?.enabled !== false));
  }, [s, row.kind, app.id]);

  const open = async () => {
    if (active && job!.kind !== 'uninstall') {
      setNote({ text: t('inst.busy') });
      return;
    }
    setNote(undefined);
    setOpening(true);
    setTimeout(() => setOpening(false), OPENING_MS);
    // The row says what the launch's toast says.
    const { outcome, code } = await launchAppWithCode(s.launch, { appId: app.id, args: [], name: app.name });
    if (outcome === 'failed') {
      setOpening(false);
      setNote({ text: t(launchProblemKey(code ?? '')) });
    }
  };

  const startJob = async (kind: JobKind) => {
    // The row's running state is the last scan's; the core is asked again before the person is.
    if (app.running && (await runsNow(s.platform, app.id))) {
      const ok = await confirm(s, 'D-02', t('inst.close.title', { app: app.name }), t('inst.close.body'), t('inst.close.confirm'));
      if (!ok) return;
      await s.platform.requestCloseApp(app.id).catch(() => {});
    }
    try {
      const started = await s.platform.startJob(app.id, kind, kind === 'repair' ? { version: app.version } : undefined);
      jobViewOf(s.platform).take(started);
    } catch {
      setNote({ text: t(kind === 'uninstall' ? 'inst.err.021' : 'upd.err.030') });
    }
  };

  const checkUpdate = async () => {
    try {
      const doc = await fetchReleases(s.api, app.id);
      const channel = typeof settings?.['update.channel'] === 'string' ? (settings['update.channel'] as string) : 'stable';
      const r = chooseRelease(doc.releases, app.version, channel, row.kind === 'plugin');
      setNote(r ? { text: t('inst.check.new', { version: r.version }), link: '/updates' } : { text: t('inst.check.latest') });
    } catch {
      setNote({ text: t('upd.err.001') });
    }
  };

  const repair = async () => {
    let newer: boolean;
    try {
      const doc = await fetchReleases(s.api, app.id);
      const mine = doc.releases.find((r) => r.version === app.version);
      newer = !mine || mine.revoked === true;
    } catch {
      newer = false;
    }
    const ok = await confirm(s, 'D-00', t('inst.repair.title', { app: app.name }), newer ? t('inst.repair.newer') : t('inst.repair.body'), t('inst.menu.repair'));
    if (ok) await startJob('repair');
  };

  const uninstall = async () => {
    const ok = await confirm(s, 'D-01', t('inst.uninstall.title', { app: app.name }), t('inst.uninstall.body'), t('inst.menu.uninstall'));
    if (ok) await startJob('uninstall');
  };

  const openFolder = () => {
    void s.platform.logWrite('info', 'open_folder ' + app.id).catch(() => {});
    if (!app.installPath) setNote({ text: t('inst.err.012') });
    else setNote({ text: t('inst.menu.folderPath'), copy: app.installPath });
  };

  const switchPlugin = async (on: boolean) => {
    const catalogUnverified = !verified;
    if (on && catalogUnverified && settings?.['plugins.allow_third_party'] !== true) {
      setNote({ text: t('inst.plugin.thirdParty') });
      return;
    }
    const before = pluginOn;
    setPluginOn(on);
    try {
      const st = await readStored<Record<string, { enabled: boolean }>>(s, PLUGIN_STATE_KEY, {});
      await s.platform.storageSet(PLUGIN_STATE_KEY, JSON.stringify({ ...st, [app.id]: { enabled: on } }));
      const host = app.hostAppId ? jobViewOf(s.platform).store.getState().installed.find((a) => a.id === app.hostAppId) : undefined;
      setNote(host?.running ? { text: t('inst.plugin.restartHint') } : undefined);
    } catch {
      setPluginOn(before);
      setNote({ text: t('inst.err.030') });
    }
  };

  return (
    <li className={'inst-row' + (row.nested ? ' nested' : '') + (missing ? ' dimmed' : '')} data-app={app.id}>
      <AppMark name={app.name || app.id} color={who.color} icon={who.icon} />
      <div className="row-text">
        <strong>{app.name || app.id}</strong>
        <small className="muted">
          {t('inst.row.version', { version: app.version })} · {installedSizeText(app.installedSizeBytes)}
        </small>
        {missing && <span className="tag">{t('inst.missing')}</span>}
        {isNew && <span className="tag">{t('inst.new')}</span>}
        {active && <small className="muted">{t(`inst.job.${job!.kind}`)}</small>}
        {note && (
          <p className="row-note" role="status">
            {note.text}
            {note.copy && (
              <>
                {' '}
                <code>{note.copy}</code>{' '}
                <button type="button" className="link" onClick={() => void navigator.clipboard?.writeText(note.copy!).then(() => s.notify.toasts.show({ kind: 'success', code: 'T-16', title: t('inst.copied'), duration: 2000 }))}>
                  {t('inst.copy')}
                </button>
              </>
            )}
            {note.retry && (
              <button type="button" className="link" onClick={note.retry}>
                {t('common.retry')}
              </button>
            )}
            {note.link && <Link to={note.link}>{t('inst.check.view')}</Link>}
          </p>
        )}
      </div>
      <div className="row-actions">
        {row.kind === 'plugin' ? (
          <label className="switch">
            <input type="checkbox" checked={pluginOn ?? true} onChange={(e) => void switchPlugin(e.target.checked)} />
            {t('inst.plugin.enabled')}
          </label>
        ) : (
          <button type="button" className="primary" disabled={missing || opening} onClick={() => void open()}>
            {opening ? t('inst.opening') : t('common.open')}
          </button>
        )}
        <details
          className="menu"
          onKeyDown={(e) => {
            if (e.key === 'Escape') e.currentTarget.open = false;
          }}
        >
          <summary aria-label={t('inst.menu.label', { app: app.name || app.id })}>⋯</summary>
          <div className="menu-items" onClick={(e) => ((e.currentTarget.parentElement as HTMLDetailsElement).open = false)}>
            {online && (
              <button type="button" onClick={() => void checkUpdate()}>
                {t('inst.menu.checkUpdate')}
              </button>
            )}
            {row.kind === 'app' && <Link to={routeWith('/store/plugins', { app: app.id })}>{t('inst.menu.managePlugins')}</Link>}
            <button type="button" onClick={openFolder}>
              {t('inst.menu.openFolder')}
            </button>
            {online && !active && (
              <button type="button" onClick={() => void repair()}>
                {t('inst.menu.repair')}
              </button>
            )}
            <Link to={routeWith('/report', { app: app.id, version: app.version })}>{t('inst.menu.report')}</Link>
            {!active && (
              <button type="button" onClick={() => void uninstall()}>
                {t('inst.menu.uninstall')}
              </button>
            )}
          </div>
        </details>
      </div>
    </li>
  );
}

export default function Installed() {
  const s = useServices();
  const [params, setParams] = useSearchParams();
  const filter: InstalledFilter = params.get('filter') === 'apps' ? 'apps' : params.get('filter') === 'plugins' ? 'plugins' : 'all';
  const listed = useJobView((v) => v.installed);
  const loaded = useJobView((v) => v.loaded);
  const jobs = useJobView((v) => v.jobs);
  const settings = useQuery({ queryKey: ['settings'], queryFn: () => s.platform.settingsGet(), retry: false });
  const installRoot = useQuery({ queryKey: appsKeys.installRoot(), queryFn: () => s.platform.getDiskFree(), retry: false });
  const catalog = useCatalog(s);
  const catalogData = catalog.data?.data;
  const installed = useMemo(() => listed.map((a) => ({ ...a, name: displayName(a, catalogData) })), [listed, catalogData]);
  const [notes, setNotes] = useState<Record<string, RowNote>>({});
  const [appearedAt, setAppearedAt] = useState<ReadonlyMap<string, number>>(new Map());
  const handled = useRef(new Set<string>());
  // For the names of applications no longer listed (an uninstall's outcome): the last catalogue
  // and the names the core gave while they were installed.
  const known = useRef({ catalog: catalogData, names: new Map<string, string>() });
  useEffect(() => {
    known.current.catalog = catalogData;
  }, [catalogData]);
  const now = useNow(1000);

  // Rows that appear while the page is open are new for 10 s.
  useEffect(() => {
    const view = jobViewOf(s.platform);
    const first = view.store.getState();
    let seen: Set<string> | null = first.loaded ? new Set(first.installed.map((a) => a.id)) : null;
    return view.store.subscribe((st) => {
      if (!st.loaded) return;
      if (!seen) {
        seen = new Set(st.installed.map((a) => a.id));
        return;
      }
      const fresh = st.installed.filter((a) => !seen!.has(a.id));
      if (fresh.length === 0) return;
      const at = Date.now();
      for (const a of fresh) seen.add(a.id);
      setAppearedAt((m) => new Map([...m, ...fresh.map((a) => [a.id, at] as const)]));
    });
  }, [s]);

  // Outcomes of repairs and uninstalls.
  useEffect(() => {
    const view = jobViewOf(s.platform);
    const started = new Set(Object.values(view.store.getState().jobs).filter(isActiveJob).map((j) => j.jobId));
    const nameOf = (id: string) => appIdentity(id, known.current.catalog, known.current.names.get(id)).name;
    for (const a of view.store.getState().installed) known.current.names.set(a.id, a.name);
    return view.store.subscribe((st) => {
      for (const a of st.installed) known.current.names.set(a.id, a.name);
      for (const job of Object.values(st.jobs)) {
        if (isActiveJob(job)) {
          started.add(job.jobId);
          continue;
        }
        if (!started.has(job.jobId) || handled.current.has(job.jobId)) continue;
        handled.current.add(job.jobId);
        const name = nameOf(job.targetId);
        if (job.kind === 'uninstall' && job.state === 'installed') {
          s.notify.toasts.show({
            kind: 'success',
            title: t('inst.uninstall.done', { app: name }),
            actions: [{ label: t('inst.uninstall.reinstall'), name: 'reinstall', run: () => s.navigate(routeFor('/app/', job.targetId)) }],
          });
          reportInstall(s, { appId: job.targetId, kind: 'uninstall', ok: true });
        } else if (job.kind === 'uninstall' && job.state === 'failed') {
          setNotes((n) => ({ ...n, [job.targetId]: { text: t('inst.err.021'), retry: () => void s.platform.retryJob(job.jobId).catch(() => {}) } }));
        } else if (job.kind === 'repair' && job.state === 'installed') {
          s.notify.toasts.show({ kind: 'success', title: t('inst.repair.done', { app: name }) });
        } else if (job.kind === 'repair' && job.state === 'failed') {
          setNotes((n) => ({ ...n, [job.targetId]: { text: t(updErrorKey(job.errorCode, 'upd.err.030')) } }));
        }
      }
    });
  }, [s]);

  const rows = installedRows(installed, filter);
  // Where new installs really go, as the core decides it (the per-user folder unless a usable
  // folder is set); the setting only when the core cannot say.
  const setFolder = typeof settings.data?.['storage.install_dir'] === 'string' ? (settings.data['storage.install_dir'] as string) : '';
  const folder = installRoot.data?.path ?? (installRoot.isError ? setFolder : '…');
  const pluginInfo = new Map((Array.isArray(catalog.data?.data.plugins) ? (catalog.data!.data.plugins as { id?: string; verified?: boolean }[]) : []).map((p) => [p.id, p.verified !== false]));
  const isNew = (a: InstalledApp) => {
    const at = appearedAt.get(a.id);
    return at !== undefined && now - at < NEW_TAG_MS;
  };

  return (
    <section className="page installed" data-page="INST">
      <h1>{t('screens.INST')}</h1>
      <p className="muted" data-testid="inst-usage">{t('inst.usage', { size: installedTotalText(listed), folder })}</p>
      <div className="tabs" role="group" aria-label={t('inst.filter.label')}>
        {(['all', 'apps', 'plugins'] as const).map((f) => (
          <button key={f} type="button" aria-pressed={filter === f} className={filter === f ? 'active' : undefined} onClick={() => setParams(f === 'all' ? {} : { filter: f })}>
            {t(`inst.filter.${f}`)}
          </button>
        ))}
      </div>
      {!loaded && <p className="page-loading">{t('common.loading')}</p>}
      {loaded && rows.length === 0 && (
        <div className="state-card state-empty" data-state="empty">
          <h2>{t('inst.empty.title')}</h2>
          <Link to="/store?tab=apps">{t('inst.empty.store')}</Link>
        </div>
      )}
      <ul className="row-list">
        {rows.map((r) => (
          <Row
            key={r.app.id}
            row={r}
            who={appIdentity(r.app.id, catalogData, r.app.name)}
            job={jobs[r.app.id]}
            isNew={isNew(r.app)}
            note={notes[r.app.id]}
            setNote={(n) => setNotes((all) => ({ ...all, [r.app.id]: n }))}
            settings={settings.data}
            verified={pluginInfo.get(r.app.id) ?? true}
          />
        ))}
      </ul>
    </section>
  );
}

