// What the problem-report pages need of the simulator: the system summary, log archives (the
// simulator keeps no logs, so they are empty), the saved draft and the outbox of reports
// waiting to be sent.

import type { JsonValue } from '../types';
import { sortedInstalled } from './apps';
import { LAUNCHER_VERSION, errorText, optText, text, type Commands, type SimContext } from './context';
import { Rejection, fail } from './decode';
import { normaliseUuid, rfc3339Seconds } from './rules';

/** Earliest moment a log window may reach back to (1601-01-01T00:00:00Z). */
const EARLIEST_LOG_CUTOFF_MS = Date.UTC(1601, 0, 1);

export interface SimReports {
  readonly commands: Commands<
    | 'collectSysInfo'
    | 'collectLog'
    | 'readLogArchive'
    | 'reportDraftSave'
    | 'reportDraftLoad'
    | 'reportDraftClear'
    | 'reportEnqueue'
    | 'reportOutboxList'
    | 'reportOutboxRemove'
  >;
}

export function createSimReports(ctx: SimContext, uuid: () => string): SimReports {
  const { store, env, now } = ctx;

  return {
    commands: {
      collectSysInfo(a) {
        const appId = optText(a, 'appId');
        const appVersions: Record<string, string> = {};
        for (const app of sortedInstalled(store.load())) {
          if (appId === undefined || app.id === appId) appVersions[app.id] = app.version;
        }
        const threads = env.hardwareThreads();
        return {
          os: 'web',
          osVersion: env.userAgent(),
          arch: 'unknown',
          cpu: threads > 0 ? `${threads} logical processors` : '',
          ramBytes: Math.round(env.memoryGiB() * 2 ** 30),
          gpu: '',
          launcherVersion: LAUNCHER_VERSION,
          appVersions,
        };
      },

      collectLog(a) {
        const hours = a.hours as number;
        const at = now();
        if (at - Math.max(hours, 1) * 3_600_000 < EARLIEST_LOG_CUTOFF_MS) {
          fail('E-SYS-003', `a log window of ${hours} hours reaches before 1601`);
        }
        const stamp = new Date(at).toISOString().replace(/[-:]/g, '').replace('T', '-').slice(0, 15);
        // The simulator keeps no log files: the archive it names is the empty one (22 bytes).
        return { path: `cache/report-log-${stamp}.zip`, sizeBytes: 22, hours };
      },

      readLogArchive(a) {
        const name = text(a, 'name');
        if (!/^report-log-\d{8}-\d{6}\.zip$/.test(name)) fail('E-SYS-002', 'invalid log archive name');
        // The archives the simulator names are empty.
        return { name, text: '', truncated: false };
      },

      reportDraftSave(a) {
        store.update((d) => {
          d.draft = { value: (a.draft ?? null) as JsonValue };
        });
        return null;
      },
      reportDraftLoad: () => store.load().draft?.value ?? null,
      reportDraftClear() {
        const data = store.load();
        if (data.draft) {
          delete data.draft;
          store.save(data);
        }
        return null;
      },

      reportEnqueue(a) {
        const json = text(a, 'json');
        try {
          JSON.parse(json);
        } catch (err) {
          fail('E-SYS-002', 'report is not JSON: ' + errorText(err));
        }
        const item = { localId: uuid(), json, createdAt: rfc3339Seconds(now()) };
        try {
          store.update((d) => {
            d.outbox.push(item);
          });
        } catch (err) {
          if (err instanceof Rejection) fail('E-REPORT-040', err.text.replace(/^E-SYS-001: /, ''));
          throw err;
        }
        return item;
      },
      reportOutboxList: () => store.load().outbox,
      reportOutboxRemove(a) {
        const id = normaliseUuid(text(a, 'localId'));
        if (id === null) fail('E-SYS-002', 'invalid report id');
        const data = store.load();
        const kept = data.outbox.filter((x) => x.localId !== id);
        if (kept.length !== data.outbox.length) {
          data.outbox = kept;
          store.save(data);
        }
        return null;
      },
    },
  };
}
