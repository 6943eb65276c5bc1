// The layouts without side navigation: `full` (banners and the page on white) and `tray` (the
// page, 320 pixels wide); the `shell` layout is in layouts.tsx.

import { Suspense } from 'react';
import { Outlet, useLocation } from 'react-router-dom';
import { LanguageChoice } from '../components/LanguageChoice';
import { t } from '../i18n/format';
import { BannerStrip, DialogHost, ToastHost } from './hosts';
import { findRoute } from './routes';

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

/** The pages before sign-in, where the language can be chosen. */
const LANGUAGE_ROUTES: ReadonlySet<string> = new Set(['WEL', 'SIGNIN', 'SIGNUP', 'REC']);

export function FullLayout() {
  const { pathname } = useLocation();
  return (
    <div className="layout-full">
      {LANGUAGE_ROUTES.has(findRoute(pathname)?.code ?? '') && <LanguageChoice />}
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
