// The layouts without side navigation: `full` (banners and the page on white) and `tray` (the
// page, 320 pixels wide); the `shell` layout is in layouts.tsx.

import { Suspense } from 'react';
import { Outlet } from 'react-router-dom';
import { t } from '../i18n/format';
import { BannerStrip, DialogHost, ToastHost } from './hosts';

export function PageFallback() {
  return <div className="page-loading">{t('common.loading')}</div>;
}

/** The banners and the route's page below them. */
export function PageArea() {
  return (
    <>
      <BannerStrip />
      <main className="page-area">
        <Suspense fallback={<PageFallback />}>
          <Outlet />
        </Suspense>
      </main>
    </>
  );
}

export function FullLayout() {
  return (
    <div className="layout-full">
      <PageArea />
      <ToastHost />
      <DialogHost />
    </div>
  );
}

export function TrayLayout() {
  return (
    <div className="layout-tray">
      <Suspense fallback={<PageFallback />}>
        <Outlet />
      </Suspense>
    </div>
  );
}
