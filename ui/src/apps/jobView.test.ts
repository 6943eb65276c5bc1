import { describe, expect, it } from 'vitest';
import { createSimulator } from '../platform/sim/simulator';
import { createPlatform, type JobSnapshot } from '../platform';
import { MemoryStorage } from '../test/fakes';
import { simEnvironment } from '../test/page';
import { createJobView, JOB_VIEW_THROTTLE_MS } from './jobView';

const job = (jobId: string, targetId: string, state: JobSnapshot['state'], bytesDone = 0): JobSnapshot => ({
  jobId,
  targetId,
  kind: 'install',
  state,
  bytesDone,
  bytesTotal: 100,
  startedAt: '2026-10-20T08:00:00Z',
  updatedAt: '2026-10-20T08:00:00Z',
});

function setup() {
  const sim = createSimulator({ storage: new MemoryStorage(), environment: simEnvironment(), manualJobs: true, console: { debug() {}, info() {}, warn() {}, error() {} } });
  let now = 1_000;
  const timers: { at: number; fn: () => void }[] = [];
  const clock = { now: () => now, setTimeout: (fn: () => void, ms: number) => timers.push({ at: now + ms, fn }) };
  const view = createJobView(createPlatform('web', sim), clock);
  const advance = (ms: number) => {
    now += ms;
    for (const t of timers.splice(0)) {
      if (t.at <= now) t.fn();
      else timers.push(t);
    }
  };
  return { view, advance, emit: (j: JobSnapshot) => sim.test.emit('job-progress', j as never) };
}

describe('job view', () => {
  it('shows a new state at once and merges progress of the same state to one update per 250 ms', () => {
    const { view, advance, emit } = setup();
    emit(job('job_1_1', 'a', 'queued'));
    emit(job('job_1_1', 'a', 'downloading', 10));
    expect(view.store.getState().jobs.a!.state).toBe('downloading');
    expect(view.store.getState().downloadingSince.job_1_1).toBe(1_000);
    emit(job('job_1_1', 'a', 'downloading', 20));
    emit(job('job_1_1', 'a', 'downloading', 30));
    expect(view.store.getState().jobs.a!.bytesDone).toBe(10);
    advance(JOB_VIEW_THROTTLE_MS);
    expect(view.store.getState().jobs.a!.bytesDone).toBe(30);
    emit(job('job_1_1', 'a', 'verifying', 100));
    expect(view.store.getState().jobs.a!.state).toBe('verifying');
  });

  it('keeps the newest job per target: an older job of the target does not replace it', () => {
    const { view, emit } = setup();
    emit(job('job_2000_2', 'a', 'downloading'));
    emit(job('job_1000_1', 'a', 'failed'));
    expect(view.store.getState().jobs.a!.jobId).toBe('job_2000_2');
    view.take(job('job_3000_3', 'a', 'queued'));
    expect(view.store.getState().jobs.a!.jobId).toBe('job_3000_3');
  });
});
