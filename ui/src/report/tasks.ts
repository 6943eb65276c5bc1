// The report work the main page runs whatever page is open: the outbox's sender (at start,
// when the network is back and after sign-in), the offer to add this computer's anonymous
// reports to the account after sign-in, and the toasts that tell what the account's reports
// say (a question, a reply). The report page listens to `changed` to show the result.

import { path } from '../api/client';
import { formatNumber, t } from '../i18n/format';
import { FOUR_HOURS_MS } from '../notify/runtime';
import { routeWith } from '../shell/routes';
import type { Services } from '../shell/services';
import type { RunSummary } from './outbox';
import { claimable, STORE_KEYS } from './rules';
import { outboxSender, readAnon, writeAnon } from './send';
import { askAgainLater, recordSeen, reportNews, seenReports, type WatchedReport } from './watch';

/** The first page of the account's reports that the watch reads. */
export const WATCH_PAGE = 20;

export interface ReportTasks {
  /** Sends what waits in the outbox (one run at a time). */
  sendOutbox(): Promise<RunSummary | null>;
  /** After sign-in: offers the anonymous reports of this computer to the account, once per sign-in. */
  offerClaim(): Promise<void>;
  /** Reads the account's reports and tells what changed since they were last seen. */
  watch(): Promise<void>;
  /** Called after the outbox, the anonymous list or the account's list changed. */
  changed(listener: () => void): () => void;
}

// Keyed by the page-wide store: the background work holds a copy of the services (with its own
// event source), and the page and its background work must share one.
const tasks = new WeakMap<object, ReportTasks>();

/** The page's one set of report tasks. */
export function reportTasks(s: Services): ReportTasks {
  let made = tasks.get(s.app);
  if (!made) tasks.set(s.app, (made = createReportTasks(s)));
  return made;
}

const reportRoute = (id: string) => routeWith('/report', { id });

function createReportTasks(s: Services): ReportTasks {
  const listeners = new Set<() => void>();
  const changed = () => listeners.forEach((f) => f());

  const sender = outboxSender({
    platform: s.platform,
    api: s.api,
    signedIn: () => s.session.isSignedIn(),
    onExpired: () => s.notify.toasts.show({ kind: 'warning', code: 'E-POP-001', title: t('report.queue.expired') }),
    onSent: (answer, report) => {
      // The account's own reports open on the report page; anonymous ones are listed there.
      const route = answer && report.signedIn ? reportRoute(answer.id) : '/report';
      s.notify.toasts.show({
        kind: 'success',
        code: 'T-11',
        title: answer ? t('pop.t11.title', { code: answer.code }) : t('report.sent.toast'),
        body: answer ? t('report.sent.toast') : undefined,
        actions: [{ label: t('pop.t11.view'), name: 'view', run: () => s.navigate(route) }],
      });
    },
  });

  async function sendOutbox(): Promise<RunSummary | null> {
    if (!s.app.getState().online) return null;
    try {
      return await sender.run();
    } catch {
      return null; // the outbox could not be read; the next occasion tries again
    } finally {
      changed();
    }
  }

  // The user the offer was made to; signing out makes the next sign-in offer again.
  let claimOffered: string | null = null;
  s.session.store.subscribe((st) => {
    if (st.status === 'signedOut') claimOffered = null;
  });
  async function offerClaim(): Promise<void> {
    const user = s.session.store.getState().user?.userId;
    if (!s.session.isSignedIn() || !user || claimOffered === user) return;
    claimOffered = user;
    const list = await readAnon(s.platform);
    let declined: string[] = [];
    try {
      const v: unknown = JSON.parse((await s.platform.storageGet(STORE_KEYS.claimDeclined)) ?? '[]');
      if (Array.isArray(v)) declined = v.filter((x) => typeof x === 'string');
    } catch {
      declined = [];
    }
    const offer = claimable(list, declined, Date.now());
    if (offer.length === 0) return;
    s.notify.dialogs.open({
      code: 'D-00',
      title: t('report.claim.confirm', { count: formatNumber(offer.length) }),
      priority: 'decision',
      buttons: [
        {
          label: t('report.claim.no'),
          name: 'decline',
          run: () => void s.platform.storageSet(STORE_KEYS.claimDeclined, JSON.stringify([...declined, ...offer.map((r) => r.id)])).catch(() => {}),
        },
        {
          label: t('report.claim.yes'),
          name: 'claim',
          primary: true,
          run: () =>
            void (async () => {
              const claimed: string[] = [];
              for (const r of offer) {
                try {
                  await s.api.post(path`/api/reports/${r.code}/claim`, { clientId: r.clientId }, { idempotent: true });
                  claimed.push(r.code);
                } catch {
                  // Skipped; offered again after the next sign-in.
                }
              }
              await writeAnon(s.platform, (await readAnon(s.platform)).filter((r) => !claimed.includes(r.code)));
              changed();
            })().catch(() => {}),
        },
      ],
    });
  }

  async function watch(): Promise<void> {
    const user = s.session.store.getState().user?.userId;
    if (!s.session.isSignedIn() || !user || !s.app.getState().online) return;
    let items: WatchedReport[];
    try {
      const answer = await s.api.get<{ items?: WatchedReport[] }>('/api/me/reports', { query: { limit: WATCH_PAGE } });
      items = (Array.isArray(answer?.items) ? answer.items : []).filter((r) => r && typeof r.id === 'string' && typeof r.status === 'string');
    } catch {
      return; // the next occasion
    }
    const untold = new Set<string>();
    for (const { kind, report: r } of reportNews(seenReports(s.local, user), items)) {
      const view = () => s.navigate(reportRoute(r.id));
      const shown =
        kind === 'needInfo'
          ? s.notify.toasts.show({
              kind: 'warning',
              code: 'T-13',
              title: t('pop.t13.title', { code: r.code }),
              body: r.title,
              duration: 30_000,
              pausable: true,
              snoozeKey: 'report:' + r.id,
              dedupeKey: 'report:' + r.id,
              actions: [
                { label: t('pop.t13.reply'), name: 'reply', run: view },
                {
                  label: t('common.later'),
                  name: 'later',
                  run: () => {
                    s.notify.snooze('report:' + r.id, FOUR_HOURS_MS);
                    askAgainLater(s.local, user, r.id);
                  },
                },
              ],
            })
          : s.notify.toasts.show({
              kind: 'info',
              code: 'T-12',
              title: t('pop.t12.title', { code: r.code }),
              body: r.title,
              pausable: true,
              dedupeKey: 'report:' + r.id,
              actions: [{ label: t('common.view'), name: 'view', run: view }],
            });
      if (shown.shown === false) untold.add(r.id);
    }
    recordSeen(s.local, user, items, untold);
  }

  return {
    sendOutbox,
    offerClaim,
    watch,
    changed(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}
