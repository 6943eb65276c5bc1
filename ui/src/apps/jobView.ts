// The job view the store, installed, updates and office pages share: the newest job per target
// (from the job list at start and every job event) and the installed applications (from the
// list and every change event). Screen updates for the same job and state come at most once
// every 250 ms; a new job or a new state shows at once.

import { createStore, type StoreApi } from 'zustand/vanilla';
import type { InstalledApp, JobSnapshot, Platform } from '../platform';

export const JOB_VIEW_THROTTLE_MS = 250;

export interface JobViewState {
  loaded: boolean;
  jobs: Readonly<Record<string, JobSnapshot>>;
  installed: readonly InstalledApp[];
  /** When each job was first seen downloading (for its speed). */
  downloadingSince: Readonly<Record<string, number>>;
}

export interface JobView {
  store: StoreApi<JobViewState>;
  /** Takes a job answered by a command (it may be newer than the last event). */
  take(job: JobSnapshot): void;
  refreshInstalled(): Promise<void>;
}

export interface JobViewClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
}

const realClock: JobViewClock = { now: () => Date.now(), setTimeout: (fn, ms) => setTimeout(fn, ms) };

/** Newest first by start time, then by job id (ids carry the start time in milliseconds). */
function newer(a: JobSnapshot, b: JobSnapshot | undefined): boolean {
  if (!b || a.jobId === b.jobId) return true;
  const ta = Number(/^job_(\d+)_/.exec(a.jobId)?.[1] ?? 0);
  const tb = Number(/^job_(\d+)_/.exec(b.jobId)?.[1] ?? 0);
  return ta >= tb;
}

export function createJobView(platform: Platform, clock: JobViewClock = realClock): JobView {
  const store = createStore<JobViewState>(() => ({ loaded: false, jobs: {}, installed: [], downloadingSince: {} }));
  const pending = new Map<string, JobSnapshot>();
  const lastShown = new Map<string, number>();
  let timer: unknown = null;

  function apply(jobs: JobSnapshot[]) {
    const st = store.getState();
    const next = { ...st.jobs };
    const since = { ...st.downloadingSince };
    for (const job of jobs) {
      if (!newer(job, next[job.targetId])) continue;
      next[job.targetId] = job;
      if (job.state === 'downloading' && since[job.jobId] === undefined) since[job.jobId] = clock.now();
      lastShown.set(job.jobId, clock.now());
    }
    store.setState({ jobs: next, downloadingSince: since });
  }

  function flush() {
    timer = null;
    const jobs = [...pending.values()];
    pending.clear();
    apply(jobs);
  }

  function take(job: JobSnapshot) {
    const shown = store.getState().jobs[job.targetId];
    const sameStep = shown && shown.jobId === job.jobId && shown.state === job.state;
    const at = lastShown.get(job.jobId);
    if (sameStep && at !== undefined && clock.now() - at < JOB_VIEW_THROTTLE_MS) {
      pending.set(job.jobId, job);
      if (timer === null) timer = clock.setTimeout(flush, JOB_VIEW_THROTTLE_MS - (clock.now() - at));
      return;
    }
    pending.delete(job.jobId);
    apply([job]);
  }

  async function refreshInstalled() {
    const installed = await platform.listInstalledApps();
    store.setState({ installed });
  }

  platform.on('job-progress', take);
  platform.on('installed-apps-changed', (installed) => store.setState({ installed }));
  void Promise.all([platform.listJobs().catch(() => [] as JobSnapshot[]), platform.listInstalledApps().catch(() => null)]).then(([jobs, installed]) => {
    apply(jobs);
    store.setState({ loaded: true, ...(installed ? { installed } : {}) });
  });

  return { store, take, refreshInstalled };
}

const views = new WeakMap<Platform, JobView>();

/** The page's one job view, started on first use. */
export function jobViewOf(platform: Platform): JobView {
  let v = views.get(platform);
  if (!v) views.set(platform, (v = createJobView(platform)));
  return v;
}
