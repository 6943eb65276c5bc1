// The dialog shown when the account is in use on as many computers as it may be: the person
// picks one to sign out, and sign-in goes on here.

import { useEffect, useRef } from 'react';
import { formatDateTime, t } from '../i18n/format';
import type { LimitState } from './deviceLimit';

export interface DeviceLimitDialogProps {
  state: LimitState;
  error: string | null;
  busy: boolean;
  onRelease(deviceId: string): void;
  onCancel(): void;
}

export function DeviceLimitDialog({ state, error, busy, onRelease, onCancel }: DeviceLimitDialogProps) {
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    first.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onCancel();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [onCancel]);
  return (
    <div className="dialog-backdrop">
      <div className="dialog device-limit" role="dialog" aria-modal="true" aria-labelledby="device-limit-title">
        <h2 id="device-limit-title">{t('acc.limit.title', { limit: state.limit })}</h2>
        <p>{t('acc.limit.body')}</p>
        {error && (
          <p className="error" role="alert">
            {t(error)}
          </p>
        )}
        <ul className="device-list">
          {state.devices.map((d, i) => (
            <li key={d.id}>
              <span>
                <strong>{d.name}</strong>
                <small className="muted">{d.lastSeen === null ? t('acc.devices.never') : t('acc.devices.lastSeen', { at: formatDateTime(d.lastSeen) })}</small>
              </span>
              <button type="button" ref={i === 0 ? first : undefined} disabled={busy} onClick={() => onRelease(d.id)} aria-label={t('acc.limit.releaseNamed', { name: d.name })}>
                {t('acc.limit.release')}
              </button>
            </li>
          ))}
        </ul>
        <div className="dialog-buttons">
          <button type="button" onClick={onCancel}>
            {t('common.cancel')}
          </button>
        </div>
      </div>
    </div>
  );
}
