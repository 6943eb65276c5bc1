// "/tray-panel": the small window by the tray icon: who is signed in, the credit and cloud
// meters, notes, the latest news, a few applications and the way into the main window.

import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { normaliseCatalog } from '../api/service';
import { ViewState } from '../apps/parts';
import { cloudMeter, creditMeter, initials, panelApps, panelNews, relativeTime, type PanelApp } from '../home/panel';
import { dailyKeys, useCatalog, useInstalled } from '../home/queries';
import { hostOf, openProblemKey, openWebTool } from '../home/webOpen';
import { formatDateTime, formatNumber, language, t } from '../i18n/format';
import { launchProblemKey } from '../launch/launch';
import { DEFAULT_PREFS, type NotificationPrefs, type ServerNotification } from '../notify/serverNotifications';
import { parseRfc3339 } from '../platform/sim/rules';
import { useUsage } from '../services/useUsage';
import { serviceKeys } from '../services/usage';
import { routeWith } from '../shell/routes';
import { useServices, useSlice } from '../shell/context';
import '../home/daily.css';

const EMPTY_CATALOG = normaliseCatalog({});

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
  const qc = useQueryClient();
  const user = useSlice(s.session.store, (st) => (st.status === 'signedIn' ? st.user : null));
  const signedIn = user !== null;
  const online = useSlice(s.app, (a) => a.online);
  const [now, setNow] = useState(() => Date.now());
  const [problem, setProblem] = useState<string | null>(null);

  // The panel's page runs no background work: it follows the network itself, and reads the
  // account's figures again each time it is shown.
  useEffect(() => {
    void s.platform
      .getNetworkState()
      .then((n) => s.app.setState({ online: n.online }))
      .catch(() => {});
    const offNetwork = s.platform.on('network-changed', (n) => s.app.setState({ online: n.online }));
    const offShown = s.platform.on('window-state', (w) => {
      if (w?.window !== 'quick-panel' || !w.visible) return;
      setProblem(null);
      setNow(Date.now());
      void qc.invalidateQueries({ queryKey: serviceKeys.usage() });
      void qc.invalidateQueries({ queryKey: dailyKeys.notifications });
    });
    return () => {
      offNetwork();
      offShown();
    };
  }, [s, qc]);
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

  // Another account, or none: nothing of the previous one stays in the page.
  const userId = user?.userId ?? null;
  const shownFor = useRef(userId);
  useEffect(() => {
    if (shownFor.current === userId) return;
    shownFor.current = userId;
    qc.removeQueries({ queryKey: serviceKeys.usage() });
    qc.removeQueries({ queryKey: dailyKeys.notifications });
  }, [qc, userId]);

  const usage = useUsage();
  const news = useQuery({
    queryKey: dailyKeys.notifications,
    enabled: signedIn && online,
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
  const installed = useInstalled();

  const go = (route: string) => {
    void s.platform
      .showWindow('main', route)
      .then(() => s.platform.hideWindow('quick-panel'))
      .catch(() => {});
  };

  const u = signedIn ? usage.data : undefined;
  const stale = usage.isError && u !== undefined;
  const staleNote = stale ? t('tray.panel.updatedAt', { time: formatDateTime(u.fetchedAt) }) : undefined;
  const credit = u ? creditMeter(u.credit.wallet.balance, u.credit.monthlyGrant || u.credit.wallet.plan.granted) : null;
  const cloud = u ? cloudMeter(u.cloud.usedBytes, u.cloud.quotaBytes) : null;
  const plan = u?.cloud.plan.name || null;
  const pausedUntil = pause.data?.until ? parseRfc3339(pause.data.until) : null;
  const paused = pausedUntil !== null && pausedUntil > now;
  const items = signedIn && news.data ? panelNews(news.data.items, news.data.prefs, now, pause.data?.startedAt ?? null, paused) : [];
  const apps = panelApps(catalog.data?.data ?? EMPTY_CATALOG, installed.data ?? []);

  const openNews = (n: ServerNotification) => {
    void s.api.post('/api/me/notifications/read', { ids: [n.id], read: true }, { idempotent: true }).catch(() => {});
    go(routeWith('/notifications', { id: n.id }));
  };

  const openApp = async (a: PanelApp) => {
    setProblem(null);
    if (a.kind === 'web') {
      const key = openProblemKey(await openWebTool(s, a.app.id, a.url, { allowedHosts: [hostOf(a.url) ?? ''], count: false }));
      if (key) setProblem(t(key));
      return;
    }
    let code: string | null;
    try {
      const result = await s.platform.launchApp(a.app.id);
      code = result.ok ? null : (result.errorCode ?? 'E-MAIN-002');
    } catch {
      code = 'E-MAIN-002';
    }
    if (code) setProblem(t(launchProblemKey(code)));
  };

  return (
    <div className="tray-panel" data-testid="tray-panel">
      <header className="daily-head">
        {user ? (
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

      <div className="tray-panel-body">
        <div className="panel-meters">
          <Meter
            id="meter-credit"
            text={credit ? t(credit.text, { left: formatNumber(credit.left), grant: formatNumber(credit.grant) }) : t('tray.panel.creditTitle')}
            ratio={credit?.ratio ?? 0}
            stale={stale}
            note={staleNote}
            onClick={() => go(signedIn ? '/credit' : '/signin')}
          />
          <Meter
            id="meter-cloud"
            text={cloud ? t('tray.panel.cloudUse', { used: formatNumber(cloud.used, 1), quota: formatNumber(cloud.quota, 1) }) : t('tray.panel.cloudTitle')}
            ratio={cloud?.ratio ?? 0}
            stale={stale}
            note={staleNote}
            onClick={() => go(signedIn ? '/cloud' : '/signin')}
          />
          {staleNote && <small className="muted">{staleNote}</small>}
        </div>

        {!online && <p className="notice">{t('tray.panel.offline')}</p>}
        {paused && pausedUntil !== null && <p className="notice">{t('tray.panel.paused', { time: formatDateTime(pausedUntil) })}</p>}
        {problem && (
          <p className="notice error" role="alert" data-testid="panel-problem">
            {problem}
          </p>
        )}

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

        <section aria-labelledby="panel-apps">
          <h2 id="panel-apps">{t('tray.panel.apps')}</h2>
          <ViewState isPending={catalog.isPending} isError={catalog.isError} onRetry={() => void catalog.refetch()} />
          {apps.length > 0 && (
            <ul>
              {apps.map((a) => (
                <li key={a.app.id}>
                  <button type="button" onClick={() => void openApp(a)} data-testid={'panel-app-' + a.app.id}>
                    {a.app.name}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </section>
      </div>

      <footer className="row-actions tray-panel-foot">
        <button type="button" className="primary" onClick={() => go('/main')}>
          {t('tray.panel.open')}
        </button>
        <button type="button" onClick={() => go('/palette')}>
          {t('tray.panel.quick')}
        </button>
      </footer>
    </div>
  );
}
