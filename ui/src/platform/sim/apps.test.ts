import { afterEach, describe, expect, it } from 'vitest';
import { createPlatform } from '../platform';
import type { InstalledApp } from '../types';
import { createSimulator, type Simulator } from './simulator';
import { MemoryStorage } from '../../test/fakes';
import { simEnvironment } from '../../test/page';
import { SIM_STORAGE_KEY } from './state';

const live: Simulator[] = [];
afterEach(() => live.splice(0).forEach((s) => s.dispose()));

const notes: InstalledApp = {
  id: 'notes',
  name: 'Notes',
  version: '1.0.0',
  channel: 'stable',
  installPath: '/opt/orvane/notes',
  exePath: '/opt/orvane/notes/notes',
  installedSizeBytes: 10,
  installedAt: '2026-10-20T08:00:00Z',
  running: true,
  requiresClose: true,
};

function setup() {
  const storage = new MemoryStorage();
  storage.setItem(SIM_STORAGE_KEY, JSON.stringify({ settings: {}, store: {}, installed: [notes], updates: [], jobs: [], outbox: [], deviceId: null, pendingDeepLink: null }));
  const sim = createSimulator({ storage, environment: simEnvironment(), manualJobs: true, console: { debug() {}, info() {}, warn() {}, error() {} } });
  live.push(sim);
  return { t: sim.test, platform: createPlatform('web', sim) };
}

describe('simulated applications', () => {
  it('holds a repair of a running application in "waitingClose" until a close request ends it', async () => {
    const { t, platform } = setup();
    const job = await platform.startJob('notes', 'repair');
    const states: string[] = [];
    for (let i = 0; i < 30 && states.at(-1) !== 'waitingClose'; i++) {
      t.step(job.jobId);
      states.push(t.data().jobs[0]!.state);
    }
    expect(states.at(-1)).toBe('waitingClose');
    t.step(job.jobId);
    expect(t.data().jobs[0]!.state).toBe('waitingClose');
    await platform.requestCloseApp('notes');
    expect((await platform.listInstalledApps())[0]!.running).toBe(false);
    t.step(job.jobId);
    expect(t.data().jobs[0]!.state).toBe('installing');
  });

  it('answers the free space a test sets and pauses a job for a cause', async () => {
    const { t, platform } = setup();
    t.setDiskFree(1234);
    expect((await platform.getDiskFree()).freeBytes).toBe(1234);
    // Left out, the path is where new installs go: the machine-wide default is not writable.
    expect((await platform.getDiskFree()).path).toBe('/home/user/.local/share/orvane/apps');
    await platform.settingsSet('storage.install_dir', '/srv/apps');
    expect((await platform.getDiskFree()).path).toBe('/srv/apps');
    expect((await platform.getDiskFree('/mnt')).path).toBe('/mnt');
    t.setRunning('notes', false);
    const job = await platform.startJob('notes', 'repair');
    t.pauseJob(job.jobId, 'metered');
    expect(t.data().jobs[0]).toMatchObject({ state: 'paused', pauseCause: 'metered' });
    await platform.resumeJob(job.jobId);
    expect(t.data().jobs[0]!.state).toBe('downloading');
  });
});
