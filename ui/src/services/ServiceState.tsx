// The states of a page built on the account snapshot before it has data (loading, offline,
// failed with a retry), and the line that says when the figures were fetched.

import type { UseQueryResult } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import { formatTime, t } from '../i18n/format';
import type { UsageSnapshot } from './usage';
import { useSignedInOnline } from './useUsage';

export function ServiceState({ head, query }: { head: ReactNode; query: UseQueryResult<unknown> }) {
  const { online } = useSignedInOnline();
  let body: ReactNode;
  if (!online) body = <p>{t('svc.offline')}</p>;
  else if (query.isError)
    body = (
      <>
        <p className="error" role="alert">
          {t('svc.err.load')}
        </p>
        <button type="button" onClick={() => void query.refetch()}>
          {t('common.retry')}
        </button>
      </>
    );
  else body = <p className="muted">{t('common.loading')}</p>;
  return (
    <section className="page services-page">
      {head}
      <div className="state-card">{body}</div>
    </section>
  );
}

export function UsageStamp({ query }: { query: UseQueryResult<UsageSnapshot> }) {
  if (!query.data) return null;
  const stale = query.isError;
  return (
    <p className={'muted stamp' + (stale ? ' stale' : '')}>
      {t('svc.fetchedAt', { time: formatTime(query.data.fetchedAt) })}
      {stale && (
        <>
          {' · '}
          {t('frame.widget.stale')}{' '}
          <button type="button" className="link" onClick={() => void query.refetch()}>
            {t('common.retry')}
          </button>
        </>
      )}
    </p>
  );
}
