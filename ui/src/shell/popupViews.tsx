// How toasts, dialogs and banners look; used by the live hosts and by the sample pages.
// Every text from the service is rendered as text, never as markup.

import { useState } from 'react';
import { t } from '../i18n/format';
import { firstSentence, type Banner } from '../notify/banners';
import type { Dialog, DialogInput } from '../notify/dialogs';
import type { Toast, ToastInput } from '../notify/toasts';

export function ToastView({ toast, onClose, onAction }: { toast: Omit<ToastInput, 'duration' | 'persistent'> & { id?: string }; onClose?: () => void; onAction?: (name: string, closes: boolean) => void }) {
  return (
    <div className={`toast toast-${toast.kind}`} role={toast.kind === 'error' ? 'alert' : 'status'} data-code={toast.code} data-id={toast.id} data-testid="toast">
      <div className="toast-text">
        <div className="toast-title">{toast.title}</div>
        {toast.body && <div className="toast-body">{toast.body}</div>}
        {toast.progress !== undefined && (
          <div className="toast-bar" aria-hidden="true">
            <span style={{ width: `${Math.max(0, Math.min(100, toast.progress))}%` }} />
          </div>
        )}
        {toast.actions && toast.actions.length > 0 && (
          <div className="toast-actions">
            {toast.actions.map((a) => (
              <button
                key={a.name}
                type="button"
                onClick={() => {
                  a.run?.();
                  onAction?.(a.name, a.closes !== false);
                }}
              >
                {a.label}
              </button>
            ))}
          </div>
        )}
      </div>
      {onClose && (
        <button type="button" className="toast-close" aria-label={t('common.close')} onClick={onClose}>
          ×
        </button>
      )}
    </div>
  );
}

export function DialogView({ dialog, onDone }: { dialog: DialogInput | Dialog; onDone?: () => void }) {
  const [checked, setChecked] = useState(false);
  return (
    <div className="dialog" role="dialog" aria-modal="true" aria-labelledby={'dlg-' + dialog.code} data-code={dialog.code}>
      <h2 id={'dlg-' + dialog.code}>{dialog.title}</h2>
      {dialog.body && <p>{dialog.body}</p>}
      {dialog.bullets && dialog.bullets.length > 0 && (
        <ul>
          {dialog.bullets.slice(0, 3).map((b) => (
            <li key={b}>{b}</li>
          ))}
        </ul>
      )}
      {dialog.check && (
        <label className="dialog-check">
          <input type="checkbox" checked={checked} onChange={(e) => setChecked(e.target.checked)} /> {t(dialog.check)}
        </label>
      )}
      {dialog.passive && <div className="spinner" aria-hidden="true" />}
      {dialog.buttons.length > 0 && (
        <div className="dialog-buttons">
          {dialog.buttons.map((b) => (
            <button
              key={b.name}
              type="button"
              className={b.primary ? 'primary' : undefined}
              onClick={() => {
                b.run?.(checked);
                onDone?.();
              }}
            >
              {b.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export function BannerView({ banner, onDismiss }: { banner: Banner; onDismiss?: () => void }) {
  const [lead, rest] = firstSentence(banner.text);
  return (
    <div className={`banner banner-${banner.tone}`} role="status" data-code={banner.code}>
      <p>
        <strong>{lead}</strong>
        {rest !== '' && ' '}
        {rest}
      </p>
      {banner.action && (
        <button type="button" onClick={banner.action.run}>
          {banner.action.label}
        </button>
      )}
      {banner.dismissible && onDismiss && (
        <button type="button" className="banner-close" aria-label={t('common.dismiss')} onClick={onDismiss}>
          ×
        </button>
      )}
    </div>
  );
}

export type { Toast };
