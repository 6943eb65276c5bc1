// "/soon/:id": a coming application’s preview and the switch to be told when it launches,
// kept on the account.

import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { Link, useParams } from 'react-router-dom';
import { isApiError } from '../api/errors';
import { path } from '../api/client';
import { appsKeys, useCatalog } from '../apps/data';
import { AppMark } from '../apps/parts';
import { StateCard } from '../components/StateCard';
import { t } from '../i18n/format';
import { useServices, useSlice } from '../shell/context';
import { routeFor, routeWith } from '../shell/routes';
import type { Services } from '../shell/services';

export const WATCH_PENDING_KEY = 'watch.pending';

/** Turns the watch of an application on or off on the account. */
export async function setWatch(s: Services, id: string, on: boolean): Promise<void> {
  await s.api.request(on ? 'PUT' : 'DELETE', path`/api/me/watch/${id}`);
}

export default function SoonDetail() {
  const { id = '' } = useParams();
  const s = useServices();
  const qc = useQueryClient();
  const signedIn = useSlice(s.session.store, (st) => st.status === 'signedIn');
  const catalog = useCatalog(s);
  const watch = useQuery({
    queryKey: appsKeys.watch(),
    enabled: signedIn,
    retry: false,
    queryFn: async () => {
      const r = await s.api.get<{ topics?: unknown }>('/api/me/watch');
      return Array.isArray(r?.topics) ? r.topics.filter((x): x is string => typeof x === 'string') : [];
    },
  });
  const [busy, setBusy] = useState(false);

  // A switch asked for before sign-in is turned on once the user is back.
  useEffect(() => {
    if (!signedIn) return;
    void s.platform
      .storageGet(WATCH_PENDING_KEY)
      .then(async (pending) => {
        if (pending !== id) return;
        await setWatch(s, id, true);
        await s.platform.storageRemove(WATCH_PENDING_KEY);
        await qc.invalidateQueries({ queryKey: appsKeys.watch() });
        s.notify.toasts.show({ kind: 'success', code: 'T-07', title: t('soon.notify.toastOn') });
      })
      .catch(() => {});
  }, [s, qc, id, signedIn]);

  const askSignIn = () =>
    s.notify.dialogs.open({
      code: 'D-00',
      title: t('soon.signinPrompt.title'),
      body: t('soon.signinPrompt.body'),
      priority: 'decision',
      userInitiated: true,
      buttons: [
        { label: t('common.cancel'), name: 'cancel' },
        {
          label: t('soon.signinPrompt.signin'),
          name: 'signin',
          primary: true,
          run: () => void s.platform.storageSet(WATCH_PENDING_KEY, id).finally(() => s.navigate(routeWith('/signin', { next: routeFor('/soon/', id) }))),
        },
      ],
    });

  const toggle = async (on: boolean) => {
    if (!signedIn) {
      askSignIn();
      return;
    }
    setBusy(true);
    try {
      await setWatch(s, id, on);
      await qc.invalidateQueries({ queryKey: appsKeys.watch() });
      s.notify.toasts.show({ kind: 'success', code: 'T-07', title: t(on ? 'soon.notify.toastOn' : 'soon.notify.toastOff') });
    } catch (err) {
      if (isApiError(err) && err.status === 401) {
        askSignIn();
        return;
      }
      s.notify.toasts.show({
        kind: 'error',
        code: 'E-POP-001',
        title: t('soon.notify.err'),
        dedupeKey: 'soon:watch:' + id,
        userInitiated: true,
        actions: [{ label: t('common.retry'), name: 'retry', run: () => void toggle(on) }],
      });
    } finally {
      setBusy(false);
    }
  };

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
  const on = watch.data?.includes(id) ?? false;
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
      <label className="switch">
        <input type="checkbox" checked={on} disabled={busy || (signedIn && watch.isPending)} onChange={(e) => void toggle(e.target.checked)} />
        {t('soon.notify.label')}
      </label>
      {watch.isError && <p className="muted">{t('soon.notify.err')}</p>}
    </section>
  );
}
