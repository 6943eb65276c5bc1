// The main page's background tasks: they turn core events and server data into toasts,
// dialogs, banners, OS notifications and the tray state. Each swallows platform and network
// failures and tries again at its next interval.

import { isApiError } from '../api/errors';
import { cacheKey, displayName } from '../apps/names';
import { keptCheck, runUpdateCheck } from '../apps/updateCheck';
import type { UpdateRow } from '../apps/updates';
import { t } from '../i18n/format';
import { isLaunchId } from '../launch/links';
import { createJobToasts } from '../notify/jobToasts';
import { SeenList } from '../notify/local';
import { FOUR_HOURS_MS } from '../notify/runtime';
import {
  createServerNotificationHandler,
  DEFAULT_PREFS,
  unreadCount,
  type NotificationPrefs,
  type ServerNotification,
} from '../notify/serverNotifications';
import { cloudLevel, createUsageAlerts } from '../notify/usageAlerts';
import { readMarks } from '../notifications/readMarks';
import { reportTasks } from '../report/tasks';
import type { AvailableUpdate, InstalledApp, TrayStateInput } from '../platform';
import { isSafeTarget, routeWith } from './routes';
import type { Services } from './services';

export const LAUNCHER_CHECK_FIRST_MS = 3_000;
export const LAUNCHER_CHECK_MS = 15 * 60_000;
export const UPDATE_COUNT_MS = 10 * 60_000;
export const REMINDER_MS = 30 * 60_000;
export const HEALTH_MS = 60_000;
export const SERVER_DATA_MS = 5 * 60_000;
export const UPDATE_SEEN_KEY = 'orvane.popup.updateSeen.v1';

/** Compares dotted versions by their first two numbers; null when a part is not a number. */
export function isMinorOrMajorNewer(running: string, stored: string): boolean {
  const parts = (v: string) => v.replace(/^v/, '').split('.');
  const a = parts(running);
  const b = parts(stored);
  const nums = [a[0], a[1], b[0], b[1]].map((x) => (x !== undefined && /^\d+$/.test(x) ? Number(x) : NaN));
  if (nums.some(Number.isNaN)) return false;
  const [am, an, bm, bn] = nums as [number, number, number, number];
  return am > bm || (am === bm && an > bn);
}

/** The tray's view of the page; sent again whenever one of its parts changes. */
export function trayState(s: Services): TrayStateInput {
  const a = s.app.getState();
  return { unread: s.session.isSignedIn() ? a.unread : 0, updates: a.updates, online: a.online, attention: null, paused: s.notify.isPaused() };
}

export function startBackground(s: Services): () => void {
  const { platform, notify, app } = s;
  const storage = s.local;
  const stops: (() => void)[] = [];
  const every = (ms: number, fn: () => void) => {
    const h = setInterval(fn, ms);
    stops.push(() => clearInterval(h));
  };
  const later = (ms: number, fn: () => void) => {
    const h = setTimeout(fn, ms);
    stops.push(() => clearTimeout(h));
  };
  const quietly = (p: Promise<unknown>) => void p.catch(() => {});
  let installed: InstalledApp[] = [];
  // The last catalogue the pages fetched, for the names of items whose rows carry only their id.
  let catalog: { apps?: unknown; office?: unknown } | undefined;
  const readCatalog = () =>
    quietly(
      platform.storageGet(cacheKey('catalog')).then((text) => {
        const data = text === null ? undefined : (JSON.parse(text) as { data?: unknown }).data;
        if (data !== null && typeof data === 'object') catalog = data;
      }),
    );
  const nameOf = (id: string) => displayName(installed.find((a) => a.id === id) ?? { id, name: '' }, catalog);
  readCatalog();
  quietly(platform.listInstalledApps().then((apps) => (installed = apps)));
  const reports = reportTasks(s);
  const marks = readMarks(s);

  // Online state, reconnection toast, offline banner.
  const setOnline = (online: boolean) => {
    const was = app.getState().online;
    app.setState({ online });
    if (online) notify.banners.clear('B-01');
    else notify.banners.set({ code: 'B-01', text: t('pop.b01.full'), tone: 'warning', dismissible: false });
    if (online && !was) {
      notify.toasts.show({ kind: 'success', code: 'T-14', title: t('pop.t14.title'), dedupeKey: 'reconnected' });
      void reminders();
      // What waited for the network: queued reports and read marks.
      void reports.sendOutbox();
      void marks.replay();
    }
  };
  quietly(platform.getNetworkState().then((n) => setOnline(n.online)));
  stops.push(platform.on('network-changed', (n) => setOnline(n.online)));

  // 1. The launcher's own update, and its banner.
  const checkLauncher = () => quietly(platform.checkLauncherUpdate().then((u) => app.setState({ launcherUpdate: u })));
  later(LAUNCHER_CHECK_FIRST_MS, checkLauncher);
  every(LAUNCHER_CHECK_MS, checkLauncher);
  stops.push(platform.on('launcher-update', (u) => app.setState({ launcherUpdate: u })));
  stops.push(
    app.subscribe((a, prev) => {
      if (a.launcherUpdate === prev.launcherUpdate) return;
      const u = a.launcherUpdate;
      if (u && (u.state === 'available' || u.state === 'ready') && u.version) {
        notify.banners.set({
          code: 'B-02',
          key: u.version,
          text: t('pop.b02.body', { version: u.version }),
          tone: 'info',
          dismissible: true,
          action: { label: t('pop.b02.apply'), run: () => quietly(platform.applyLauncherUpdate()) },
        });
      } else if (u && u.state === 'none') notify.banners.clear('B-02');
    }),
  );

  // 4. Job toasts (first: an update that already runs is not offered again).
  const offers = new Map<string, string>(); // app id -> its open update offer's toast
  const jobs = createJobToasts({
    toasts: notify.toasts,
    navigate: s.navigate,
    cancel: (id) => quietly(platform.cancelJob(id)),
    closeApp: (id) => quietly(platform.requestCloseApp(id)),
    retry: (id) => quietly(platform.retryJob(id)),
    open: (id) => void s.open(id, [], nameOf(id)),
    nameOf,
    selfManaged: (id) => s.selfManagedTargets.has(id),
    pageTellsSuccess: (jobId) => s.updatesPageJobs.has(jobId),
  });
  const jobsLoaded = platform
    .listJobs()
    .then((list) => list.forEach(jobs.onJob))
    .catch(() => {});
  stops.push(
    platform.on('job-progress', (job) => {
      // A new job's name may be in a catalogue fetched since the last read.
      if (job.state === 'queued') readCatalog();
      jobs.onJob(job);
      // An open offer of an update would offer what is now under way (or gone).
      if (jobs.isActive(job.targetId)) {
        const offer = offers.get(job.targetId);
        if (offer !== undefined) notify.toasts.close(offer);
        offers.delete(job.targetId);
      }
    }),
  );

  // 2. The update check behind the badge and the tray: the kept one at once, then checked
  // every 10 minutes. The updates page shows the same kept rows.
  quietly(keptCheck(s));
  const checkUpdates = async (): Promise<UpdateRow[] | null> => {
    if (!app.getState().online) return null;
    try {
      return await runUpdateCheck(s);
    } catch {
      return null; // the kept rows stay; next interval
    }
  };
  every(UPDATE_COUNT_MS, () => void checkUpdates());

  // 3. Update reminders.
  const updateSeen = new SeenList(storage, UPDATE_SEEN_KEY, 200);
  const announce = (u: AvailableUpdate) => {
    const key = `${u.targetId}@${u.latestVersion}`;
    // An update that already runs needs no offer; it is offered again should it fail.
    if (updateSeen.has(key) || jobs.isActive(u.targetId)) return;
    updateSeen.add(key);
    const app = nameOf(u.targetId);
    const target = routeWith('/updates', { app: u.targetId });
    if (notify.isMainVisible()) {
      const shown = notify.toasts.show({
        kind: 'info',
        code: 'T-02',
        title: t('pop.t02.title', { app, version: u.latestVersion }),
        body: u.securityFix ? t('pop.t02.security') : t('pop.t02.body'),
        duration: 30_000,
        pausable: true,
        pauseBypass: u.securityFix,
        snoozeKey: 'update:' + u.targetId,
        dedupeKey: 'update:' + u.targetId,
        actions: [
          { label: t('pop.t02.update'), name: 'update', run: () => s.navigate(target) },
          ...(u.securityFix ? [] : [{ label: t('common.later'), name: 'later', run: () => notify.snooze('update:' + u.targetId, FOUR_HOURS_MS) }]),
        ],
      });
      if (shown.shown) offers.set(u.targetId, shown.id);
    } else {
      void notify.os.show({
        id: `upd_${key}`,
        kind: 'update',
        title: t('pop.w01.title', { app }),
        body: t('pop.w01.body', { version: u.latestVersion }),
        target,
        securityFix: u.securityFix,
      });
    }
  };
  const reminders = async () => {
    await jobsLoaded;
    const rows = await checkUpdates();
    rows?.forEach((r) => announce(r.update));
  };
  void reminders();
  every(REMINDER_MS, () => void reminders());
  stops.push(
    platform.on('installed-apps-changed', (apps) => {
      if (Array.isArray(apps)) installed = apps;
      void reminders();
    }),
  );

  // 6. What's new.
  quietly(
    (async () => {
      const [info, settings] = await Promise.all([platform.getDeviceInfo(), platform.settingsGet()]);
      const stored = settings['whatsNew.lastShownVersion'];
      const running = info.launcherVersion;
      if (typeof stored === 'string' && stored === running) return;
      await platform.settingsSet('whatsNew.lastShownVersion', running);
      if (typeof stored !== 'string') return;
      if (!isMinorOrMajorNewer(running, stored)) return;
      notify.dialogs.open({
        code: 'D-07',
        title: t('pop.d07.title', { version: running }),
        priority: 'info',
        buttons: [
          { label: t('common.close'), name: 'close' },
          { label: t('pop.d07.full'), name: 'full', primary: true, run: () => quietly(platform.openExternal(s.siteUrl('/changelog'))) },
        ],
      });
    })(),
  );

  // 7. Tray actions and notification clicks.
  stops.push(
    platform.on('notification-clicked', (p) => {
      if (!isSafeTarget(p?.target)) return;
      quietly(platform.showWindow('main', p.target));
      s.navigate(p.target);
    }),
  );
  stops.push(
    platform.on('tray-action', (a) => {
      switch (a?.action) {
        case 'open-launcher':
          s.navigate(isSafeTarget(a.route) ? a.route : '/main');
          break;
        case 'open-palette':
          s.navigate('/palette');
          break;
        case 'open-settings':
          s.navigate('/settings');
          break;
        case 'open-report':
          s.navigate('/report');
          break;
        case 'open-app':
          if (typeof a.appId === 'string' && isLaunchId(a.appId)) void s.open(a.appId, [], a.appId.toUpperCase());
          break;
        case 'pause-set':
          if (typeof a.until === 'string') quietly(notify.setPause(a.until));
          break;
        case 'pause-clear':
          quietly(notify.setPause(null));
          break;
        default:
          break;
      }
    }),
  );

  // 8. Tray state, whenever one of its inputs changes.
  let sentTray = '';
  const sendTray = () => {
    const state = trayState(s);
    const text = JSON.stringify(state);
    if (text === sentTray) return;
    sentTray = text;
    platform.setTrayState(state).catch(() => {
      sentTray = ''; // try again with the next change
    });
  };
  sendTray();
  stops.push(app.subscribe(sendTray));
  stops.push(notify.state.subscribe(sendTray));
  stops.push(s.session.store.subscribe(sendTray));
  // A pause ends by itself at its time: look again each second around the end.
  every(1000, sendTray);

  // 9. Server notifications, account snapshot, service health.
  const server = createServerNotificationHandler({ runtime: notify, navigate: s.navigate, storage });
  const usage = createUsageAlerts(notify, storage, s.navigate);
  const loadNotifications = async () => {
    if (!s.session.isSignedIn() || !app.getState().online) {
      app.setState({ unread: 0 });
      notify.banners.clear('B-09');
      return;
    }
    try {
      const [list, prefsAnswer] = await Promise.all([
        s.api.get<{ items?: ServerNotification[] }>('/api/me/notifications'),
        s.api.get<Partial<NotificationPrefs>>('/api/me/notification-prefs').catch(() => ({})),
      ]);
      const items = Array.isArray(list?.items) ? list.items : [];
      const prefs = { ...DEFAULT_PREFS, ...(prefsAnswer ?? {}) };
      const rs = notify.state.getState();
      app.setState({ unread: unreadCount(items, prefs, Date.now(), rs.pauseStartedAt, notify.isPaused()) });
      server.handle(items, prefs);
      const banner = items
        .filter((n) => !n.read && (n.type === 'urgent' || (n.channels ?? []).includes('banner')))
        .sort((a, b) => Date.parse(b.createdAt ?? '') - Date.parse(a.createdAt ?? ''))[0];
      if (banner) {
        notify.banners.set({
          code: 'B-09',
          key: banner.id,
          text: t('pop.b09.body', { title: banner.title, body: banner.body ?? '' }),
          tone: banner.type === 'urgent' ? 'error' : 'info',
          dismissible: banner.type !== 'urgent',
        });
      } else notify.banners.clear('B-09');
      const now = Date.now();
      const maintenance = items
        .filter((n) => n.type === 'maintenance' && !n.read && !(n.expiresAt && Date.parse(n.expiresAt) <= now))
        .sort((a, b) => Date.parse(b.createdAt ?? '') - Date.parse(a.createdAt ?? ''))[0];
      if (maintenance) {
        notify.banners.set({ code: 'B-07', key: maintenance.id, text: t('pop.b07.body', { text: maintenance.body ?? maintenance.title }), tone: 'info', dismissible: true });
      } else notify.banners.clear('B-07');
    } catch {
      // Next interval.
    }
  };
  const loadUsage = async () => {
    if (!s.session.isSignedIn() || !app.getState().online) return;
    try {
      // eslint-disable-next-line @typescript-eslint/no-explicit-any -- a free-form answer read by optional chaining
      const u = await s.api.get<Record<string, any>>('/api/me/usage', { query: { range: '30d', tz: Intl.DateTimeFormat().resolvedOptions().timeZone } });
      const balance = u?.credit?.wallet?.balance;
      if (typeof balance !== 'number') return;
      const used = Number(u?.cloud?.usedBytes ?? 0);
      const quota = Number(u?.cloud?.quotaBytes ?? 0);
      const settings = await platform.settingsGet().catch(() => ({}) as Record<string, unknown>);
      usage.check({
        balance,
        lowThreshold: u?.credit?.settings?.lowThreshold,
        lowAlertOn: settings['credit.lowAlert'] !== false,
        cloudUsed: used,
        cloudQuota: quota,
        creditPageOpen: typeof location !== 'undefined' && location.hash.startsWith('#/credit'),
      });
      if (cloudLevel(used, quota) === 'full') {
        notify.banners.set({ code: 'B-04', text: t('pop.b04.body'), tone: 'warning', dismissible: true, action: { label: t('pop.b04.upgrade'), run: () => s.navigate('/cloud') } });
      } else notify.banners.clear('B-04');
      if (balance <= 0) {
        notify.banners.set({ code: 'B-05', text: t('pop.b05.body'), tone: 'warning', dismissible: true, action: { label: t('pop.b05.topup'), run: () => s.navigate('/credit') } });
      } else notify.banners.clear('B-05');
    } catch {
      // Next interval.
    }
  };
  const refreshServerData = () => {
    void loadNotifications();
    void loadUsage();
    void reports.watch();
  };
  const openPendingLaunch = () => {
    const pending = app.getState().pendingLaunch;
    if (pending) {
      app.setState({ pendingLaunch: null });
      void s.open(pending.appId, pending.args, pending.name);
    }
  };
  // The signed-in user's waiting work: their queued reports and read marks, then the offer to
  // add this computer's anonymous reports (those just sent included) to the account.
  const afterSignIn = () => {
    void marks.replay();
    void reports
      .sendOutbox()
      .then(() => reports.offerClaim())
      .catch(() => {});
  };
  let wasSignedIn = s.session.isSignedIn();
  // A launch that waited for a sign-in made before this work started.
  if (wasSignedIn) {
    openPendingLaunch();
    afterSignIn();
  } else void reports.sendOutbox();
  stops.push(
    s.session.store.subscribe((st) => {
      const now = st.status === 'signedIn';
      if (now && !wasSignedIn) {
        server.reset();
        refreshServerData();
        openPendingLaunch();
        afterSignIn();
      }
      if (!now && wasSignedIn) {
        app.setState({ unread: 0 });
        notify.banners.clear('B-09');
      }
      wasSignedIn = now;
    }),
  );
  refreshServerData();
  every(SERVER_DATA_MS, refreshServerData);
  stops.push(platform.on('window-focus', refreshServerData));

  const health = async () => {
    try {
      await s.service.health();
      notify.banners.clear('B-03');
    } catch (err) {
      if (isApiError(err) && (err.status >= 500 || err.status === 429)) {
        notify.banners.set({ code: 'B-03', text: t('pop.b03.body'), tone: 'warning', dismissible: false });
      }
    }
  };
  void health();
  every(HEALTH_MS, () => void health());

  return () => {
    for (const stop of stops.splice(0)) {
      try {
        stop();
      } catch {
        // Keep stopping the others.
      }
    }
  };
}
