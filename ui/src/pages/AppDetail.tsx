// "/app/:id": an application’s description, screenshots, system rows, release history,
// support links and plugins, with the store’s install and update.

import { useQuery } from '@tanstack/react-query';
import { Link, useParams } from 'react-router-dom';
import { path } from '../api/client';
import { appsKeys, fetchReleases, installFromStore, useCatalog } from '../apps/data';
import { AppMark, useJobView } from '../apps/parts';
import { cardState, installedSizeText } from '../apps/rules';
import type { CatalogApp } from '../api/service';
import { StateCard } from '../components/StateCard';
import { formatDate, t } from '../i18n/format';
import { openLink } from '../notify/externalLinks';
import { BUILD } from '../shell/config';
import { useServices } from '../shell/context';
import { routeWith } from '../shell/routes';
import { AppActions } from './AppStore';

interface Detail {
  description?: string;
  screenshots?: { caption?: string; url?: string }[];
  system?: { size?: number | null; version?: string | null; os?: string; gpu?: string; languages?: string[] };
  docs?: string;
}

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

export default function AppDetail() {
  const { id = '' } = useParams();
  const s = useServices();
  const catalog = useCatalog(s);
  const detail = useQuery({ queryKey: appsKeys.detail(id), queryFn: () => s.api.get<Detail>(path`/api/apps/${id}/detail.json`), retry: false });
  const releases = useQuery({ queryKey: appsKeys.releases(id), queryFn: () => fetchReleases(s.api, id), retry: false });
  const installed = useJobView((v) => v.installed.find((a) => a.id === id));
  const job = useJobView((v) => v.jobs[id]);
  const app = catalog.data?.data.apps.find((a) => a.id === id) as CatalogApp | undefined;
  const plugins = (Array.isArray(catalog.data?.data.plugins) ? (catalog.data!.data.plugins as { id: string; appId?: string; name?: string; summary?: string }[]) : []).filter((p) => p?.appId === id);

  if (catalog.isPending) return <p className="page-loading">{t('common.loading')}</p>;
  if (!app) {
    return (
      <section className="page app-detail" data-page="APPD">
        <StateCard kind="empty" />
        <Link to="/store">{t('detail.back')}</Link>
      </section>
    );
  }
  const state = cardState(app, installed, job);
  const d = detail.data;
  const sys = d?.system ?? {};

  // An update of a running application that must close asks first.
  const updateFirst = state === 'updateAvailable' && installed?.running && (installed.requiresClose || releases.data?.releases[0]?.requiresClose !== false);
  const confirmedUpdate = () =>
    s.notify.dialogs.open({
      code: 'D-02',
      title: t('detail.confirm.close', { app: app.name }),
      priority: 'decision',
      userInitiated: true,
      buttons: [
        { label: t('common.cancel'), name: 'cancel' },
        {
          label: t('store.update'),
          name: 'update',
          primary: true,
          run: () => void s.platform.requestCloseApp(app.id).catch(() => {}).then(() => installFromStore(s, app.id, 'update', app.latest, app.name)),
        },
      ],
    });

  return (
    <section className="page app-detail" data-page="APPD">
      <Link to="/store">{t('detail.back')}</Link>
      <header className="detail-head">
        <AppMark name={app.name} color={app.color} icon={app.icon} />
        <div>
          <h1>{app.name}</h1>
          {app.summary && <p>{app.summary}</p>}
          {installed?.running && (
            <p className="running" data-testid="detail-running">
              {t('store.card.running')}
            </p>
          )}
        </div>
        <div className="card-actions">
          {updateFirst ? (
            <button type="button" className="primary" onClick={confirmedUpdate}>
              {t('store.update')}
            </button>
          ) : (
            <AppActions app={app} state={state} installed={installed} job={job} />
          )}
        </div>
      </header>
      {detail.isError && <p className="notice">{t('detail.err.load')}</p>}
      {d?.description && (
        <section>
          <h2>{t('detail.about')}</h2>
          {d.description.split('\n').map((line, i) => (
            <p key={i}>{line}</p>
          ))}
        </section>
      )}
      {(d?.screenshots?.length ?? 0) > 0 && (
        <section className="screenshots">
          <h2>{t('detail.screenshots')}</h2>
          <div className="card-grid">
            {d!.screenshots!.map((shot, i) => (
              <figure key={i} className="shot" style={{ borderColor: typeof app.color === 'string' ? app.color : undefined }}>
                {typeof shot.url === 'string' && shot.url.startsWith('https://') ? <img src={shot.url} alt={shot.caption ?? ''} /> : <div className="shot-frame" aria-hidden="true" />}
                <figcaption>{shot.caption}</figcaption>
              </figure>
            ))}
          </div>
        </section>
      )}
      <section>
        <h2>{t('detail.system')}</h2>
        <dl className="facts">
          <dt>{t('detail.sys.size')}</dt>
          <dd>{typeof sys.size === 'number' ? installedSizeText(sys.size) : '–'}</dd>
          <dt>{t('detail.sys.version')}</dt>
          <dd>{sys.version ?? app.latest ?? '–'}</dd>
          <dt>{t('detail.sys.os')}</dt>
          <dd>{sys.os ?? '–'}</dd>
          <dt>{t('detail.sys.gpu')}</dt>
          <dd>{sys.gpu ?? '–'}</dd>
          <dt>{t('detail.sys.languages')}</dt>
          <dd>{texts(sys.languages).join(', ') || '–'}</dd>
        </dl>
      </section>
      <section>
        <h2>{t('detail.history')}</h2>
        {releases.isError && <p className="muted">{t('detail.err.load')}</p>}
        <ul className="history">
          {(releases.data?.releases ?? []).map((r) => (
            <li key={r.version}>
              <strong>{r.version}</strong>
              {r.date && !Number.isNaN(Date.parse(r.date)) && <span className="muted"> · {formatDate(Date.parse(r.date))}</span>}
              {r.revoked && <span className="tag">{t('detail.revoked')}</span>}
              {r.notes && <p>{r.notes}</p>}
            </li>
          ))}
        </ul>
      </section>
      <section>
        <h2>{t('detail.support')}</h2>
        <ul>
          {typeof d?.docs === 'string' && d.docs.startsWith('https://') && (
            <li>
              <button type="button" className="link" onClick={() => void openLink({ platform: s.platform, runtime: s.notify, ownDomains: BUILD.ownDomains }, d.docs!)}>
                {t('detail.docs')}
              </button>
            </li>
          )}
          <li>
            <Link to={routeWith('/report', { app: id })}>{t('detail.report')}</Link>
          </li>
        </ul>
      </section>
      {plugins.length > 0 && (
        <section>
          <h2>{t('detail.plugins')}</h2>
          <ul>
            {plugins.map((p) => (
              <li key={p.id}>
                <strong>{p.name ?? p.id}</strong> {p.summary && <span className="muted">{p.summary}</span>}
              </li>
            ))}
          </ul>
          <Link to={routeWith('/store/plugins', { app: id })}>{t('detail.plugins.manage')}</Link>
        </section>
      )}
    </section>
  );
}
