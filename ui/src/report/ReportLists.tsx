// The report page's lists: reports waiting in the outbox, the reports already sent (the
// account's, or the ones sent anonymously from this computer, a copy with its note while the
// service cannot be reached) with one report's replies, and the similar-report hint.

import { useInfiniteQuery, useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { path } from '../api/client';
import { formatDateTime, t } from '../i18n/format';
import { useServices, useSlice } from '../shell/context';
import { routeWith } from '../shell/routes';
import { isCrashItem, readOutboxReport } from './outbox';
import { LIMITS, LIST_CACHE_KEY, replyAllowed, similarReport, statusKey } from './rules';
import { markReportSeen } from './watch';
import { useNow } from '../services/useUsage';
import { cachedReports, cacheReports, readAnon, reportKeys, reportPath } from './send';
import { LoadError } from '../components/LoadError';

export const LIST_REFRESH_MS = 60_000;
const PAGE = 20;

interface SentReport {
  id: string;
  code: string;
  title: string;
  app?: string;
  status: string;
  createdAt?: string;
  updatedAt?: string;
  description?: string;
  replies?: { from: string; text: string; createdAt?: string }[];
}

function useSentReports() {
  const s = useServices();
  const signedIn = useSlice(s.session.store, (st) => st.status === 'signedIn');
  const online = useSlice(s.app, (a) => a.online);
  return useInfiniteQuery({
    queryKey: reportKeys.list(),
    enabled: signedIn && online,
    initialPageParam: null as string | null,
    queryFn: async ({ pageParam }) => {
      const a = await s.api.get<{ items?: SentReport[]; nextCursor?: string | null }>('/api/me/reports', { query: { limit: PAGE, cursor: pageParam ?? undefined } });
      if (pageParam === null) cacheReports(s.local, LIST_CACHE_KEY, a?.items ?? []);
      return a;
    },
    getNextPageParam: (last) => last?.nextCursor ?? null,
    refetchInterval: LIST_REFRESH_MS,
    retry: false,
  });
}

function SimilarHint({ title }: { title: string }) {
  const s = useServices();
  const list = useSentReports();
  const items = list.data?.pages[0]?.items ?? [];
  const match = similarReport(title, items);
  if (!match) return null;
  return (
    <p className="notice" data-testid="dup-hint">
      {t('report.dup.hint', { code: match.code, title: match.title })}{' '}
      <button type="button" className="link" onClick={() => s.navigate(routeWith('/report', { id: match.id }))}>
        {t('common.view')}
      </button>
    </p>
  );
}

function Detail({ id, onClose }: { id: string; onClose: () => void }) {
  const s = useServices();
  const qc = useQueryClient();
  const [text, setText] = useState('');
  const now = useNow();
  const user = useSlice(s.session.store, (st) => st.user?.userId ?? null);
  const one = useQuery({ queryKey: reportKeys.one(id), queryFn: () => s.api.get<SentReport>(reportPath(id)), retry: false });
  const reply = useMutation({
    mutationFn: () => s.api.post<SentReport>(path`/api/me/reports/${id}/replies`, { text: text.trim() }, { idempotent: true }),
    onSuccess: (r) => {
      setText('');
      qc.setQueryData(reportKeys.one(id), r);
      void qc.invalidateQueries({ queryKey: reportKeys.list() });
    },
  });
  const r = one.data;
  // What the user reads here (and their own replies) is no news for the report toasts.
  useEffect(() => {
    if (r && user) markReportSeen(s.local, user, r);
  }, [s, r, user]);
  return (
    <div className="card report-detail" data-testid="report-detail">
      <div className="row spread">
        <h2>{r ? `${r.code} · ${r.title}` : t('common.loading')}</h2>
        <button type="button" onClick={onClose}>
          {t('common.close')}
        </button>
      </div>
      {one.isError && <p className="error">{t('report.list.error')}</p>}
      {r && (
        <>
          <p>
            <span className="status">{t(statusKey(r.status))}</span>
          </p>
          <p className="pre">{r.description}</p>
          <ul className="rows">
            {(r.replies ?? []).map((x, i) => (
              <li key={i}>
                <strong>{x.from === 'user' ? t('report.reply.you') : t('report.reply.support')}</strong>
                <span className="grow pre">{x.text}</span>
                <span className="muted">{x.createdAt ? formatDateTime(Date.parse(x.createdAt)) : ''}</span>
              </li>
            ))}
          </ul>
          {replyAllowed(r.status, r.updatedAt, now) && (
            <form
              onSubmit={(e) => {
                e.preventDefault();
                if (text.trim() !== '' && text.length <= LIMITS.replyMax) reply.mutate();
              }}
            >
              <label className="block">
                {t('report.reply.label')}
                <textarea name="reply" rows={3} value={text} maxLength={LIMITS.replyMax} onChange={(e) => setText(e.target.value)} />
              </label>
              {reply.isError && <p className="error">{t('report.reply.error')}</p>}
              <button type="submit" disabled={reply.isPending || text.trim() === ''}>
                {t('report.reply.send')}
              </button>
            </form>
          )}
        </>
      )}
    </div>
  );
}

function AnonList() {
  const s = useServices();
  const online = useSlice(s.app, (a) => a.online);
  const anon = useQuery({
    queryKey: reportKeys.anon(),
    enabled: online,
    queryFn: async () => {
      const list = await readAnon(s.platform);
      return Promise.all(
        list
          .slice()
          .reverse()
          .map(async (r) => {
            try {
              const st = await s.api.get<{ status?: string }>(path`/api/reports/${r.code}/status`, { query: { clientId: r.clientId } });
              return { ...r, status: st?.status ?? 'new' };
            } catch {
              return { ...r, status: '' };
            }
          }),
      );
    },
    refetchInterval: LIST_REFRESH_MS,
    retry: false,
  });
  if (!anon.data || anon.data.length === 0) return <p className="muted">{t('report.list.empty')}</p>;
  return (
    <ul className="rows">
      {anon.data.map((r) => (
        <li key={r.code}>
          <span className="grow">
            {r.code} · {r.title}
          </span>
          <span className="status">{r.status ? t(statusKey(r.status)) : '—'}</span>
        </li>
      ))}
    </ul>
  );
}

export function ReportLists({ outboxTick, onOutboxChanged, openId }: { outboxTick: number; onOutboxChanged: () => void; openId: string | null }) {
  const s = useServices();
  const signedIn = useSlice(s.session.store, (st) => st.status === 'signedIn');
  const online = useSlice(s.app, (a) => a.online);
  // The report picked on this page, until the address names another one.
  const [picked, setPicked] = useState<{ id: string | null; from: string | null } | null>(null);
  const open = picked && picked.from === openId ? picked.id : openId;
  const setOpen = (id: string | null) => setPicked({ id, from: openId });
  const list = useSentReports();
  const outbox = useQuery({ queryKey: [...reportKeys.outbox(), outboxTick], queryFn: () => s.platform.reportOutboxList(), retry: false });

  // Offline or when the service cannot be reached, the list is a copy: what this page fetched
  // before, else the first page as last fetched (kept in local storage), with the note.
  const unreachable = list.isError || !online;
  const cached = unreachable && !list.data ? cachedReports<SentReport>(s.local, LIST_CACHE_KEY) : null;
  const copy = unreachable && (!!list.data || !!cached);
  const sent = list.data?.pages.flatMap((p) => p?.items ?? []) ?? cached ?? [];
  const queued = (outbox.data ?? []).map((item) => {
    const r = readOutboxReport(item.json);
    let crash: { app: string } | null = null;
    if (!r) {
      try {
        const v: unknown = JSON.parse(item.json);
        if (isCrashItem(v)) crash = { app: v.app };
      } catch {
        crash = null;
      }
    }
    return { item, title: r?.title ?? '', crash };
  });

  const remove = (localId: string) => void s.platform.reportOutboxRemove(localId).finally(onOutboxChanged);

  return (
    <>
      {open && signedIn && <Detail id={open} onClose={() => setOpen(null)} />}
      <div className="card report-list" data-testid="report-list">
        <h2>{t('report.list.title')}</h2>
        {queued.length > 0 && (
          <ul className="rows" data-testid="outbox-list">
            {queued.map(({ item, title, crash }) => (
              <li key={item.localId}>
                <span className="grow">{crash ? t('report.crash.queued', { app: crash.app }) : title}</span>
                <span className="status">{t(statusKey('queued'))}</span>
                {crash && (
                  <button type="button" onClick={() => s.navigate(routeWith('/report', { app: crash.app, crash: '1' }))}>
                    {t('report.crash.write')}
                  </button>
                )}
                <button type="button" onClick={() => remove(item.localId)}>
                  {t('report.queue.remove')}
                </button>
              </li>
            ))}
          </ul>
        )}
        {signedIn ? (
          <>
            {copy && <p className="notice" data-testid="report-list-cached">{t('report.list.cached')}</p>}
            {list.isError && !cached && (
              <LoadError text={t('report.list.error')} onRetry={() => void list.refetch()} />
            )}
            {!online && !list.data && !cached && <p className="muted">{t('svc.offline')}</p>}
            {list.isPending && online && !list.isError && <p className="muted">{t('common.loading')}</p>}
            {list.data && sent.length === 0 && queued.length === 0 && <p className="muted">{t('report.list.empty')}</p>}
            <ul className="rows">
              {sent.map((r) => (
                <li key={r.id}>
                  <button type="button" className="link grow" onClick={() => setOpen(r.id)}>
                    {r.code} · {r.title}
                  </button>
                  <span className="status">{t(statusKey(r.status))}</span>
                  <span className="muted">{r.createdAt ? formatDateTime(Date.parse(r.createdAt)) : ''}</span>
                </li>
              ))}
            </ul>
            {list.hasNextPage && (
              <button type="button" onClick={() => void list.fetchNextPage()}>
                {t('report.list.more')}
              </button>
            )}
          </>
        ) : (
          <AnonList />
        )}
      </div>
    </>
  );
}

ReportLists.SimilarHint = SimilarHint;
