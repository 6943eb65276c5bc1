// "/store": the applications tab (desktop and web applications, removed and coming ones, the
// office card) and the tools tab (groups, a chosen group, the first collection).

import { useEffect, useState, type ReactNode } from 'react';
import { Link, useNavigate, useSearchParams } from 'react-router-dom';
import { installFromStore, openWebAddress, useCatalog } from '../apps/data';
import { jobViewOf } from '../apps/jobView';
import { AppMark, JobBar, useJobView, ViewState } from '../apps/parts';
import { readOfficeBlock } from '../apps/office';
import { cardState, CONTROLLABLE_STATES, itemKind, type CardState } from '../apps/rules';
import type { CatalogApp } from '../api/service';
import { t } from '../i18n/format';
import type { InstalledApp, JobSnapshot } from '../platform';
import { useServices, useSlice } from '../shell/context';
import { routeFor, routeWith } from '../shell/routes';

export interface CatalogTool {
  id: string;
  name: string;
  group?: string;
  subgroup?: string;
  summary?: string;
  url?: string;
}

export const TOOLS_PER_GROUP = 6;

let lastTab: 'apps' | 'tools' = 'apps';

export function StoreTabs({ current }: { current: 'apps' | 'tools' | 'ai' | 'plugins' }) {
  const tabs: [typeof current, string, string][] = [
    ['apps', 'store.tab.apps', '/store?tab=apps'],
    ['tools', 'store.tab.tools', '/store?tab=tools'],
    ['ai', 'store.tab.ai', '/store/ai'],
    ['plugins', 'store.tab.plugins', '/store/plugins'],
  ];
  return (
    <nav className="tabs" aria-label={t('store.tabs')}>
      {tabs.map(([id, label, to]) => (
        <Link key={id} to={to} className={id === current ? 'active' : undefined} aria-current={id === current ? 'page' : undefined}>
          {t(label)}
        </Link>
      ))}
    </nav>
  );
}

/** The buttons of an application for its state. */
export function AppActions({ app, state, job }: { app: CatalogApp; state: CardState; installed?: InstalledApp; job?: JobSnapshot }) {
  const s = useServices();
  const online = useSlice(s.app, (a) => a.online);
  const [busy, setBusy] = useState(false);
  const run = (kind: 'install' | 'update') => {
    setBusy(true);
    void installFromStore(s, app.id, kind, app.latest, app.name).finally(() => setBusy(false));
  };
  const netTitle = online ? undefined : t('store.needNet');
  const open = () => void s.open(app.id, [], app.name);
  switch (state) {
    case 'comingSoon':
      return <Link to={routeFor('/soon/', app.id)}>{t('store.apps.soon.view')}</Link>;
    case 'web':
      return (
        <button type="button" onClick={() => void openWebAddress(s, app.id, typeof app.url === 'string' ? app.url : undefined, { count: false })}>
          {t('common.open')}
        </button>
      );
    case 'installing':
      return (
        <>
          {job && <JobBar job={job} />}
          {job && CONTROLLABLE_STATES.has(job.state) && (
            <button type="button" onClick={() => void s.platform.cancelJob(job.jobId).catch(() => {})}>
              {t('common.cancel')}
            </button>
          )}
        </>
      );
    case 'updateAvailable':
      return (
        <>
          <button type="button" className="primary" disabled={!online || busy} title={netTitle} onClick={() => run('update')}>
            {t('store.update')}
          </button>
          <button type="button" onClick={open}>
            {t('common.open')}
          </button>
        </>
      );
    case 'installed':
      return (
        <button type="button" onClick={open}>
          {t('common.open')}
        </button>
      );
    default:
      return (
        <button type="button" className="primary" disabled={!online || busy} title={netTitle} onClick={() => run('install')}>
          {t('store.install')}
        </button>
      );
  }
}

function AppCard({ app, installed, job, large }: { app: CatalogApp; installed?: InstalledApp; job?: JobSnapshot; large?: boolean }) {
  const navigate = useNavigate();
  const state = cardState(app, installed, job);
  const target = state === 'comingSoon' ? routeFor('/soon/', app.id) : routeFor('/app/', app.id);
  return (
    <article className={'app-card' + (large ? ' large' : '')} data-app={app.id} data-state={state} data-running={installed?.running ? 'true' : undefined}>
      <button type="button" className="card-open" onClick={() => navigate(target)} aria-label={t('store.card.details', { app: app.name })}>
        <AppMark name={app.name} color={app.color} icon={app.icon} />
        <span className="card-text">
          <strong>{app.name}</strong>
          {app.summary && <small>{app.summary}</small>}
          {state === 'comingSoon' && typeof app.eta === 'string' && <small className="muted">{t('store.apps.soon.eta', { eta: app.eta })}</small>}
          {state === 'updateAvailable' && <small className="muted">{t('store.card.updateTo', { version: app.latest ?? '' })}</small>}
          {state === 'installed' && !installed?.running && <small className="muted">{t('store.card.installed')}</small>}
          {installed?.running && (state === 'installed' || state === 'updateAvailable') && <small className="running">{t('store.card.running')}</small>}
        </span>
      </button>
      <div className="card-actions">
        <AppActions app={app} state={state} installed={installed} job={job} />
      </div>
    </article>
  );
}

function AppsTab({ apps, office }: { apps: CatalogApp[]; office: unknown }) {
  const installed = useJobView((v) => v.installed);
  const jobs = useJobView((v) => v.jobs);
  const s = useServices();
  const byId = new Map(installed.map((a) => [a.id, a]));
  const available = apps.filter((a) => a.status !== 'coming-soon');
  const soon = apps.filter((a) => a.status === 'coming-soon');
  const heroIndex = available.findIndex((a) => a.kind !== 'web');
  const hero = heroIndex >= 0 ? available[heroIndex] : undefined;
  const rest = available.filter((_, i) => i !== heroIndex);
  const known = new Set(apps.map((a) => a.id));
  const removed = installed.filter((a) => itemKind(a) === 'app' && !known.has(a.id));
  const product = readOfficeBlock(office).product;
  return (
    <>
      {hero && <AppCard app={hero} installed={byId.get(hero.id)} job={jobs[hero.id]} large />}
      <div className="card-grid">
        {rest.map((a) => (
          <AppCard key={a.id} app={a} installed={byId.get(a.id)} job={jobs[a.id]} />
        ))}
        {removed.map((a) => (
          <article key={a.id} className="app-card" data-app={a.id} data-state="removed">
            <span className="card-open">
              <AppMark name={a.name || a.id} />
              <span className="card-text">
                <strong>{a.name || a.id}</strong>
                <small className="muted">{t('store.apps.removed')}</small>
              </span>
            </span>
            <div className="card-actions">
              <button type="button" onClick={() => void s.open(a.id, [], a.name)}>
                {t('common.open')}
              </button>
            </div>
          </article>
        ))}
      </div>
      {soon.length > 0 && (
        <section aria-labelledby="store-soon">
          <h2 id="store-soon">{t('store.apps.soon.title')}</h2>
          <div className="card-grid">
            {soon.map((a) => (
              <AppCard key={a.id} app={a} />
            ))}
          </div>
        </section>
      )}
      {/* The office suite is served now (on the web and for this computer), so it is no coming application. */}
      <section aria-labelledby="store-office">
        <h2 id="store-office">{t('store.office.title')}</h2>
        <div className="card-grid">
          <article className="app-card office-card" data-app="office">
            <Link className="card-open" to="/office">
              <AppMark name={product} color="#364fc7" />
              <span className="card-text">
                <strong>{product}</strong>
                <small>{t('store.office.body')}</small>
              </span>
            </Link>
          </article>
        </div>
      </section>
    </>
  );
}

function ToolCard({ tool }: { tool: CatalogTool }) {
  const s = useServices();
  return (
    <article className="tool-card" data-tool={tool.id}>
      <Link to={routeFor('/tool/', tool.id)} className="card-open">
        <span className="card-text">
          <strong>{tool.name}</strong>
          {tool.summary && <small>{tool.summary}</small>}
        </span>
      </Link>
      <button type="button" onClick={() => void openWebAddress(s, tool.id, tool.url)}>
        {t('common.open')}
      </button>
    </article>
  );
}

function ToolsTab({ tools, groups, collections, chosen }: { tools: CatalogTool[]; groups: { id: string; name: string }[]; collections: { id: string; name: string; summary?: string; group?: string }[]; chosen: string | null }) {
  const hero = collections[0];
  const heroTools = hero ? tools.filter((x) => x.group === hero.group).slice(0, 3) : [];
  const shown = chosen ? groups.filter((g) => g.id === chosen) : groups;
  return (
    <>
      {!chosen && hero && (
        <section className="collection-hero">
          <h2>{hero.name}</h2>
          {hero.summary && <p>{hero.summary}</p>}
          <div className="card-grid">
            {heroTools.map((x) => (
              <ToolCard key={x.id} tool={x} />
            ))}
          </div>
        </section>
      )}
      {chosen && <Link to="/store?tab=tools">{t('store.group.all')}</Link>}
      {shown.map((g) => {
        const list = tools.filter((x) => x.group === g.id);
        const visible = chosen ? list : list.slice(0, TOOLS_PER_GROUP);
        return (
          <section key={g.id} className="tool-group" data-group={g.id}>
            <h2>{g.name}</h2>
            <div className="card-grid">
              {visible.map((x) => (
                <ToolCard key={x.id} tool={x} />
              ))}
            </div>
            {!chosen && list.length > TOOLS_PER_GROUP && (
              <Link to={routeWith('/store', { tab: 'tools', group: g.id })}>{t('store.group.more', { n: list.length })}</Link>
            )}
          </section>
        );
      })}
    </>
  );
}

const asList = <T,>(v: unknown, ok: (x: Record<string, unknown>) => boolean): T[] =>
  Array.isArray(v) ? (v.filter((x) => x !== null && typeof x === 'object' && ok(x as Record<string, unknown>)) as T[]) : [];

export default function AppStore() {
  const s = useServices();
  const [params] = useSearchParams();
  const asked = params.get('tab');
  const tab: 'apps' | 'tools' = asked === 'tools' || asked === 'apps' ? asked : lastTab;
  useEffect(() => {
    lastTab = tab;
  }, [tab]);
  const catalog = useCatalog(s, tab === 'tools' ? 'tools-overview' : 'catalog');
  jobViewOf(s.platform);
  const d = catalog.data?.data;
  let body: ReactNode = null;
  if (d) {
    const named = (x: Record<string, unknown>) => typeof x.id === 'string' && typeof x.name === 'string';
    body =
      tab === 'apps' ? (
        <AppsTab apps={asList<CatalogApp>(d.apps, named)} office={d.office} />
      ) : (
        <ToolsTab
          tools={asList<CatalogTool>(d.tools, named)}
          groups={asList(d.toolGroups, named)}
          collections={asList(d.collections, named)}
          chosen={params.get('group')}
        />
      );
  }
  return (
    <section className="page store" data-page="STORE">
      <h1>{t('screens.STORE')}</h1>
      <StoreTabs current={tab} />
      <ViewState isPending={catalog.isPending} isError={catalog.isError} stale={catalog.data?.stale} fetchedAt={catalog.data?.fetchedAt} busyRetry={catalog.data?.busyRetry} onRetry={() => void catalog.refetch()} />
      {body}
    </section>
  );
}
