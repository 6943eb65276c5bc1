// Simulated install, update, repair and uninstall jobs: started and controlled by commands,
// played forward one step per timer tick (or per test step), kept in the stored data.

import type { InstalledApp, JobKind, JobSnapshot, JobState, JsonValue } from '../types';
import { afterVerify, sortedInstalled } from './apps';
import { text, type Commands, type SimContext } from './context';
import { Rejection, fail } from './decode';
import { isValidAppId, quoted, rfc3339Seconds } from './rules';
import { installRoot, settingText } from './settings';
import type { SimData } from './state';

/** Job states in which a job still has work to do. */
const ACTIVE_STATES: ReadonlySet<JobState> = new Set([
  'queued',
  'downloading',
  'verifying',
  'waitingClose',
  'installing',
  'finalizing',
  'rollingBack',
]);

const JOB_KINDS: ReadonlySet<string> = new Set(['install', 'update', 'repair', 'uninstall']);

/** How often simulated jobs move on, and how fast they "download". */
export const JOB_TICK_MS = 500;
export const SIM_DOWNLOAD_BPS = 8 * 1024 * 1024;
export const SIM_DOWNLOAD_BYTES = 48 * 1024 * 1024;

export interface Timers {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export interface SimJobs {
  /** Jobs cut off when the page went away are paused, or failed when they were installing. */
  restore(): void;
  /** Moves every active job (or one) forward by one step, emitting its events. */
  step(jobId?: string): void;
  /** Ends an active or paused job as failed with the code. */
  failJob(jobId: string, code: string): void;
  /** Pauses an active job for a cause, as the core's watchers do. */
  pauseJob(jobId: string, cause: string): void;
  /** Stops the job timer. */
  dispose(): void;
  readonly commands: Commands<'listJobs' | 'startJob' | 'pauseJob' | 'resumeJob' | 'cancelJob' | 'retryJob'>;
}

function findJob(data: SimData, jobId: string): JobSnapshot {
  const job = data.jobs.find((j) => j.jobId === jobId);
  if (!job) fail('E-SYS-002', 'unknown job');
  return job;
}

function refuseState(state: string): never {
  return fail('E-UPD-051', `job is not in a state that allows this (${state})`);
}

export function createSimJobs(
  ctx: SimContext,
  options: { timers: Timers; manualJobs: boolean },
): SimJobs {
  const { store, log, now } = ctx;
  const { timers } = options;
  let jobCounter = 0;
  let jobTimer: unknown = null;

  const emitJob = (job: JobSnapshot) => ctx.emit('platform://job-progress', job as unknown as JsonValue);

  function setJobState(job: JobSnapshot, state: JobState): void {
    job.state = state;
    job.updatedAt = rfc3339Seconds(now());
    if (state !== 'downloading') delete job.speedBps;
    if (state !== 'paused') delete job.pauseCause;
  }

  function restore(): void {
    try {
      const data = store.load();
      let changed = false;
      for (const job of data.jobs) {
        if (!ACTIVE_STATES.has(job.state)) continue;
        changed = true;
        if (job.state === 'installing' || job.state === 'finalizing' || job.state === 'rollingBack') {
          setJobState(job, 'failed');
          job.errorCode = 'E-UPD-030';
        } else {
          setJobState(job, 'paused');
          job.pauseCause = 'launcherClosed';
        }
      }
      if (changed) store.save(data);
    } catch (err) {
      log.warn('[platform] simulator could not restore jobs:', err instanceof Rejection ? err.text : err);
    }
  }

  function ensureJobTimer(): void {
    if (options.manualJobs) return;
    if (jobTimer === null) jobTimer = timers.setInterval(tickJobs, JOB_TICK_MS);
  }

  function stopJobTimer(): void {
    if (jobTimer !== null) {
      timers.clearInterval(jobTimer);
      jobTimer = null;
    }
  }

  function finishJob(data: SimData, job: JobSnapshot): void {
    const at = rfc3339Seconds(now());
    if (job.kind === 'uninstall') {
      data.installed = data.installed.filter((a) => a.id !== job.targetId);
    } else {
      const previous = data.installed.find((a) => a.id === job.targetId);
      const root = installRoot(data);
      const installPath = `${root}/${job.targetId}`;
      const app: InstalledApp = {
        id: job.targetId,
        name: previous?.name ?? job.targetId,
        version: job.version ?? previous?.version ?? '1.0.0',
        channel: settingText(data, 'update.channel') ?? 'stable',
        installPath,
        exePath: `${installPath}/${job.targetId}`,
        installedSizeBytes: job.bytesTotal,
        installedAt: at,
        running: false,
        requiresClose: false,
      };
      data.installed = [...data.installed.filter((a) => a.id !== job.targetId), app];
      data.updates = data.updates.filter(
        (u) => !(u.targetId === job.targetId && u.latestVersion === app.version),
      );
    }
  }

  /** One step of one job; true when the installed applications changed. */
  function advance(data: SimData, job: JobSnapshot): boolean {
    switch (job.state) {
      case 'queued':
        if (job.kind === 'uninstall') setJobState(job, 'installing');
        else {
          setJobState(job, 'downloading');
          job.speedBps = SIM_DOWNLOAD_BPS;
        }
        return false;
      case 'downloading': {
        const step = Math.round((SIM_DOWNLOAD_BPS * JOB_TICK_MS) / 1000);
        job.bytesDone = Math.min(job.bytesTotal, job.bytesDone + step);
        job.updatedAt = rfc3339Seconds(now());
        job.speedBps = SIM_DOWNLOAD_BPS;
        if (job.bytesDone >= job.bytesTotal) setJobState(job, 'verifying');
        return false;
      }
      case 'verifying':
      case 'waitingClose':
        setJobState(job, afterVerify(data, job));
        return false;
      case 'installing':
        setJobState(job, 'finalizing');
        return false;
      case 'finalizing':
        setJobState(job, 'installed');
        finishJob(data, job);
        return true;
      default:
        return false;
    }
  }

  function tickJobs(only?: string): void {
    let data: SimData;
    try {
      data = store.load();
    } catch (err) {
      log.warn('[platform] simulator jobs paused:', err);
      return;
    }
    const moving = data.jobs.filter((j) => ACTIVE_STATES.has(j.state) && (only === undefined || j.jobId === only));
    if (moving.length === 0) {
      stopJobTimer();
      return;
    }
    let appsChanged = false;
    for (const job of moving) appsChanged = advance(data, job) || appsChanged;
    try {
      store.save(data);
    } catch (err) {
      log.warn('[platform] simulator could not save jobs:', err instanceof Rejection ? err.text : err);
      return;
    }
    for (const job of moving) emitJob(job);
    if (appsChanged) {
      ctx.emit('platform://installed-apps-changed', sortedInstalled(data) as unknown as JsonValue);
    }
  }

  function controlJob(jobId: string, allowed: JobState[], change: (job: JobSnapshot) => void): null {
    const job = store.update((data) => {
      const found = findJob(data, jobId);
      if (!allowed.includes(found.state)) refuseState(found.state);
      change(found);
      return found;
    });
    emitJob(job);
    if (ACTIVE_STATES.has(job.state)) ensureJobTimer();
    return null;
  }

  function startJob(a: Record<string, unknown>): JobSnapshot {
    const targetId = text(a, 'targetId');
    const kind = text(a, 'kind');
    const options = a.options as { version: string | null } | undefined;
    if (!isValidAppId(targetId)) fail('E-SYS-002', 'invalid target id ' + quoted(targetId));
    if (!JOB_KINDS.has(kind)) fail('E-SYS-002', 'invalid job kind ' + quoted(kind));
    const job = store.update((data) => {
      const installed = data.installed.find((x) => x.id === targetId);
      if (kind === 'uninstall' && !installed) fail('E-INST-002', `${targetId} is not installed`);
      const offered = data.updates.find((u) => u.targetId === targetId);
      let version = options?.version ?? undefined;
      if (kind === 'update') {
        version ??= offered?.latestVersion;
        if (installed && (version === undefined || version === installed.version)) {
          fail('E-UPD-050', `${targetId} ${installed.version} is already the newest`);
        }
      } else if (kind === 'repair') {
        version ??= installed?.version;
      } else if (kind === 'uninstall') {
        version = installed?.version;
      }
      const at = rfc3339Seconds(now());
      jobCounter += 1;
      const snapshot: JobSnapshot = {
        jobId: `job_${now()}_${jobCounter}`,
        targetId,
        kind: kind as JobKind,
        state: 'queued',
        ...(version !== undefined ? { version } : {}),
        bytesDone: 0,
        bytesTotal:
          kind === 'uninstall' ? 0 : offered && offered.sizeBytes > 0 ? offered.sizeBytes : SIM_DOWNLOAD_BYTES,
        startedAt: at,
        updatedAt: at,
      };
      data.jobs.push(snapshot);
      return snapshot;
    });
    emitJob(job);
    ensureJobTimer();
    return job;
  }

  return {
    restore,
    step: (jobId) => tickJobs(jobId),
    failJob(jobId, code) {
      const job = store.update((data) => {
        const found = findJob(data, jobId);
        if (!ACTIVE_STATES.has(found.state) && found.state !== 'paused') refuseState(found.state);
        setJobState(found, 'failed');
        found.errorCode = code;
        return found;
      });
      emitJob(job);
    },
    pauseJob(jobId, cause) {
      const job = store.update((data) => {
        const found = findJob(data, jobId);
        if (!ACTIVE_STATES.has(found.state)) refuseState(found.state);
        setJobState(found, 'paused');
        found.pauseCause = cause;
        return found;
      });
      emitJob(job);
    },
    dispose: stopJobTimer,
    commands: {
      listJobs: () => store.load().jobs,
      startJob,
      pauseJob: (a) =>
        controlJob(text(a, 'jobId'), ['queued', 'downloading'], (job) => {
          setJobState(job, 'paused');
          job.pauseCause = 'user';
        }),
      resumeJob: (a) =>
        controlJob(text(a, 'jobId'), ['paused'], (job) => {
          setJobState(job, job.kind === 'uninstall' ? 'queued' : 'downloading');
          if (job.state === 'downloading') job.speedBps = SIM_DOWNLOAD_BPS;
        }),
      cancelJob: (a) =>
        controlJob(text(a, 'jobId'), ['queued', 'paused', 'downloading', 'verifying', 'waitingClose'], (job) =>
          setJobState(job, 'cancelled'),
        ),
      retryJob: (a) =>
        controlJob(text(a, 'jobId'), ['failed', 'cancelled'], (job) => {
          setJobState(job, 'queued');
          job.bytesDone = 0;
          delete job.errorCode;
        }),
    },
  };
}
