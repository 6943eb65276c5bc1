// Toasts that follow install and update jobs: progress per job, one summary from three active
// jobs on, and the outcome when a job ends.

import { formatSize, t } from '../i18n/format';
import type { JobSnapshot, JobState } from '../platform';
import { routeWith } from '../shell/routes';
import type { ToastCenter } from './toasts';

export const ACTIVE_JOB_STATES: ReadonlySet<JobState> = new Set([
  'queued',
  'downloading',
  'paused',
  'verifying',
  'waitingClose',
  'installing',
  'finalizing',
]);
export const SUMMARY_FROM = 3;
const SUMMARY_KEY = 'jobs:summary';

export interface JobToastDeps {
  toasts: ToastCenter;
  navigate(route: string): void;
  cancel(jobId: string): void;
  /** Asks the running application to close (a job waits for that). */
  closeApp(targetId: string): void;
  retry(jobId: string): void;
  open(targetId: string): void;
  /** Display name of a target. */
  nameOf(targetId: string): string;
  /** Targets whose jobs their own page follows (no outcome toast). */
  selfManaged(targetId: string): boolean;
  /** Update jobs whose success the open updates page tells itself. */
  pageTellsSuccess?(jobId: string): boolean;
}

const STATE_TEXT: Partial<Record<JobState, string>> = {
  queued: 'pop.t03.queued',
  paused: 'pop.t03.paused',
  verifying: 'pop.t03.verifying',
  installing: 'pop.t03.installing',
  finalizing: 'pop.t03.installing',
};

/** The percentage done, when the job's size is known. */
function percentOf(job: JobSnapshot): number | undefined {
  if (!(job.bytesTotal > 0)) return undefined;
  return Math.min(100, Math.floor((Math.max(0, job.bytesDone) / job.bytesTotal) * 100));
}

/**
 * The body of a job's progress toast: what the job does now, with only what is known of its
 * download ("12 MB / 48 MB · còn 9 giây · 25%", "340 KB / 1 MB · 33%", "Đã tải 5 MB").
 */
export function progressBody(job: JobSnapshot, app: string = job.targetId): string {
  if (job.state === 'waitingClose') return t('pop.t03.waitClose', { app });
  const stateText = STATE_TEXT[job.state];
  if (stateText) return t(stateText);
  const percent = percentOf(job);
  const done = formatSize(Math.max(0, job.bytesDone));
  if (percent === undefined) return job.bytesDone > 0 ? t('pop.t03.loaded', { done }) : t('pop.t03.starting');
  const total = formatSize(job.bytesTotal);
  const left = Math.max(0, job.bytesTotal - job.bytesDone);
  if (job.speedBps && job.speedBps > 0) {
    return t('pop.t03.body', { done, total, seconds: Math.ceil(left / job.speedBps), percent });
  }
  return t('pop.t03.sized', { done, total, percent });
}

export function createJobToasts(deps: JobToastDeps) {
  const jobs = new Map<string, JobSnapshot>();
  const toastOf = new Map<string, string>(); // jobId -> toast id
  let summaryId: string | null = null;

  const active = () => [...jobs.values()].filter((j) => ACTIVE_JOB_STATES.has(j.state));

  function closeJobToast(jobId: string) {
    const id = toastOf.get(jobId);
    if (id) deps.toasts.close(id);
    toastOf.delete(jobId);
  }

  function progressInput(job: JobSnapshot) {
    const app = deps.nameOf(job.targetId);
    // Waiting for the application to close: nothing downloads any more.
    const waiting = job.state === 'waitingClose';
    const cancel = { label: t(waiting ? 'common.cancel' : 'pop.t03.cancel'), name: 'cancel', run: () => deps.cancel(job.jobId), closes: false };
    const closeApp = { label: t('pop.t03.closeApp', { app }), name: 'close-app', run: () => deps.closeApp(job.targetId), closes: false };
    return {
      kind: 'progress' as const,
      code: 'T-03',
      title: t(waiting ? 'pop.t03.waitTitle' : 'pop.t03.title', { app }),
      body: progressBody(job, app),
      progress: waiting ? undefined : percentOf(job),
      actions: waiting ? [closeApp, cancel] : [cancel],
    };
  }

  function render() {
    const list = active();
    if (list.length >= SUMMARY_FROM) {
      for (const jobId of [...toastOf.keys()]) closeJobToast(jobId);
      const input = {
        kind: 'progress' as const,
        code: 'T-04',
        title: t('pop.t04.title', { n: list.length }),
        dedupeKey: SUMMARY_KEY,
        actions: [{ label: t('pop.t04.view'), name: 'view', run: () => deps.navigate('/updates') }],
      };
      if (summaryId && deps.toasts.update(summaryId, input)) return;
      const shown = deps.toasts.show(input);
      summaryId = shown.shown ? shown.id : null;
      return;
    }
    if (summaryId) {
      deps.toasts.close(summaryId);
      summaryId = null;
    }
    for (const job of list) {
      const input = progressInput(job);
      const id = toastOf.get(job.jobId);
      if (id && deps.toasts.update(id, input)) continue;
      const shown = deps.toasts.show(input);
      if (shown.shown) toastOf.set(job.jobId, shown.id);
    }
  }

  function onJob(job: JobSnapshot) {
    if (job.kind !== 'install' && job.kind !== 'update') return;
    jobs.set(job.jobId, job);
    if (ACTIVE_JOB_STATES.has(job.state)) {
      render();
      return;
    }
    jobs.delete(job.jobId);
    closeJobToast(job.jobId);
    if (!deps.selfManaged(job.targetId)) {
      const app = deps.nameOf(job.targetId);
      const update = job.kind === 'update';
      if (job.state === 'installed' && !(update && deps.pageTellsSuccess?.(job.jobId))) {
        // An update says what it updated to, never that the application "is installed".
        deps.toasts.show({
          kind: 'success',
          code: 'T-05',
          title: update ? t('upd.done.toast', { app, version: job.version ?? '' }) : t('pop.t05.title', { app }),
          dedupeKey: 'job:' + job.jobId,
          actions: [{ label: t('pop.t05.open'), name: 'open', run: () => deps.open(job.targetId) }],
        });
      } else if (job.state === 'failed') {
        const code = job.errorCode ?? 'E-UPD-000';
        deps.toasts.show({
          kind: 'error',
          code: 'T-06',
          title: t('pop.t06.title', { app }),
          body: t('pop.t06.body', { code }),
          dedupeKey: 'job:' + job.jobId,
          actions: [
            { label: t('pop.t06.retry'), name: 'retry', run: () => deps.retry(job.jobId) },
            { label: t('pop.t06.details'), name: 'details', run: () => deps.navigate(routeWith('/updates', { error: code })) },
          ],
        });
      }
    }
    render();
  }

  return {
    onJob,
    activeCount: () => active().length,
    /** Whether an install or update of the target runs now. */
    isActive: (targetId: string) => active().some((j) => j.targetId === targetId),
  };
}
