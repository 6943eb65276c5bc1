// View pieces the store, installed, updates and office pages share: the job view hook, the
// application mark (components/AppMark), a job’s progress bar and the loading, stale and error states of a view.

import { useStore } from 'zustand';
import { StateCard } from '../components/StateCard';
import { formatDateTime, t } from '../i18n/format';
import type { JobSnapshot } from '../platform';
import { useServices } from '../shell/context';
import { jobViewOf, type JobViewState } from './jobView';

export { AppMark } from '../components/AppMark';

export function useJobView<U>(pick: (st: JobViewState) => U): U {
  const s = useServices();
  return useStore(jobViewOf(s.platform).store, pick);
}

export function JobBar({ job }: { job: JobSnapshot }) {
  const pct = job.bytesTotal > 0 ? Math.min(100, Math.floor((job.bytesDone / job.bytesTotal) * 100)) : undefined;
  return (
    <div className="job-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct} aria-label={t('store.progress', { percent: pct ?? 0 })}>
      <span style={{ width: `${pct ?? 0}%` }} />
    </div>
  );
}

interface ViewStateProps {
  isPending: boolean;
  isError: boolean;
  stale?: boolean;
  fetchedAt?: number;
  /** Seconds before a retry when the service is busy. */
  busyRetry?: number;
  onRetry: () => void;
}

/** Nothing while data is shown fresh; the stale line, the loading line or the no-catalogue card otherwise. */
export function ViewState({ isPending, isError, stale, fetchedAt, busyRetry, onRetry }: ViewStateProps) {
  if (isPending) return <p className="page-loading">{t('common.loading')}</p>;
  if (isError) return <StateCard kind="nocatalog" onRetry={onRetry} />;
  if (stale && busyRetry !== undefined) return <StateCard kind="server" retryInSeconds={busyRetry} onRetry={onRetry} />;
  if (stale && fetchedAt) {
    return (
      <p className="notice" role="status">
        {t('store.stale', { time: formatDateTime(fetchedAt) })}{' '}
        <button type="button" className="link" onClick={onRetry}>
          {t('common.retry')}
        </button>
      </p>
    );
  }
  return null;
}
