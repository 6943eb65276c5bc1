// "/office": the six office applications, opened offline (installed) or on the web, each
// downloaded for offline use or all of them at once, and the offline preference.

import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { appsKeys, openWebAddress, showStoreError, storeInstall, useCatalog, type StoreOutcome } from '../apps/data';
import { jobViewOf } from '../apps/jobView';
import { AppMark, JobBar, useJobView } from '../apps/parts';
import { isOfficeId, officeId, officeOpenMode, OFFICE_SUFFIXES, officeWebUrl, readOfficeBlock, type OfficeSuffix } from '../apps/office';
import { CONTROLLABLE_STATES, isActiveJob, shortfallText, storeErrorOf, storeShortfall } from '../apps/rules';
import { formatNumber, MIB, t } from '../i18n/format';
import type { JobSnapshot } from '../platform';
import { useServices, useSlice } from '../shell/context';
import type { Services } from '../shell/services';

export const PREFER_OFFLINE = 'office.preferOffline';
export const OFFICE_PARALLEL = 2;

type StoreFailure = Exclude<StoreOutcome, { ok: true }>;

interface OfficeRelease {
  id: string;
  suffix: string;
  version: string;
  size?: number;
}

/**
 * Installs one office application the way this page follows it itself: the job toasts give no
 * outcome of their own for it while it runs (the page shows it), and the result is the job's end.
 */
async function installOffice(s: Services, r: OfficeRelease): Promise<'installed' | 'cancelled' | StoreFailure> {
  s.selfManagedTargets.add(r.id);
  try {
    const outcome = await storeInstall(s, r.id, 'install', r.version);
    if (!outcome.ok) return outcome;
    const end = await jobEnd(s, outcome.job.jobId);
    if (end.state === 'installed' || end.state === 'cancelled') return end.state;
    return { ok: false, kind: storeErrorOf(end.errorCode), code: end.errorCode };
  } finally {
    s.selfManagedTargets.delete(r.id);
  }
}

/** The job once it has ended (installed, failed or cancelled). */
function jobEnd(s: Services, jobId: string): Promise<JobSnapshot> {
  const view = jobViewOf(s.platform);
  return new Promise((resolve) => {
    const check = () => {
      const j = Object.values(view.store.getState().jobs).find((x) => x.jobId === jobId);
      if (j && !isActiveJob(j)) {
        off();
        resolve(j);
      }
    };
    const off = view.store.subscribe(check);
    check();
  });
}

/** Installs the given office applications two at a time; resolves with the number of failures. */
async function downloadAll(s: Services, list: OfficeRelease[], onProgress: (done: number) => void, cancelled: () => boolean): Promise<number> {
  let failures = 0;
  let done = 0;
  const queue = [...list];
  const worker = async () => {
    while (queue.length > 0 && !cancelled()) {
      if ((await installOffice(s, queue.shift()!)) !== 'installed') failures++;
      done++;
      onProgress(done);
    }
  };
  await Promise.all(Array.from({ length: OFFICE_PARALLEL }, worker));
  return failures + queue.length;
}

export default function Office() {
  const s = useServices();
  const qc = useQueryClient();
  const online = useSlice(s.app, (a) => a.online);
  const catalog = useCatalog(s);
  const releases = useQuery({
    queryKey: appsKeys.office(),
    retry: false,
    queryFn: async () => {
      const r = await s.api.get<{ apps?: unknown }>('/api/office/releases.json');
      return (Array.isArray(r?.apps) ? r.apps : []).filter((a): a is OfficeRelease => a && typeof a.id === 'string' && isOfficeId(a.id) && typeof a.version === 'string');
    },
  });
  const settings = useQuery({ queryKey: ['settings'], queryFn: () => s.platform.settingsGet(), retry: false });
  const installed = useJobView((v) => v.installed);
  const jobs = useJobView((v) => v.jobs);
  const [all, setAll] = useState<{ total: number; done: number } | null>(null);
  const cancelAll = useRef(false);
  useEffect(() => () => void (cancelAll.current = true), []);

  const preferOffline = settings.data?.[PREFER_OFFLINE] !== false;
  const block = readOfficeBlock(catalog.data?.data.office);
  const releaseOf = (id: string) => releases.data?.find((r) => r.id === id);
  const has = (id: string) => installed.some((a) => a.id === id);

  const openApp = async (suffix: OfficeSuffix) => {
    const id = officeId(suffix);
    const mode = officeOpenMode(has(id), preferOffline, online);
    if (mode === 'offline') await s.open(id, [], block.names[suffix]);
    else if (mode === 'online' && block.online) {
      const url = officeWebUrl(block.online, suffix);
      await openWebAddress(s, id, url, { allowedHosts: [new URL(url).hostname], count: false, failedText: t('office.err.browser') });
    }
  };

  // One application for offline use, after the download dialog with its size.
  const download = (suffix: OfficeSuffix) => {
    const id = officeId(suffix);
    const name = block.names[suffix];
    const size = releaseOf(id)?.size;
    s.notify.dialogs.open({
      code: 'D-03',
      title: t('pop.d03.title', { app: name }),
      body: typeof size === 'number' ? t('pop.d03.body', { size: formatNumber(Math.max(1, Math.round(size / MIB))) }) : undefined,
      priority: 'decision',
      userInitiated: true,
      buttons: [
        { label: t('common.cancel'), name: 'cancel' },
        {
          label: t('office.download'),
          name: 'download',
          primary: true,
          run: () => {
            const r = releaseOf(id);
            if (!r) return;
            void installOffice(s, r).then((outcome) => {
              if (typeof outcome === 'object') showStoreError(s, outcome, name);
            });
          },
        },
      ],
    });
  };

  const missing = OFFICE_SUFFIXES.map(officeId).filter((id) => !has(id) && !isActiveJob(jobs[id]));
  const startAll = async () => {
    const list = missing.map((id) => releaseOf(id)).filter((r): r is OfficeRelease => !!r);
    const sizes = list.map((r) => r.size);
    if (sizes.every((x) => typeof x === 'number')) {
      const totalMB = Math.ceil((sizes as number[]).reduce((n, x) => n + x, 0) / MIB);
      const disk = await s.platform.getDiskFree().catch(() => null);
      const lack = disk ? storeShortfall(totalMB * MIB, disk.freeBytes) : 0;
      if (lack > 0) {
        s.notify.toasts.show({ kind: 'error', code: 'E-POP-001', title: t('store.err.disk'), body: t('store.err.diskNeed', { need: shortfallText(lack) }), userInitiated: true });
        return;
      }
    }
    cancelAll.current = false;
    setAll({ total: list.length, done: 0 });
    const failed = await downloadAll(s, list, (done) => setAll({ total: list.length, done }), () => cancelAll.current);
    setAll(null);
    await qc.invalidateQueries({ queryKey: appsKeys.office() });
    s.notify.toasts.show(failed > 0 ? { kind: 'warning', title: t('office.err.some', { n: failed }) } : { kind: 'success', title: t('office.toast.allDone') });
  };

  const cancelRunning = () => {
    cancelAll.current = true;
    for (const id of OFFICE_SUFFIXES.map(officeId)) {
      const j = jobs[id];
      if (j && CONTROLLABLE_STATES.has(j.state)) void s.platform.cancelJob(j.jobId).catch(() => {});
    }
  };

  return (
    <section className="page office" data-page="OFFICE">
      <h1>{t('screens.OFFICE')}</h1>
      <p className="muted">{t('office.intro', { product: block.product })}</p>
      <div className="row-actions">
        <label className="switch">
          <input
            type="checkbox"
            checked={preferOffline}
            onChange={(e) => void s.platform.settingsSet(PREFER_OFFLINE, e.target.checked).then(() => settings.refetch()).catch(() => s.notify.toasts.show({ kind: 'error', code: 'E-POP-001', title: t('pop.err.generic') }))}
          />
          {t('office.preferOffline')}
        </label>
        {all ? (
          <p className="notice" role="status">
            {t('office.all.progress', { done: all.done, total: all.total })}{' '}
            <button type="button" onClick={cancelRunning}>
              {t('office.all.cancel')}
            </button>
          </p>
        ) : (
          missing.length > 0 && (
            <button type="button" className="primary" disabled={!online || !releases.data} onClick={() => void startAll()}>
              {t('office.all.download')}
            </button>
          )
        )}
      </div>
      {releases.isError && <p className="notice">{t('office.err.releases')}</p>}
      <ul className="card-grid">
        {OFFICE_SUFFIXES.map((suffix) => {
          const id = officeId(suffix);
          const info = block.apps[suffix];
          const name = info.name;
          const job = jobs[id];
          const active = isActiveJob(job);
          const mode = officeOpenMode(has(id), preferOffline, online);
          const r = releaseOf(id);
          return (
            <li key={suffix} className="app-card" data-app={id} data-mode={mode}>
              <span className="card-open">
                <AppMark name={name} color={info.color} icon={info.icon} />
                <span className="card-text">
                  <strong>{name}</strong>
                  <small>{info.summary ?? t(`office.summary.${suffix}`)}</small>
                  <small className="muted">{has(id) ? t('office.installed') : r?.size ? t('office.size', { mb: formatNumber(Math.max(1, Math.round(r.size / MIB))) }) : t('office.webOnly')}</small>
                  {mode === 'blocked' && <small className="error">{t('office.blocked')}</small>}
                </span>
              </span>
              <div className="card-actions">
                <button type="button" disabled={mode === 'blocked'} onClick={() => void openApp(suffix)}>
                  {mode === 'offline' ? t('office.open.offline') : t('office.open.online')}
                </button>
                {active && job ? (
                  <>
                    <JobBar job={job} />
                    {CONTROLLABLE_STATES.has(job.state) && (
                      <button type="button" onClick={() => void s.platform.cancelJob(job.jobId).catch(() => {})}>
                        {t('common.cancel')}
                      </button>
                    )}
                  </>
                ) : (
                  !has(id) && (
                    <button type="button" disabled={!online || !r} onClick={() => download(suffix)}>
                      {t('office.download')}
                    </button>
                  )
                )}
              </div>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
