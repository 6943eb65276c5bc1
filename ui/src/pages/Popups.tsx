// "/popups": every toast, dialog and banner of the catalogue with sample content.

import { t } from '../i18n/format';
import type { Banner } from '../notify/banners';
import type { DialogInput } from '../notify/dialogs';
import type { ToastInput } from '../notify/toasts';
import { BannerView, DialogView, ToastView } from '../shell/popupViews';

const act = (label: string, name = label) => ({ label: t(label), name });

const TOASTS: ToastInput[] = [
  { code: 'T-01', kind: 'success', title: t('pop.t01.title'), actions: [act('pop.t01.undo', 'undo')] },
  { code: 'T-02', kind: 'info', title: t('pop.t02.title', { app: 'Notes', version: '1.1.0' }), body: t('pop.t02.body'), actions: [act('pop.t02.update', 'update'), act('common.later', 'later')] },
  { code: 'T-03', kind: 'progress', title: t('pop.t03.title', { app: 'Sketch' }), body: t('pop.t03.body', { done: 12, total: 48, seconds: 5, percent: 25 }), progress: 25, actions: [act('pop.t03.cancel', 'cancel')] },
  { code: 'T-04', kind: 'progress', title: t('pop.t04.title', { n: 3 }), actions: [act('pop.t04.view', 'view')] },
  { code: 'T-05', kind: 'success', title: t('pop.t05.title', { app: 'Notes' }), actions: [act('pop.t05.open', 'open')] },
  { code: 'T-06', kind: 'error', title: t('pop.t06.title', { app: 'Sketch' }), body: t('pop.t06.body', { code: 'E-UPD-021' }), actions: [act('pop.t06.retry', 'retry'), act('pop.t06.details', 'details')] },
  { code: 'T-07', kind: 'success', title: t('pop.t07.title') },
  { code: 'T-08', kind: 'warning', title: t('pop.t08.title', { balance: 15 }), actions: [act('pop.t08.topup', 'topup'), act('common.later', 'later')] },
  { code: 'T-09', kind: 'warning', title: t('pop.t09.title', { percent: 96 }), body: t('pop.t09.body', { free: '0,4' }), actions: [act('pop.t09.upgrade', 'upgrade'), act('pop.t09.cleanTrash', 'cleanTrash')] },
  { code: 'T-10', kind: 'error', title: t('pop.t10.title'), actions: [act('common.retry', 'retry'), act('pop.t10.viewFiles', 'viewFiles')] },
  { code: 'T-11', kind: 'success', title: t('pop.t11.title', { code: 'RP-1042' }), actions: [act('pop.t11.view', 'view')] },
  { code: 'T-12', kind: 'info', title: t('pop.t12.title', { code: 'RP-1042' }), actions: [act('common.view', 'view')] },
  { code: 'T-13', kind: 'warning', title: t('pop.t13.title', { code: 'RP-1042' }), actions: [act('pop.t13.reply', 'reply'), act('common.later', 'later')] },
  { code: 'T-14', kind: 'success', title: t('pop.t14.title') },
  { code: 'T-16', kind: 'success', title: t('pop.t16.title') },
  { code: 'T-17', kind: 'success', title: t('pop.t17.title', { amount: 500 }), body: t('pop.t17.body', { balance: 620 }), actions: [act('common.view', 'view')] },
  { code: 'T-18', kind: 'warning', title: 'Bảo trì máy chủ lúc 22:00', body: 'Dịch vụ tạm gián đoạn khoảng 15 phút.', actions: [act('common.view', 'view')] },
  { code: 'E-POP-001', kind: 'error', title: t('pop.err.generic') },
];

const two = (ok: string, cancel = 'common.cancel') => [
  { label: t(cancel), name: 'cancel' },
  { label: t(ok), name: 'ok', primary: true },
];

const DIALOGS: DialogInput[] = [
  { code: 'D-00', title: t('pop.d00.title'), buttons: two('common.confirm') },
  { code: 'D-01', title: t('pop.d01.title', { app: 'Sketch' }), body: t('pop.d01.body'), buttons: two('common.confirm') },
  { code: 'D-02', title: t('pop.d02.title', { app: 'Notes' }), body: t('pop.d02.body'), buttons: two('common.confirm') },
  { code: 'D-03', title: t('pop.d03.title', { app: 'Docs' }), body: t('pop.d03.body', { size: 180 }), buttons: two('common.confirm') },
  { code: 'D-04', title: t('pop.d04.title'), buttons: two('pop.d04.signin', 'pop.d04.signup') },
  { code: 'D-05', title: t('pop.d05.title'), body: t('pop.d05.body', { url: 'https://orvane.example/help' }), check: 'pop.d05.check', buttons: two('common.open') },
  { code: 'D-06', title: t('pop.d06.title'), buttons: two('common.confirm') },
  { code: 'D-07', title: t('pop.d07.title', { version: '0.2.0' }), bullets: ['Mở nhanh bằng phím tắt', 'Cập nhật chạy nền', 'Giao diện gọn hơn'], buttons: two('pop.d07.full', 'common.close') },
  { code: 'D-08', title: t('pop.d08.title'), buttons: two('pop.t08.topup') },
  { code: 'D-09', title: t('pop.d09.title'), buttons: two('pop.d09.upgrade', 'pop.d09.keepLocal') },
  { code: 'D-10', title: t('pop.d10.title'), buttons: two('common.open') },
  { code: 'D-11', title: t('pop.d11.title', { app: 'Notes' }), check: 'pop.d11.check', buttons: two('pop.d11.send', 'pop.d11.skip') },
  { code: 'D-12', title: t('pop.d12.title'), buttons: two('common.confirm') },
  { code: 'D-14', title: t('pop.d14.title'), passive: true, buttons: [] },
  { code: 'D-17', title: 'Ra mắt ứng dụng mới', body: 'Sketch đã có mặt trong cửa hàng.', buttons: two('common.view', 'common.close') },
];

const noop = () => {};
const BANNERS: Banner[] = [
  { code: 'B-09', text: t('pop.b09.body', { title: 'Cảnh báo bảo mật', body: 'Hãy cập nhật Notes ngay.' }), tone: 'error', dismissible: false },
  { code: 'B-01', text: t('pop.b01.full'), tone: 'warning', dismissible: false },
  { code: 'B-03', text: t('pop.b03.body'), tone: 'warning', dismissible: false },
  { code: 'B-04', text: t('pop.b04.body'), tone: 'warning', dismissible: true, action: { label: t('pop.b04.upgrade'), run: noop } },
  { code: 'B-05', text: t('pop.b05.body'), tone: 'warning', dismissible: true, action: { label: t('pop.b05.topup'), run: noop } },
  { code: 'B-02', text: t('pop.b02.body', { version: '0.2.0' }), tone: 'info', dismissible: true, action: { label: t('pop.b02.apply'), run: noop } },
  { code: 'B-07', text: t('pop.b07.body', { text: '22:00 - 22:15 hôm nay.' }), tone: 'info', dismissible: true },
];

export default function Popups() {
  return (
    <section className="page samples">
      <h1>{t('screens.POP')}</h1>
      <h2>{t('pop.page.banners')}</h2>
      <div className="sample-banners">
        {BANNERS.map((b) => (
          <BannerView key={b.code} banner={b} onDismiss={noop} />
        ))}
      </div>
      <h2>{t('pop.page.toasts')}</h2>
      <div className="sample-grid">
        {TOASTS.map((toast) => (
          <figure key={toast.code}>
            <figcaption>{toast.code}</figcaption>
            <ToastView toast={toast} onClose={noop} />
          </figure>
        ))}
      </div>
      <h2>{t('pop.page.dialogs')}</h2>
      <div className="sample-grid">
        {DIALOGS.map((d) => (
          <figure key={d.code}>
            <figcaption>{d.code}</figcaption>
            <DialogView dialog={d} />
          </figure>
        ))}
      </div>
    </section>
  );
}
