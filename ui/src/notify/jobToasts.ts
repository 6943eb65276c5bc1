// Toasts that follow install and update jobs: progress per job, one summary from three active
// jobs on, and the outcome when a job ends.

import { t } from '../i18n/format';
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
const MB = 1_048_576;

export interface JobToastDeps {
  toasts: ToastCenter;
  navigate(route: string): void;
  cancel(jobId: string): void;
  retry(jobId: string): void;
  open(targetId: string): void;
  /** Display name of a target. */
  nameOf(targetId: string): string;
  /** Targets whose jobs their own page follows (no outcome toast). */
  selfManaged(targetId: string): boolean;
}

/** "12 / 48 MB · còn 5 giây · 25%" for a job's progress toast. */
export function progressBody(job: JobSnapshot): string {
  const done = Math.round(job.bytesDone / MB);
  const total = Math.round(job.bytesTotal / MB);
  const left = Math.max(0, job.bytesTotal - job.bytesDone);
  const seconds = job.speedBps && job.speedBps > 0 ? Math.ceil(left / job.speedBps) : '?';
  const percent = job.bytesTotal > 0 ? Math.floor((job.bytesDone / job.bytesTotal) * 100) : 0;
  return t('pop.t03.body', { done, total, seconds, percent });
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
    return {
      kind: 'progress' as const,
      code: 'T-03',
      title: t('pop.t03.title', { app: deps.nameOf(job.targetId) }),
      body: progressBody(job),
      progress: job.bytesTotal > 0 ? Math.floor((job.bytesDone / job.bytesTotal) * 100) : 0,
      actions: [{ label: t('pop.t03.cancel'), name: 'cancel', run: () => deps.cancel(job.jobId), closes: false }],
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
      if (job.state === 'installed') {
        deps.toasts.show({
          kind: 'success',
          code: 'T-05',
          title: t('pop.t05.title', { app }),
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

  return { onJob, activeCount: () => active().length };
}
