// "/tray-panel": the small window by the tray icon: who is signed in, the credit and cloud
// meters, notes, the latest news, a few applications and the way into the main window.

import { useQuery } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { normaliseCatalog } from '../api/service';
import { cloudMeter, creditMeter, initials, panelApps, panelNews, relativeTime } from '../home/panel';
import { dailyKeys, useCatalog } from '../home/queries';
import { formatDateTime, formatNumber, language, t } from '../i18n/format';
import { DEFAULT_PREFS, type NotificationPrefs, type ServerNotification } from '../notify/serverNotifications';
import { parseRfc3339 } from '../platform/sim/rules';
import { routeWith } from '../shell/routes';
import { useServices, useSlice } from '../shell/context';
import '../home/daily.css';

// eslint-disable-next-line @typescript-eslint/no-explicit-any -- a free-form answer read by optional chaining
type Usage = Record<string, any>;

function Meter(p: { id: string; text: string; ratio: number; stale: boolean; note?: string; onClick: () => void }) {
  return (
    <button type="button" className={'meter' + (p.stale ? ' stale' : '')} title={p.note} onClick={p.onClick} data-testid={p.id}>
      <span>{p.text}</span>
      <span className="meter-bar" aria-hidden="true">
        <span style={{ width: `${Math.round(p.ratio * 100)}%` }} />
      </span>
    </button>
  );
}

export default function TrayPanel() {
  const s = useServices();
  const user = useSlice(s.session.store, (st) => st.user);
  const signedIn = useSlice(s.session.store, (st) => st.status === 'signedIn');
  const online = useSlice(s.app, (a) => a.online);
  const [now, setNow] = useState(() => Date.now());

  // The panel's page runs no background work: it follows the network itself.
  useEffect(() => {
    void s.platform
      .getNetworkState()
      .then((n) => s.app.setState({ online: n.online }))
      .catch(() => {});
    return s.platform.on('network-changed', (n) => s.app.setState({ online: n.online }));
  }, [s]);
  useEffect(() => {
    const h = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(h);
  }, []);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') void s.platform.hideWindow('quick-panel').catch(() => {});
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [s]);

  const live = signedIn && online;
  const usage = useQuery({ queryKey: dailyKeys.usage, enabled: live, retry: false, refetchInterval: 60_000, queryFn: () => s.api.get<Usage>('/api/me/usage') });
  const news = useQuery({
    queryKey: dailyKeys.notifications,
    enabled: live,
    retry: false,
    queryFn: async () => {
      const [list, prefs] = await Promise.all([
        s.api.get<{ items?: ServerNotification[] }>('/api/me/notifications'),
        s.api.get<Partial<NotificationPrefs>>('/api/me/notification-prefs').catch(() => ({})),
      ]);
      return { items: Array.isArray(list?.items) ? list.items : [], prefs: { ...DEFAULT_PREFS, ...(prefs ?? {}) } };
    },
  });
  const pause = useQuery({
    queryKey: dailyKeys.pause,
    refetchInterval: 15_000,
    queryFn: async () => {
      const [until, settings] = await Promise.all([s.platform.getNotificationPause(), s.platform.settingsGet()]);
      const started = settings['notify.pauseStartedAt'];
      return { until, startedAt: typeof started === 'number' ? started : null };
    },
  });
  const catalog = useCatalog();

  const go = (route: string) => {
    void s.platform
      .showWindow('main', route)
      .then(() => s.platform.hideWindow('quick-panel'))
      .catch(() => {});
  };

  const u = usage.data;
  const stale = usage.isError && u !== undefined;
  const staleNote = stale ? t('tray.panel.updatedAt', { time: formatDateTime(usage.dataUpdatedAt) }) : undefined;
  const balance = typeof u?.credit?.wallet?.balance === 'number' ? (u.credit.wallet.balance as number) : null;
  const grant = Number(u?.credit?.monthlyGrant ?? u?.credit?.wallet?.plan?.granted ?? 0);
  const credit = balance === null ? null : creditMeter(balance, grant);
  const cloud = u?.cloud ? cloudMeter(Number(u.cloud.usedBytes ?? 0), Number(u.cloud.quotaBytes ?? 0)) : null;
  const plan = typeof u?.cloud?.plan?.name === 'string' ? (u.cloud.plan.name as string) : null;
  const pausedUntil = pause.data?.until ? parseRfc3339(pause.data.until) : null;
  const paused = pausedUntil !== null && pausedUntil > now;
  const items = news.data ? panelNews(news.data.items, news.data.prefs, now, pause.data?.startedAt ?? null, paused) : [];
  const mainOrder = Array.isArray(catalog.data?.mainApps) ? (catalog.data.mainApps as unknown[]).filter((x): x is string => typeof x === 'string') : [];
  const apps = panelApps((catalog.data ?? normaliseCatalog({})).apps, mainOrder);

  const openNews = (n: ServerNotification) => {
    void s.api.post('/api/me/notifications/read', { ids: [n.id], read: true }, { idempotent: true }).catch(() => {});
    go(routeWith('/notifications', { id: n.id }));
  };

  return (
    <div className="tray-panel" data-testid="tray-panel">
      <header className="daily-head">
        {signedIn && user ? (
          <div className="row-actions">
            <span className="avatar" aria-hidden="true">
              {initials(user.name)}
            </span>
            <div>
              <strong>{user.name || user.email}</strong>
              <div className="muted">{plan ?? t('tray.panel.unknownPlan')}</div>
            </div>
          </div>
        ) : (
          <div className="row-actions">
            <span>{t('tray.panel.signedOut')}</span>
            <button type="button" className="primary" onClick={() => go('/signin')}>
              {t('tray.panel.signin')}
            </button>
          </div>
        )}
        <button type="button" onClick={() => go('/settings')} aria-label={t('tray.panel.settings')}>
          ⚙
        </button>
      </header>

      {signedIn && (
        <div className="panel-meters">
          <Meter
            id="meter-credit"
            text={credit ? t('tray.panel.creditLeft', { left: formatNumber(credit.left), grant: formatNumber(credit.grant) }) : t('tray.panel.creditTitle')}
            ratio={credit?.ratio ?? 0}
            stale={stale}
            note={staleNote}
            onClick={() => go('/credit')}
          />
          <Meter
            id="meter-cloud"
            text={cloud ? t('tray.panel.cloudUse', { used: formatNumber(cloud.used, 1), quota: formatNumber(cloud.quota, 1) }) : t('tray.panel.cloudTitle')}
            ratio={cloud?.ratio ?? 0}
            stale={stale}
            note={staleNote}
            onClick={() => go('/cloud')}
          />
          {staleNote && <small className="muted">{staleNote}</small>}
        </div>
      )}

      {!online && <p className="notice">{t('tray.panel.offline')}</p>}
      {paused && pausedUntil !== null && <p className="notice">{t('tray.panel.paused', { time: formatDateTime(pausedUntil) })}</p>}

      {items.length > 0 && (
        <section aria-labelledby="panel-news">
          <h2 id="panel-news">{t('tray.panel.news')}</h2>
          <ul>
            {items.map((n) => (
              <li key={n.id}>
                <button type="button" onClick={() => openNews(n)}>
                  <strong>{n.title}</strong>
                  {n.createdAt && <small className="muted"> · {relativeTime(Date.parse(n.createdAt), now, language())}</small>}
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}

      {apps.length > 0 && (
        <section aria-labelledby="panel-apps">
          <h2 id="panel-apps">{t('tray.panel.apps')}</h2>
          <ul>
            {apps.map((a) => (
              <li key={a.id}>
                <button type="button" onClick={() => void s.platform.launchApp(a.id).catch(() => {})}>
                  {a.name}
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}

      <div className="row-actions">
        <button type="button" className="primary" onClick={() => go('/main')}>
          {t('tray.panel.open')}
        </button>
        <button type="button" onClick={() => go('/palette')}>
          {t('tray.panel.quick')}
        </button>
      </div>
    </div>
  );
}
