// "/notifications": the inbox of server notifications (tabs, day groups, read marks that wait
// for the network, mark all with undo); signed out, the public announcements.

import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { useSearchParams } from 'react-router-dom';
import { formatCount, formatDateTime, t } from '../i18n/format';
import { openLink } from '../notify/externalLinks';
import { readLocal, writeLocal } from '../notify/local';
import { DEFAULT_PREFS, passesPrefs, unreadCount, type NotificationPrefs, type ServerNotification } from '../notify/serverNotifications';
import {
  groupOf,
  imageAllowed,
  inboxOrder,
  inTab,
  keptInbox,
  markAllTarget,
  markFailure,
  PUBLIC_READ_KEY,
  PUBLIC_REFRESH_MS,
  TABS,
  type Group,
  type ReadMark,
  type Tab,
} from '../notifications/inbox';
import { readMarks } from '../notifications/readMarks';
import { BUILD } from '../shell/config';
import { useServices, useSlice } from '../shell/context';
import { useNow } from '../services/useUsage';
import { isSafeTarget } from '../shell/routes';
import '../services/services.css';
import { LoadError } from '../components/LoadError';

const listKey = ['notifications', 'list'] as const;
const prefsKey = ['notifications', 'prefs'] as const;
const publicKey = ['notifications', 'public'] as const;
const GROUPS: Group[] = ['today', 'week', 'older'];
const TYPE_NAMES = new Set(['urgent', 'update', 'account', 'news', 'promo', 'maintenance']);

type Item = ServerNotification & { image?: string | null; cta?: (ServerNotification['cta'] & { appId?: string }) | null };

function Entry({ n, onOpen, highlight }: { n: Item; onOpen: (n: Item) => void; highlight: boolean }) {
  const s = useServices();
  const [gone, setGone] = useState(false);
  const ref = useRef<HTMLLIElement>(null);
  useEffect(() => {
    if (highlight) ref.current?.scrollIntoView?.({ block: 'center' });
  }, [highlight]);
  const runCta = async () => {
    const cta = n.cta;
    if (!cta) return;
    if (cta.appId) {
      const catalog = await s.service.catalog().catch(() => null);
      if (!catalog || !catalog.apps.some((a) => a.id === cta.appId)) return setGone(true);
    }
    if (cta.route && isSafeTarget(cta.route)) s.navigate(cta.route);
    else if (cta.url) await openLink({ platform: s.platform, runtime: s.notify, ownDomains: BUILD.ownDomains }, cta.url);
  };
  return (
    <li ref={ref} className={'noti' + (n.read ? '' : ' unread') + (n.type === 'urgent' ? ' urgent' : '') + (highlight ? ' highlight' : '')} data-id={n.id}>
      <button type="button" className="noti-main" onClick={() => onOpen(n)} aria-label={(n.read ? '' : t('noti.unread') + ': ') + n.title}>
        <strong>{n.title}</strong>
        {n.body && <span className="pre">{n.body}</span>}
        <small className="muted">
          {t(`noti.type.${TYPE_NAMES.has(n.type) ? n.type : 'news'}`)}
          {n.createdAt ? ' · ' + formatDateTime(Date.parse(n.createdAt)) : ''}
        </small>
      </button>
      {imageAllowed(n.image, BUILD.ownDomains) && <img src={n.image!} alt="" className="noti-image" />}
      {n.cta && (n.cta.route || n.cta.url) && (
        <button type="button" onClick={() => void runCta()}>
          {n.cta.label || t('common.view')}
        </button>
      )}
      {gone && <p className="error">{t('noti.err.gone')}</p>}
    </li>
  );
}

function Inbox({ items, onOpen, highlight, tab }: { items: Item[]; onOpen: (n: Item) => void; highlight: string | null; tab: Tab }) {
  const now = useNow();
  const shown = items.filter((n) => inTab(n, tab)).sort(inboxOrder);
  if (shown.length === 0) return <p className="muted">{t('noti.empty')}</p>;
  return (
    <>
      {GROUPS.map((g) => {
        const list = shown.filter((n) => groupOf(n.createdAt, now) === g);
        if (list.length === 0) return null;
        return (
          <div key={g}>
            <h3>{t(`noti.group.${g}`)}</h3>
            <ul className="rows noti-list">
              {list.map((n) => (
                <Entry key={n.id} n={n} onOpen={onOpen} highlight={highlight === n.id} />
              ))}
            </ul>
          </div>
        );
      })}
    </>
  );
}

function PublicAnnouncements() {
  const s = useServices();
  const qc = useQueryClient();
  const [readIds, setReadIds] = useState<string[]>(() => readLocal<string[]>(s.local, PUBLIC_READ_KEY, [], Array.isArray));
  const now = useNow();
  const pub = useQuery({
    queryKey: publicKey,
    queryFn: () => s.api.get<{ items?: Item[] }>('/api/announcements/public', { noRefresh: true }),
    refetchInterval: PUBLIC_REFRESH_MS,
    retry: false,
  });
  useEffect(() => s.platform.on('window-focus', () => void qc.invalidateQueries({ queryKey: publicKey })), [s, qc]);
  const items = keptInbox(pub.data?.items ?? [], now).map((n) => ({ ...n, read: readIds.includes(n.id) }));
  const open = (n: Item) => {
    if (readIds.includes(n.id)) return;
    const next = [...readIds, n.id].slice(-400);
    setReadIds(next);
    writeLocal(s.local, PUBLIC_READ_KEY, next);
  };
  return (
    <section className="page services-page notifications">
      <h1>{t('noti.title')}</h1>
      <p className="notice">
        {t('noti.signedOut')}{' '}
        <button type="button" className="link" onClick={() => s.navigate('/signin?next=%2Fnotifications')}>
          {t('noti.signIn')}
        </button>
      </p>
      <div className="card">
        {pub.isError && (
          <LoadError text={t('noti.err.load')} onRetry={() => void pub.refetch()} />
        )}
        {pub.isPending && !pub.isError && <p className="muted">{t('common.loading')}</p>}
        {pub.data && <Inbox items={items} onOpen={open} highlight={null} tab="all" />}
      </div>
    </section>
  );
}

export default function Notifications() {
  const s = useServices();
  const signedIn = useSlice(s.session.store, (st) => st.status === 'signedIn');
  if (!signedIn) return <PublicAnnouncements />;
  return <SignedInInbox />;
}

function SignedInInbox() {
  const s = useServices();
  const qc = useQueryClient();
  const [params] = useSearchParams();
  const online = useSlice(s.app, (a) => a.online);
  const [tab, setTab] = useState<Tab>('all');
  const [error, setError] = useState<string | null>(null);
  const marks = readMarks(s);
  const highlight = params.get('id');
  const now = useNow();

  const list = useQuery({
    queryKey: listKey,
    enabled: online,
    queryFn: () => s.api.get<{ items?: Item[] }>('/api/me/notifications'),
    retry: false,
  });
  const prefs = useQuery({
    queryKey: prefsKey,
    enabled: online,
    queryFn: async () => ({ ...DEFAULT_PREFS, ...((await s.api.get<Partial<NotificationPrefs>>('/api/me/notification-prefs').catch(() => ({}))) ?? {}) }),
    retry: false,
  });
  const p = prefs.data ?? DEFAULT_PREFS;
  const items: Item[] = keptInbox((list.data?.items ?? []).filter((n) => passesPrefs(n, p)), now);

  // The badge follows what this page changes.
  useEffect(() => {
    if (!list.data) return;
    const rs = s.notify.state.getState();
    s.app.setState({ unread: unreadCount(list.data.items ?? [], p, Date.now(), rs.pauseStartedAt, s.notify.isPaused()) });
  }, [s, list.data, p]);

  // The window coming to the front, and marks that waited for the network going out (the
  // background work sends them), bring the list up to date.
  useEffect(() => {
    const refetch = () => void qc.invalidateQueries({ queryKey: ['notifications'] });
    const offFocus = s.platform.on('window-focus', refetch);
    const offReplayed = marks.onReplayed(refetch);
    return () => {
      offFocus();
      offReplayed();
    };
  }, [s, qc, marks]);

  const setRead = (ids: string[], read: boolean) =>
    qc.setQueryData<{ items?: Item[] }>(listKey, (old) => (old ? { ...old, items: (old.items ?? []).map((n) => (ids.includes(n.id) ? { ...n, read } : n)) } : old));

  const mark = async (m: ReadMark, ids: string[], read: boolean) => {
    setError(null);
    setRead(ids, read);
    try {
      await marks.send(m);
    } catch (err) {
      if (markFailure(err) === 'queue') marks.queue.push(m);
      else {
        setRead(ids, !read);
        setError('noti.err.mark');
      }
    }
  };

  const open = (n: Item) => {
    if (!n.read) void mark({ ids: [n.id], read: true }, [n.id], true);
  };

  // Opening "/notifications?id=" marks that item read.
  const opened = useRef<string | null>(null);
  useEffect(() => {
    const n = items.find((x) => x.id === highlight);
    if (n && opened.current !== n.id) {
      opened.current = n.id;
      open(n);
    }
  });

  const markAll = async () => {
    const target = markAllTarget(items);
    if (!target) return;
    await mark({ all: true, upToSeq: target.upToSeq }, target.ids, true);
    s.notify.toasts.show({
      kind: 'success',
      code: 'T-01',
      title: t('noti.allRead', { count: target.ids.length }),
      userInitiated: true,
      actions: [{ label: t('noti.undo'), name: 'undo', run: () => void mark({ ids: target.ids, read: false }, target.ids, false) }],
    });
  };

  const counts = Object.fromEntries(TABS.map((tb) => [tb, items.filter((n) => inTab(n, tb) && !n.read).length])) as Record<Tab, number>;
  return (
    <section className="page services-page notifications">
      <div className="row spread">
        <h1>{t('noti.title')}</h1>
        <button type="button" onClick={() => void markAll()} disabled={!markAllTarget(items)}>
          {t('noti.markAll')}
        </button>
      </div>
      <div className="row tabs" role="tablist">
        {TABS.map((tb) => (
          <button key={tb} type="button" role="tab" aria-selected={tab === tb} className={tab === tb ? 'primary' : undefined} onClick={() => setTab(tb)}>
            {t(`noti.tab.${tb}`)}
            {counts[tb] > 0 && <span className="badge">{formatCount(counts[tb])}</span>}
          </button>
        ))}
      </div>
      {error && (
        <p className="error" role="alert">
          {t(error)}
        </p>
      )}
      <div className="card">
        {!online && !list.data && <p className="muted">{t('svc.offline')}</p>}
        {list.isError && (
          <LoadError text={t('noti.err.load')} onRetry={() => void list.refetch()} />
        )}
        {list.isPending && online && !list.isError && <p className="muted">{t('common.loading')}</p>}
        {list.data && <Inbox items={items} onOpen={open} highlight={highlight} tab={tab} />}
      </div>
    </section>
  );
}
