// "/soon/:id": a coming application’s preview and the switch to be told when it launches,
// kept on the account.

import { Link, useParams } from 'react-router-dom';
import { useCatalog } from '../apps/data';
import { AppMark } from '../apps/parts';
import { StateCard } from '../components/StateCard';
import { WatchSwitch } from '../components/WatchSwitch';
import { t } from '../i18n/format';
import { useServices } from '../shell/context';
import { routeFor } from '../shell/routes';

export default function SoonDetail() {
  const { id = '' } = useParams();
  const s = useServices();
  const catalog = useCatalog(s);

  if (catalog.isPending) return <p className="page-loading">{t('common.loading')}</p>;
  const app = catalog.data?.data.apps.find((a) => a.id === id);
  if (!app) {
    return (
      <section className="page soon-detail" data-page="SOON">
        <StateCard kind="empty" />
        <Link to="/store">{t('detail.back')}</Link>
      </section>
    );
  }
  return (
    <section className="page soon-detail" data-page="SOON">
      <Link to="/store">{t('detail.back')}</Link>
      <header className="detail-head">
        <AppMark name={app.name} color={app.color} icon={app.icon} />
        <div>
          <h1>{app.name}</h1>
          {typeof app.eta === 'string' && <p className="muted">{t('store.apps.soon.eta', { eta: app.eta })}</p>}
        </div>
      </header>
      {app.summary && <p>{app.summary}</p>}
      {typeof app.preview === 'string' && <p>{app.preview}</p>}
      <WatchSwitch id={id} label={t('soon.notify.label')} returnTo={routeFor('/soon/', id)} />
    </section>
  );
}
