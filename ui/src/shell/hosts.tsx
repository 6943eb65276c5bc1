// The live toast, dialog and banner areas of a page.

import { t } from '../i18n/format';
import { shownBanners } from '../notify/banners';
import { useServices, useSlice } from './context';
import { BannerView, DialogView, ToastView } from './popupViews';

export function BannerStrip() {
  const { notify } = useServices();
  const state = useSlice(notify.banners.store, (s) => s);
  const list = shownBanners(state);
  if (list.length === 0) return null;
  return (
    <div className="banner-strip">
      {list.map((b) => (
        <BannerView key={b.code} banner={b} onDismiss={() => notify.banners.dismiss(b.code)} />
      ))}
    </div>
  );
}

export function ToastHost() {
  const { notify } = useServices();
  const visible = useSlice(notify.toasts.store, (s) => s.visible);
  const inbox = useSlice(notify.toasts.store, (s) => s.inbox);
  return (
    <div className="toast-host" aria-live="polite">
      {visible.map((toast) => (
        <ToastView
          key={toast.id}
          toast={toast}
          onClose={() => notify.toasts.close(toast.id)}
          onAction={(name, closes) => {
            notify.record({ type: 'popup.action', code: toast.code, button: name });
            if (closes) notify.toasts.close(toast.id);
          }}
        />
      ))}
      {inbox.length > 0 && (
        <button type="button" className="toast-inbox" onClick={() => notify.toasts.clearInbox()}>
          {t('pop.inbox.title', { n: inbox.length })}
        </button>
      )}
    </div>
  );
}

export function DialogHost() {
  const { notify } = useServices();
  const current = useSlice(notify.dialogs.store, (s) => s.current);
  if (!current) return null;
  return (
    <div className="dialog-backdrop">
      <DialogView key={current.id} dialog={current} onDone={() => notify.dialogs.close(current.id)} />
    </div>
  );
}
