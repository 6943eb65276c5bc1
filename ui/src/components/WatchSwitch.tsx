// The switch to be told when something announced opens (a coming application, the courses),
// kept on the account's watch list: GET "/api/me/watch" (topics), PUT or DELETE
// "/api/me/watch/{id}". Signed out, or when the service no longer knows the session, it asks
// to sign in and turns itself on afterwards.

import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { isApiError } from '../api/errors';
import { path } from '../api/client';
import { t } from '../i18n/format';
import { useServices, useSlice } from '../shell/context';
import { routeWith } from '../shell/routes';
import type { Services } from '../shell/services';

/** Storage key of the watch asked for before sign-in. */
export const WATCH_PENDING_KEY = 'watch.pending';

export const watchKeys = { topics: () => ['watch', 'topics'] as const };

/** The account's watched topics; ids that are not texts are left out. */
export async function fetchWatched(s: Services): Promise<string[]> {
  const r = await s.api.get<{ topics?: unknown }>('/api/me/watch');
  return Array.isArray(r?.topics) ? r.topics.filter((x): x is string => typeof x === 'string') : [];
}

/** Turns the watch of `id` on or off on the account. */
export async function setWatch(s: Services, id: string, on: boolean): Promise<void> {
  await s.api.request(on ? 'PUT' : 'DELETE', path`/api/me/watch/${id}`);
}

/** Text keys of the switch's toasts and its failure. */
export interface WatchTexts {
  on: string;
  off: string;
  failed: string;
}
const APP_TEXTS: WatchTexts = { on: 'soon.notify.toastOn', off: 'soon.notify.toastOff', failed: 'soon.notify.err' };

/**
 * `id`: what is watched; `label`: the switch's text; `returnTo`: the route sign-in comes back
 * to; `texts`: the toasts (an application's launch by default). A failure offers a retry.
 */
export function WatchSwitch({ id, label, returnTo, texts = APP_TEXTS }: { id: string; label: string; returnTo: string; texts?: WatchTexts }) {
  const s = useServices();
  const qc = useQueryClient();
  const signedIn = useSlice(s.session.store, (st) => st.status === 'signedIn');
  const online = useSlice(s.app, (a) => a.online);
  const watch = useQuery({ queryKey: watchKeys.topics(), enabled: signedIn && online, retry: false, queryFn: () => fetchWatched(s) });
  const [busy, setBusy] = useState(false);
  // The state asked for while its request runs.
  const [asked, setAsked] = useState<boolean | null>(null);

  // A switch asked for before sign-in is turned on once the user is back.
  useEffect(() => {
    if (!signedIn) return;
    void s.platform
      .storageGet(WATCH_PENDING_KEY)
      .then(async (pending) => {
        if (pending !== id) return;
        await setWatch(s, id, true);
        await s.platform.storageRemove(WATCH_PENDING_KEY);
        await qc.invalidateQueries({ queryKey: watchKeys.topics() });
        s.notify.toasts.show({ kind: 'success', code: 'T-07', title: t(texts.on) });
      })
      .catch(() => {});
  }, [s, qc, id, signedIn, texts]);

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
          run: () => void s.platform.storageSet(WATCH_PENDING_KEY, id).finally(() => s.navigate(routeWith('/signin', { next: returnTo }))),
        },
      ],
    });

  const toggle = async (on: boolean) => {
    if (!signedIn) {
      askSignIn();
      return;
    }
    setBusy(true);
    setAsked(on);
    try {
      await setWatch(s, id, on);
      await qc.invalidateQueries({ queryKey: watchKeys.topics() });
      s.notify.toasts.show({ kind: 'success', code: 'T-07', title: t(on ? texts.on : texts.off), dedupeKey: 'watch:' + id });
    } catch (err) {
      if (isApiError(err) && err.status === 401) {
        askSignIn();
        return;
      }
      s.notify.toasts.show({
        kind: 'error',
        code: 'E-POP-001',
        title: t(texts.failed),
        dedupeKey: 'watch:' + id,
        userInitiated: true,
        actions: [{ label: t('common.retry'), name: 'retry', run: () => void toggle(on) }],
      });
    } finally {
      setAsked(null);
      setBusy(false);
    }
  };

  const on = asked ?? watch.data?.includes(id) ?? false;
  return (
    <>
      <label className="switch">
        <input type="checkbox" checked={on} disabled={busy || (signedIn && (watch.isPending || !online))} onChange={(e) => void toggle(e.target.checked)} />
        {label}
      </label>
      {watch.isError && (
        <p className="muted" role="status">
          {t(texts.failed)}{' '}
          <button type="button" className="link" onClick={() => void watch.refetch()}>
            {t('common.retry')}
          </button>
        </p>
      )}
    </>
  );
}
