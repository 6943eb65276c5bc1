// "/store/plugins": the catalogue’s plugins by host application and category, and the plugins
// the computer really has (from the hosts' plugin folders, through the core) with their
// switches. Plugins arrive with their host’s install; this page installs nothing, so it never
// shows an install that did not happen.

import { useEffect, useState } from 'react';
import { Link, useSearchParams } from 'react-router-dom';
import { readStored, useCatalog } from '../apps/data';
import { jobViewOf } from '../apps/jobView';
import { useJobView, ViewState } from '../apps/parts';
import { pluginCompatible } from '../apps/store';
import { t } from '../i18n/format';
import { useServices } from '../shell/context';
import { routeFor, routeWith } from '../shell/routes';
import { StoreTabs } from './AppStore';
import { PLUGIN_STATE_KEY } from './Installed';

interface CatalogPlugin {
  id: string;
  appId: string;
  name: string;
  summary?: string;
  category?: string;
  version?: string;
  minHostVersion?: string;
  verified?: boolean;
}

export default function PluginStore() {
  const s = useServices();
  const [params, setParams] = useSearchParams();
  const host = params.get('app');
  const tab = params.get('tab') === 'installed' ? 'installed' : 'discover';
  const catalog = useCatalog(s);
  const installed = useJobView((v) => v.installed);
  const [states, setStates] = useState<Record<string, { enabled?: boolean }>>({});

  useEffect(() => {
    const load = () => void readStored<Record<string, { enabled?: boolean }>>(s, PLUGIN_STATE_KEY, {}).then(setStates);
    load();
    // The computer’s plugins may have changed while the window was away.
    return s.platform.on('window-focus', () => {
      load();
      void jobViewOf(s.platform).refreshInstalled().catch(() => {});
    });
  }, [s]);

  const d = catalog.data?.data;
  const apps = new Map((d?.apps ?? []).map((a) => [a.id, a.name]));
  const categories = new Map(((d?.pluginCategories ?? []) as { id: string; name: string }[]).map((c) => [c.id, c.name]));
  const all = ((d?.plugins ?? []) as CatalogPlugin[]).filter((p) => p && typeof p.id === 'string' && typeof p.appId === 'string' && (!host || p.appId === host));
  const hosts = [...new Set(all.map((p) => p.appId))];
  const mine = installed.filter((a) => a.hostAppId && (!host || a.hostAppId === host));
  const setQuery = (next: Record<string, string | null>) => {
    const q = new URLSearchParams(params);
    for (const [k, v] of Object.entries(next)) if (v === null) q.delete(k);
    else q.set(k, v);
    setParams(q);
  };

  return (
    <section className="page plugin-store" data-page="PLUG">
      <h1>{t('screens.PLUG')}</h1>
      <StoreTabs current="plugins" />
      {host && (
        <p className="muted">
          {t('plug.forApp', { app: apps.get(host) ?? host })} <Link to="/store/plugins">{t('plug.allApps')}</Link>
        </p>
      )}
      <div className="tabs" role="group" aria-label={t('plug.tabs')}>
        <button type="button" aria-pressed={tab === 'discover'} className={tab === 'discover' ? 'active' : undefined} onClick={() => setQuery({ tab: null })}>
          {t('plug.tab.discover')}
        </button>
        <button type="button" aria-pressed={tab === 'installed'} className={tab === 'installed' ? 'active' : undefined} onClick={() => setQuery({ tab: 'installed' })}>
          {t('plug.tab.installed')}
        </button>
      </div>
      <ViewState isPending={catalog.isPending} isError={catalog.isError} stale={catalog.data?.stale} fetchedAt={catalog.data?.fetchedAt} busyRetry={catalog.data?.busyRetry} onRetry={() => void catalog.refetch()} />
      {tab === 'discover' && d && d.pluginsEnabled === false && <p className="notice">{t('plug.disabled')}</p>}
      {tab === 'discover' &&
        hosts.map((h) => {
          const hostApp = installed.find((a) => a.id === h);
          return (
            <section key={h} data-host={h}>
              <h2>{apps.get(h) ?? h}</h2>
              <ul className="row-list">
                {all
                  .filter((p) => p.appId === h)
                  .map((p) => {
                    const have = installed.some((a) => a.id === p.id);
                    const fits = pluginCompatible(p.minHostVersion, hostApp?.version);
                    return (
                      <li key={p.id} className="plugin-row" data-plugin={p.id}>
                        <div className="row-text">
                          <strong>{p.name}</strong>
                          <small className="muted">
                            {categories.get(p.category ?? '') ?? p.category ?? ''} {p.version ? '· ' + p.version : ''}
                          </small>
                          {p.summary && <small>{p.summary}</small>}
                          {p.verified === false && <span className="tag">{t('plug.unverified')}</span>}
                          <p className="row-note">
                            {have
                              ? t('plug.have')
                              : !hostApp
                                ? t('plug.needHost', { app: apps.get(h) ?? h })
                                : !fits
                                  ? t('plug.incompat', { version: p.minHostVersion ?? '' })
                                  : t('plug.withHost')}
                          </p>
                        </div>
                        {!hostApp && (
                          <Link to={routeFor('/app/', h)} className="button">
                            {t('plug.getHost')}
                          </Link>
                        )}
                      </li>
                    );
                  })}
              </ul>
            </section>
          );
        })}
      {tab === 'installed' && (
        <>
          {mine.length === 0 && (
            <div className="state-card state-empty" data-state="empty">
              <h2>{t('plug.none')}</h2>
            </div>
          )}
          <ul className="row-list">
            {mine.map((p) => (
              <li key={p.id} className="plugin-row" data-plugin={p.id}>
                <div className="row-text">
                  <strong>{p.name || p.id}</strong>
                  <small className="muted">
                    {apps.get(p.hostAppId!) ?? p.hostAppId} · {p.version}
                  </small>
                  <small>{states[p.id]?.enabled === false ? t('plug.off') : t('plug.on')}</small>
                </div>
                <Link to={routeWith('/installed', { filter: 'plugins' })}>{t('plug.manage')}</Link>
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}
