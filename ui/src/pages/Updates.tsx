// "/updates": available updates with their release choice, one, all and automatic updates,
// the close and metered dialogs, failures and their pause, recent updates and the launcher card.

import { useQuery } from '@tanstack/react-query';
import { useCallback, useEffect, useRef, useState } from 'react';
import { Link } from 'react-router-dom';
import { readStored, useCatalog, useNow, writeStored } from '../apps/data';
import { jobViewOf } from '../apps/jobView';
import { appIdentity, displayName } from '../apps/names';
import { AppMark, JobBar, useJobView } from '../apps/parts';
import {
  CONTROLLABLE_STATES,
  freeDownloadSlots,
  isActiveJob,
  lastCheckedText,
  mayAutoUpdate,
  recentDay,
  recentUpdates,
  recordFailure,
  rowProgressText,
  shortfallGB,
  updateShortfall,
  updateSpaceNeed,
  type FailureRecord,
  type HistoryEntry,
} from '../apps/rules';
import { dropRow, keptCheck, runUpdateCheck } from '../apps/updateCheck';
import { addHistory, checkErrorKey, FAILURES_KEY, HISTORY_KEY, shouldCheck, type UpdateRow } from '../apps/updates';
import { formatDate, formatSize, t } from '../i18n/format';
import type { JobSnapshot, Settings } from '../platform';
import { useServices, useSlice } from '../shell/context';
import { routeWith } from '../shell/routes';
import type { Services } from '../shell/services';
import { reportInstall } from './Installed';

export const CLOSE_WAIT_MS = 60_000;
export const CLOSE_POLL_MS = 1_000;

const settingText = (st: Settings | undefined, key: string, fallback: string) => (typeof st?.[key] === 'string' ? (st[key] as string) : fallback);
const settingBool = (st: Settings | undefined, key: string, fallback: boolean) => (typeof st?.[key] === 'boolean' ? (st[key] as boolean) : fallback);

/** Asks the running application to close and waits until it no longer runs, at most 60 s. */
async function closeAndWait(s: Services, appId: string): Promise<boolean> {
  await s.platform.requestCloseApp(appId).catch(() => {});
  const end = Date.now() + CLOSE_WAIT_MS;
  while (Date.now() < end) {
    const apps = await s.platform.listInstalledApps().catch(() => null);
    if (apps && !apps.some((a) => a.id === appId && a.running)) return true;
    await new Promise((r) => setTimeout(r, CLOSE_POLL_MS));
  }
  return false;
}

function diskDialog(s: Services, drive: string, need: string | null) {
  s.notify.dialogs.open({
    code: 'D-00',
    title: t('upd.disk.title'),
    body: need === null ? t('upd.disk.body', { drive }) : t('upd.err.010', { drive, need }),
    priority: 'decision',
    userInitiated: true,
    buttons: [
      {
        label: t('upd.disk.clean'),
        name: 'clean',
        run: () =>
          void s.platform
            .cleanCache()
            .then((r) => s.notify.toasts.show({ kind: 'success', title: t('upd.disk.cleaned', { size: formatSize(r.freedBytes) }) }))
            .catch(() => s.notify.toasts.show({ kind: 'error', code: 'E-POP-001', title: t('pop.err.generic') })),
      },
      { label: t('upd.disk.change'), name: 'change', run: () => s.navigate(routeWith('/settings', { section: 'storage' })) },
      { label: t('common.close'), name: 'close', primary: true },
    ],
  });
}

function LauncherCard() {
  const s = useServices();
  const status = useSlice(s.app, (a) => a.launcherUpdate);
  const device = useQuery({ queryKey: ['device'], queryFn: () => s.platform.getDeviceInfo(), retry: false });
  const [error, setError] = useState<string | null>(null);
  const offer = status && (status.state === 'available' || status.state === 'ready') && status.version ? status.version : null;
  return (
    <section className="launcher-card" data-testid="launcher-card">
      <h2>orvane</h2>
      <p>v{device.data?.launcherVersion ?? '…'}</p>
      {offer ? (
        <>
          <p>{t('upd.launcher.available', { version: offer })}</p>
          <button type="button" className="primary" onClick={() => void s.platform.applyLauncherUpdate().catch((e: unknown) => setError(String((e as Error)?.message ?? e)))}>
            {t('upd.launcher.apply')}
          </button>
        </>
      ) : (
        <>
          <p>{t('upd.launcher.latest')}</p>
          <button type="button" onClick={() => void s.platform.checkLauncherUpdate().then((u) => s.app.setState({ launcherUpdate: u })).catch((e: unknown) => setError(String((e as Error)?.message ?? e)))}>
            {t('upd.launcher.check')}
          </button>
        </>
      )}
      {error && <p className="error">{t('upd.launcher.failed', { error })}</p>}
    </section>
  );
}

function UpdateRowView({ row, job, since, now, onUpdate, onCancel }: { row: UpdateRow; job?: JobSnapshot; since?: number; now: number; onUpdate: () => void; onCancel: (job: JobSnapshot) => void }) {
  const s = useServices();
  const online = useSlice(s.app, (a) => a.online);
  const active = isActiveJob(job);
  const u = row.update;
  const who = appIdentity(u.targetId, useCatalog(s).data?.data, row.name);
  const name = who.name;
  return (
    <li className="upd-row" data-app={u.targetId}>
      <AppMark name={name} color={who.color} icon={who.icon} />
      <div className="row-text">
        <strong>{name}</strong>
        <small className="muted">
          {t('upd.row.versions', { from: u.installedVersion || '–', to: u.latestVersion })} · {formatSize(u.sizeBytes)}
        </small>
        {u.securityFix && <span className="tag">{t('upd.row.security')}</span>}
        {job && (active || job.state === 'failed') && (
          <p className="row-note" role="status">
            {rowProgressText(job, since, now)}
            {job.state === 'failed' && (
              <>
                {' '}
                <Link to={routeWith('/report', { app: u.targetId })}>{t('upd.row.report')}</Link>
              </>
            )}
          </p>
        )}
        {job && job.state === 'downloading' && <JobBar job={job} />}
      </div>
      <div className="row-actions">
        {!active && (
          <button type="button" className="primary" disabled={!online} title={online ? undefined : t('store.needNet')} onClick={onUpdate}>
            {job?.state === 'failed' ? t('common.retry') : t('upd.row.update')}
          </button>
        )}
        {job && job.state === 'paused' && (
          <button type="button" onClick={() => void s.platform.resumeJob(job.jobId).catch(() => {})}>
            {t('upd.row.resume')}
          </button>
        )}
        {job && (job.state === 'downloading' || job.state === 'queued') && (
          <button type="button" onClick={() => void s.platform.pauseJob(job.jobId).catch(() => {})}>
            {t('upd.row.pause')}
          </button>
        )}
        {job && CONTROLLABLE_STATES.has(job.state) && (
          <button type="button" onClick={() => onCancel(job)}>
            {t('common.cancel')}
          </button>
        )}
      </div>
    </li>
  );
}

export default function Updates() {
  const s = useServices();
  const online = useSlice(s.app, (a) => a.online);
  const jobs = useJobView((v) => v.jobs);
  const since = useJobView((v) => v.downloadingSince);
  const installedApps = useJobView((v) => v.installed);
  const catalog = useCatalog(s);
  const now = useNow(1000);
  // The kept check the badge counts: the page shows it as it is and keeps it current.
  const kept = useSlice(s.app, (a) => a.updateCheck);
  const rows = kept?.rows ?? null;
  const checkedAt = kept?.checkedAt ?? null;
  const [history, setHistory] = useState<HistoryEntry[]>([]);
  const [failures, setFailures] = useState<Record<string, FailureRecord>>({});
  const [banner, setBanner] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [metered, setMetered] = useState(false);
  const [bulkClose, setBulkClose] = useState(0);
  const settings = useQuery({ queryKey: ['settings'], queryFn: () => s.platform.settingsGet(), retry: false });
  // The name every dialog and toast of the page gives an application.
  const nameOf = (id: string) => appIdentity(id, catalog.data?.data, rows?.find((r) => r.update.targetId === id)?.name ?? installedApps.find((a) => a.id === id)?.name).name;
  const st = useRef({ loaded: false, auto: new Set<string>(), bulk: { queue: [] as UpdateRow[], started: new Set<string>(), failed: 0, active: false }, asked: new Set<string>(), dismissed: new Set<string>(), handled: new Set<string>(), mine: new Set<string>(), rowOf: new Map<string, UpdateRow>() });

  const check = useCallback(
    async (byUser: boolean) => {
      setChecking(true);
      setBanner(null);
      try {
        const built = await runUpdateCheck(s);
        if (byUser && built.length === 0) s.notify.toasts.show({ kind: 'success', title: t('upd.allUpToDate'), userInitiated: true });
      } catch (err) {
        setBanner(checkErrorKey(err));
      } finally {
        setChecking(false);
      }
    },
    [s],
  );

  // Opening: the stored values and the kept check, then a check when the kept one is old.
  useEffect(() => {
    let live = true;
    void (async () => {
      const [hist, fails, last] = await Promise.all([
        readStored<HistoryEntry[]>(s, HISTORY_KEY, []),
        readStored<Record<string, FailureRecord>>(s, FAILURES_KEY, {}),
        keptCheck(s),
      ]);
      if (!live) return;
      setHistory(Array.isArray(hist) ? hist : []);
      setFailures(fails && typeof fails === 'object' ? fails : {});
      st.current.loaded = true;
      if (shouldCheck(s.app.getState().online, last.checkedAt, last.checkedAt === null ? null : last.rows.length, Date.now())) void check(false);
    })();
    void s.platform.getNetworkState().then((n) => live && setMetered(n.metered)).catch(() => {});
    const off = s.platform.on('network-changed', (n) => {
      setMetered(n.metered);
      if (n.online) void check(false);
    });
    return () => {
      live = false;
      off();
    };
  }, [s, check]);

  // The update jobs this page follows tell their success here, not in a second toast; those
  // still running when the page closes are told by the background work again.
  useEffect(() => {
    const c = st.current;
    return () => {
      for (const id of c.mine) s.updatesPageJobs.delete(id);
    };
  }, [s]);

  const start = useCallback(
    async (row: UpdateRow, automatic: boolean): Promise<JobSnapshot | null> => {
      const set = await s.platform.settingsGet().catch(() => ({}) as Settings);
      const channel = settingText(set, 'update.channel', 'stable');
      const installDir = settingText(set, 'storage.install_dir', '');
      try {
        const [dl, inst] = await Promise.all([s.platform.getDiskFree(), s.platform.getDiskFree(installDir || undefined)]);
        const need = updateSpaceNeed(row.update.sizeBytes, row.release.installer?.installedSize);
        const short = updateShortfall(need, dl.freeBytes, inst.freeBytes);
        if (short > 0) {
          if (!automatic) diskDialog(s, need.download - dl.freeBytes >= need.install - inst.freeBytes ? dl.path : inst.path, shortfallGB(short));
          return null;
        }
        const job = await s.platform.startJob(row.update.targetId, 'update', { version: row.update.latestVersion, channel, installDir: installDir || null, automatic });
        st.current.mine.add(job.jobId);
        s.updatesPageJobs.add(job.jobId);
        if (automatic) st.current.auto.add(job.jobId);
        jobViewOf(s.platform).take(job);
        if (job.state === 'failed' && job.errorCode === 'E-UPD-010' && !automatic) diskDialog(s, installDir || inst.path, null);
        return job;
      } catch {
        if (!automatic) s.notify.toasts.show({ kind: 'error', code: 'E-POP-001', title: t('upd.err.020'), userInitiated: true });
        return null;
      }
    },
    [s],
  );

  const cancel = (job: JobSnapshot) => {
    s.notify.dialogs.open({
      code: 'D-00',
      title: t('upd.cancelConfirm.title'),
      body: t('upd.cancelConfirm.body'),
      priority: 'decision',
      userInitiated: true,
      buttons: [
        { label: t('common.later'), name: 'keep' },
        { label: t('upd.cancelConfirm.ok'), name: 'cancel', primary: true, run: () => void s.platform.cancelJob(job.jobId).catch(() => {}) },
      ],
    });
  };

  const updateAll = async () => {
    const list = (rows ?? []).filter((r) => !isActiveJob(jobs[r.update.targetId]));
    if (list.length === 0) return;
    const set = await s.platform.settingsGet().catch(() => ({}) as Settings);
    const installDir = settingText(set, 'storage.install_dir', '');
    const inst = await s.platform.getDiskFree(installDir || undefined).catch(() => null);
    const total = list.reduce((n, r) => n + updateSpaceNeed(r.update.sizeBytes, r.release.installer?.installedSize).download, 0);
    if (inst && total > inst.freeBytes) {
      diskDialog(s, inst.path, shortfallGB(total - inst.freeBytes));
      return;
    }
    setBulkClose(list.filter((r) => r.update.requiresClose && r.running).length);
    st.current.bulk = { queue: list, started: new Set(), failed: 0, active: true };
    pump();
  };

  // Starts queued rows of "update all" as download places free up.
  const pump = () => {
    const bulk = st.current.bulk;
    let slots = freeDownloadSlots(Object.values(jobViewOf(s.platform).store.getState().jobs));
    while (bulk.queue.length > 0 && slots > 0) {
      const row = bulk.queue.shift()!;
      slots--;
      void start(row, false).then((job) => {
        if (job) bulk.started.add(job.jobId);
        else bulk.failed++;
      });
    }
  };

  // Job outcomes, the update-all queue, the close and metered dialogs, automatic updates.
  useEffect(() => {
    const c = st.current;
    // A row as last shown: a check may drop it before its job's outcome is handled here.
    for (const r of rows ?? []) c.rowOf.set(r.update.targetId, r);
    const all = Object.values(jobs);
    for (const job of all) {
      if (job.kind !== 'update') continue;
      if (job.state === 'waitingClose' && c.mine.has(job.jobId) && !c.auto.has(job.jobId) && !c.bulk.started.has(job.jobId) && !c.asked.has(job.jobId) && !c.dismissed.has(job.jobId)) {
        c.asked.add(job.jobId);
        const name = nameOf(job.targetId);
        const ask = (body: string, first: boolean) =>
          s.notify.dialogs.open({
            code: 'D-02',
            title: t('upd.closeDialog.title', { app: name }),
            body,
            priority: 'decision',
            userInitiated: true,
            buttons: first
              ? [
                  { label: t('common.later'), name: 'dismiss', run: () => c.dismissed.add(job.jobId) },
                  { label: t('upd.closeDialog.close'), name: 'close', primary: true, run: () => void closeAndWait(s, job.targetId).then((ok) => !ok && ask(t('upd.closeDialog.stuck'), false)) },
                ]
              : [
                  { label: t('upd.closeDialog.later'), name: 'later', run: () => void s.platform.cancelJob(job.jobId).catch(() => {}) },
                  { label: t('upd.closeDialog.wait'), name: 'wait', run: () => void closeAndWait(s, job.targetId).then((ok) => !ok && ask(t('upd.closeDialog.stuck'), false)) },
                  { label: t('upd.closeDialog.force'), name: 'force', primary: true, run: () => void s.platform.forceCloseApp(job.targetId).catch(() => {}) },
                ],
          });
        ask(t('upd.closeDialog.body'), true);
      }
      if (job.state === 'paused' && job.pauseCause === 'metered' && !c.asked.has(job.jobId + ':metered')) {
        c.asked.add(job.jobId + ':metered');
        s.notify.dialogs.open({
          code: 'D-00',
          title: t('upd.metered.ask'),
          priority: 'decision',
          buttons: [
            { label: t('upd.metered.wait'), name: 'wait' },
            { label: t('upd.metered.continue'), name: 'continue', primary: true, run: () => void s.platform.resumeJob(job.jobId).catch(() => {}) },
          ],
        });
      }
      if (isActiveJob(job)) {
        c.mine.add(job.jobId);
        s.updatesPageJobs.add(job.jobId);
        continue;
      }
      if (!c.mine.has(job.jobId) || c.handled.has(job.jobId)) continue;
      c.handled.add(job.jobId);
      s.updatesPageJobs.delete(job.jobId);
      const row = c.rowOf.get(job.targetId);
      const from = row?.update.installedVersion ?? '';
      const to = job.version ?? row?.update.latestVersion ?? '';
      if (job.state === 'installed') {
        setHistory((h) => {
          const next = addHistory(h, { id: job.targetId, kind: row?.kind ?? 'app', from, to, at: Date.now() });
          void writeStored(s, HISTORY_KEY, next);
          return next;
        });
        dropRow(s, job.targetId);
        setFailures((f) => {
          const next = { ...f };
          delete next[job.targetId];
          void writeStored(s, FAILURES_KEY, next);
          return next;
        });
        if (!c.bulk.started.has(job.jobId)) s.notify.toasts.show({ kind: 'success', title: t('upd.done.toast', { app: nameOf(job.targetId), version: to }) });
        reportInstall(s, { appId: job.targetId, kind: 'update', from, to, ok: true });
      } else if (job.state === 'failed') {
        setFailures((f) => {
          const next = { ...f, [job.targetId]: recordFailure(f[job.targetId], to, Date.now()) };
          void writeStored(s, FAILURES_KEY, next);
          return next;
        });
        if (c.bulk.started.has(job.jobId)) c.bulk.failed++;
        reportInstall(s, { appId: job.targetId, kind: 'update', from, to, ok: false, errorCode: job.errorCode ?? '' });
      }
    }
    // Update all: more rows as places free; the closing toast once every started row ended.
    if (c.bulk.active) {
      pump();
      const ended = [...c.bulk.started].every((id) => all.some((j) => j.jobId === id && !isActiveJob(j)));
      if (c.bulk.queue.length === 0 && ended) {
        c.bulk.active = false;
        setBulkClose(0);
        s.notify.toasts.show(c.bulk.failed > 0 ? { kind: 'warning', title: t('upd.doneAll.partial', { n: c.bulk.failed }) } : { kind: 'success', title: t('upd.doneAll.toast') });
      }
    }
    // Automatic updates while the page is open.
    if (c.loaded && rows && settings.data) {
      const ctx = {
        online,
        metered,
        mode: settingText(settings.data, 'update.mode', 'ask'),
        autoOfficePlugins: settingBool(settings.data, 'update.auto_office_plugins', true),
        now: Date.now(),
      };
      let slots = freeDownloadSlots(all);
      for (const row of rows) {
        const key = row.update.targetId + '@' + row.update.latestVersion;
        if (slots <= 0 || c.auto.has(key)) continue;
        if (!mayAutoUpdate({ targetId: row.update.targetId, version: row.update.latestVersion, kind: row.kind, running: row.running }, jobs[row.update.targetId], failures[row.update.targetId], ctx)) continue;
        c.auto.add(key);
        slots--;
        void start(row, true);
      }
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps -- runs on every change of the jobs and inputs
  }, [jobs, rows, settings.data, online, metered, failures]);

  const recent = recentUpdates(history, now);
  const activeCount = (rows ?? []).filter((r) => isActiveJob(jobs[r.update.targetId])).length;
  return (
    <section className="page updates" data-page="UPD">
      <h1>{t('screens.UPD')}</h1>
      <div className="page-head">
        <p className="muted">{checkedAt ? lastCheckedText(checkedAt, now) : t('upd.neverChecked')}</p>
        <button type="button" disabled={checking || !online} onClick={() => void check(true)}>
          {checking ? t('upd.checking') : t('upd.checkNow')}
        </button>
        {(rows?.length ?? 0) > 1 && (
          <button type="button" className="primary" disabled={!online || activeCount === rows!.length} onClick={() => void updateAll()}>
            {t('upd.updateAll')}
          </button>
        )}
      </div>
      {!online && <p className="notice">{t('upd.offline')}</p>}
      {banner && (
        <div className="banner banner-error" role="alert">
          <p>{t(banner)}</p>
          <button type="button" onClick={() => void check(true)}>
            {t('common.retry')}
          </button>
        </div>
      )}
      {bulkClose > 0 && <p className="notice">{t('upd.bulkClose', { n: bulkClose })}</p>}
      {rows === null && <p className="page-loading">{t('common.loading')}</p>}
      {rows && rows.length === 0 && !banner && (
        <div className="state-card state-empty" data-state="empty">
          <h2>{t('upd.allUpToDate')}</h2>
        </div>
      )}
      <ul className="row-list">
        {(rows ?? []).map((r) => {
          const job = jobs[r.update.targetId];
          return <UpdateRowView key={r.update.targetId} row={r} job={job} since={job ? since[job.jobId] : undefined} now={now} onUpdate={() => void start(r, false)} onCancel={cancel} />;
        })}
      </ul>
      {recent.length > 0 && (
        <section className="recent">
          <h2>{t('upd.recent.title')}</h2>
          <ul>
            {recent.map((h) => {
              const day = recentDay(h.at, now);
              return (
                <li key={h.id + h.at}>
                  {displayName(installedApps.find((a) => a.id === h.id) ?? { id: h.id, name: '' }, catalog.data?.data)} {h.from} → {h.to} · {day === 'date' ? formatDate(h.at) : t(`upd.recent.${day}`)}
                </li>
              );
            })}
          </ul>
        </section>
      )}
      <LauncherCard />
    </section>
  );
}
