// "/main": the date line, the user's applications, the office block and the pinned tools.

import { useEffect, useState } from 'react';
import { Link } from 'react-router-dom';
import { normaliseCatalog } from '../api/service';
import { appIdentity } from '../apps/names';
import { ViewState } from '../apps/parts';
import { AppMark } from '../components/AppMark';
import { homeApps, officeApps, officeMode, suggestedApps, catalogTools, type HomeApp, type OfficeApp } from '../home/catalog';
import { dateLine, msUntilMidnight } from '../home/dateLine';
import { useCatalog, useInstalled, usePins, useSettings } from '../home/queries';
import { hostOf, openWebTool, showOpenProblem } from '../home/webOpen';
import { language, t } from '../i18n/format';
import { useServices, useSlice } from '../shell/context';
import { useFirstPageReady } from '../shell/firstPage';
import '../home/daily.css';

const BUSY_MS = 5_000;
const EMPTY_CATALOG = normaliseCatalog({});

function useToday(): Date {
  const s = useServices();
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const h = setTimeout(() => setNow(new Date()), msUntilMidnight(now));
    return () => clearTimeout(h);
  }, [now]);
  useEffect(() => s.platform.on('window-focus', () => setNow(new Date())), [s]);
  return now;
}


export default function Main() {
  const s = useServices();
  const today = useToday();
  const signedIn = useSlice(s.session.store, (st) => st.status === 'signedIn');
  const online = useSlice(s.app, (a) => a.online);
  const catalogQ = useCatalog();
  const installedQ = useInstalled();
  const pinsQ = usePins();
  const settings = useSettings();
  // Home counts as drawn once what it shows is in (or has failed): a query not fetching (one
  // left off while offline) waits for nothing.
  useFirstPageReady([catalogQ, installedQ, pinsQ, settings].every((q) => !q.isPending || q.fetchStatus === 'idle'));
  const [busy, setBusy] = useState<Record<string, boolean>>({});
  const catalog = catalogQ.data?.data ?? EMPTY_CATALOG;
  const installed = installedQ.data ?? [];
  const apps = homeApps(catalog, installed);
  const hasDesktop = apps.some((a) => a.kind !== 'web');
  const preferOffline = settings.data?.['office.preferOffline'] !== false;
  const tools = catalogTools(catalog);

  const launch = (id: string, name: string) => {
    setBusy((b) => ({ ...b, [id]: true }));
    const done = () => setBusy((b) => ({ ...b, [id]: false }));
    const h = setTimeout(done, BUSY_MS);
    void s.open(id, [], name).finally(() => {
      clearTimeout(h);
      done();
    });
  };

  const openApp = (a: HomeApp) => {
    if (a.kind === 'web') void openWebTool(s, a.app.id, a.url, { allowedHosts: [hostOf(a.url) ?? ''], count: false }).then((r) => showOpenProblem(s, r));
    else if (a.kind === 'desktop') launch(a.app.id, a.app.name);
    else launch(a.installed.id, appIdentity(a.installed.id, catalog, a.installed.name).name);
  };

  const openOffice = (o: OfficeApp) => {
    const mode = officeMode(o, preferOffline, online);
    if (mode === 'offline' && o.installedId) launch(o.installedId, o.name);
    else if (mode === 'online' && o.webUrl) void openWebTool(s, o.appId, o.webUrl, { allowedHosts: [hostOf(o.webUrl) ?? ''], count: false }).then((r) => showOpenProblem(s, r));
  };

  const openPin = (id: string) => {
    const tool = tools.find((x) => x.id === id);
    if (!tool) return;
    void openWebTool(s, id, tool.url).then((r) => showOpenProblem(s, r));
  };

  return (
    <section className="page daily-page" aria-labelledby="home-title">
      <div className="daily-head">
        <div>
          <h1 id="home-title">{t('home.title')}</h1>
          <p className="muted" data-testid="date-line">
            {dateLine(today, language())}
          </p>
        </div>
        {!signedIn && (
          <button type="button" className="primary" onClick={() => s.navigate('/signin')}>
            {t('home.signin')}
          </button>
        )}
      </div>

      <section aria-labelledby="home-apps">
        <h2 id="home-apps">{t('home.apps.title')}</h2>
        <ViewState isPending={catalogQ.isPending} isError={catalogQ.isError} stale={catalogQ.data?.stale} fetchedAt={catalogQ.data?.fetchedAt} busyRetry={catalogQ.data?.busyRetry} onRetry={() => void catalogQ.refetch()} />
        <div className="tile-grid">
          {apps.map((a) => {
            const who = appIdentity(a.kind === 'local' ? a.installed.id : a.app.id, catalog, a.kind === 'local' ? a.installed.name : undefined);
            const { id, name } = who;
            return (
              <div className="tile" key={id} data-testid={'home-app-' + id}>
                <AppMark name={name} color={who.color} icon={who.icon} />
                <strong>{name}</strong>
                {a.kind !== 'local' && a.app.summary && <small>{a.app.summary}</small>}
                <button type="button" disabled={busy[id] === true} aria-busy={busy[id] === true} onClick={() => openApp(a)} aria-label={t('home.apps.openNamed', { name })}>
                  {busy[id] ? t('home.apps.opening') : a.kind === 'web' ? t('home.apps.openWeb') : t('home.apps.open')}
                </button>
              </div>
            );
          })}
        </div>
        {!hasDesktop && catalogQ.data && (
          <div className="tile" data-testid="home-suggest">
            <p>{t('home.apps.none')}</p>
            <ul>
              {suggestedApps(catalog).map((a) => (
                <li key={a.id}>
                  <Link to={'/app/' + encodeURIComponent(a.id)}>{a.name}</Link>
                  {a.summary && <small className="muted"> — {a.summary}</small>}
                </li>
              ))}
            </ul>
            <Link to="/store?tab=apps">{t('home.apps.toStore')}</Link>
          </div>
        )}
      </section>

      <section aria-labelledby="home-office">
        <div className="daily-head">
          <h2 id="home-office">{t('home.office.title')}</h2>
          <Link to="/office">{t('home.office.all')}</Link>
        </div>
        <div className="tile-grid">
          {officeApps(catalog, installed).map((o) => {
            const mode = officeMode(o, preferOffline, online);
            const mark = appIdentity(o.appId, catalog);
            return (
              <div className="tile" key={o.suffix}>
                <AppMark name={o.name} color={mark.color} icon={mark.icon} />
                <strong>{o.name}</strong>
                <small>{t('home.office.mode.' + mode)}</small>
                <button type="button" disabled={mode === 'blocked'} onClick={() => openOffice(o)} aria-label={t('home.apps.openNamed', { name: o.name })}>
                  {t('home.apps.open')}
                </button>
              </div>
            );
          })}
        </div>
      </section>

      <section aria-labelledby="home-pins">
        <div className="daily-head">
          <h2 id="home-pins">{t('home.pins.title')}</h2>
          <div className="row-actions">
            <Link to="/pins">{t('home.pins.edit')}</Link>
            <Link to="/store?tab=tools">{t('home.pins.add')}</Link>
          </div>
        </div>
        <div className="tile-grid">
          {(pinsQ.data ?? []).map((p) => {
            const tool = tools.find((x) => x.id === p.id);
            return (
              <button type="button" className="tile" key={p.id} onClick={() => openPin(p.id)} disabled={!tool}>
                {tool?.name ?? p.name}
              </button>
            );
          })}
        </div>
        <p className="muted">{t('home.pins.note')}</p>
      </section>
    </section>
  );
}
