// The state cards that list pages share: no catalogue, server busy, low disk space, failed
// installer check, empty list and no search result.

import { useEffect, useState } from 'react';
import { formatNumber, GIB, t } from '../i18n/format';

export type StateKind = 'nocatalog' | 'server' | 'disk' | 'verify' | 'empty' | 'noresult';

export const VERIFY_LOCK_AFTER = 3;
export const VERIFY_LOCK_MS = 10 * 60_000;

/** Reload after failed installer checks: locked for 10 minutes after 3 failures in a row. */
export function verifyLockedUntil(failureTimes: readonly number[]): number | null {
  if (failureTimes.length < VERIFY_LOCK_AFTER) return null;
  const third = failureTimes[failureTimes.length - 1]!;
  return third + VERIFY_LOCK_MS;
}

export interface StateCardProps {
  kind: StateKind;
  /** server: seconds until the next try. */
  retryInSeconds?: number;
  /** server, verify and nocatalog: the retry button's action (nocatalog draws one only with it). */
  onRetry?: () => void;
  /** disk: bytes missing, the drives to choose from. */
  needBytes?: number;
  drives?: string[];
  onPickDrive?: (drive: string) => void;
  /** verify: times of the failed checks in a row. */
  failures?: number[];
}

export function StateCard(props: StateCardProps) {
  const [now, setNow] = useState(() => Date.now());
  const countdownEnd = useState(() => Date.now() + (props.retryInSeconds ?? 0) * 1000)[0];
  useEffect(() => {
    if (props.kind !== 'server' && props.kind !== 'verify') return;
    const h = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(h);
  }, [props.kind]);

  const body = () => {
    switch (props.kind) {
      case 'server': {
        const left = Math.max(0, Math.ceil((countdownEnd - now) / 1000));
        return (
          <>
            <p>{t('state.server.body', { seconds: left })}</p>
            <button type="button" disabled={left > 0} onClick={props.onRetry}>
              {t('common.retry')}
            </button>
          </>
        );
      }
      case 'disk':
        return (
          <>
            <p>{t('state.disk.body', { need: formatNumber(Math.ceil(((props.needBytes ?? 0) / GIB) * 10) / 10, 1) })}</p>
            <select aria-label={t('state.disk.title')} onChange={(e) => props.onPickDrive?.(e.target.value)} defaultValue="">
              <option value="" disabled>
                …
              </option>
              {(props.drives ?? []).map((d) => (
                <option key={d} value={d}>
                  {d}
                </option>
              ))}
            </select>
          </>
        );
      case 'verify': {
        const until = verifyLockedUntil(props.failures ?? []);
        const locked = until !== null && until > now;
        return (
          <>
            <p>{t('state.verify.body')}</p>
            {locked && <p className="muted">{t('state.verify.locked', { minutes: Math.ceil((until - now) / 60_000) })}</p>}
            <button type="button" disabled={locked} onClick={props.onRetry}>
              {t('state.reload')}
            </button>
          </>
        );
      }
      case 'nocatalog':
        return (
          <>
            <p>{t('state.nocatalog.body')}</p>
            {props.onRetry && (
              <button type="button" onClick={props.onRetry}>
                {t('common.retry')}
              </button>
            )}
          </>
        );
      default:
        return <p>{t(`state.${props.kind}.body`)}</p>;
    }
  };

  return (
    <div className={`state-card state-${props.kind}`} data-state={props.kind}>
      <h2>{t(`state.${props.kind}.title`)}</h2>
      {body()}
    </div>
  );
}
