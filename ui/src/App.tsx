// The page: data cache, hash router, layouts, the sign-in guard, the start route and titles.

import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { createContext, Suspense, useContext, useEffect, useState, type ReactNode } from 'react';
import { flushSync } from 'react-dom';
import {
  createHashRouter,
  Navigate,
  Outlet,
  RouterProvider,
  useLocation,
  useNavigate,
  useRouteError,
  type RouteObject,
} from 'react-router-dom';
import { t } from './i18n/format';
import { languageStore } from './i18n/language';
import { ServicesContext, useServices, useSlice } from './shell/context';
import { FirstPage, markFirstPageDrawn } from './shell/firstPage';
import { PAGES, ShellLayout } from './shell/pages';
import { FullLayout, TrayLayout } from './shell/plainLayouts';
import { findRoute, guardRedirect, pageTitle, ROUTES, SESSION_FREE_ROUTES, sessionDecidesStart, startRoute, type Layout } from './shell/routes';
import type { Services } from './shell/services';

function Root() {
  const s = useServices();
  const navigate = useNavigate();
  const location = useLocation();
  useEffect(() => {
    s.setNavigator((route) => navigate(route));
    return () => s.setNavigator(null);
  }, [s, navigate]);
  // The pages draw again in a newly chosen language, and not at all before the stored one is in force.
  const lang = useSlice(languageStore, (st) => st.lang);
  const started = useContext(StartedContext);
  const ready = useSlice(languageStore, (st) => st.ready) && started;
  useEffect(() => {
    if (ready) document.title = pageTitle(location.pathname);
  }, [location.pathname, lang, ready]);
  return ready ? <Outlet key={lang} /> : null;
}

/** Shows its page only to a signed-in user where the route needs one. */
function Guard({ children }: { children: ReactNode }) {
  const s = useServices();
  const location = useLocation();
  const status = useSlice(s.session.store, (st) => st.status);
  if (status === 'restoring' && !SESSION_FREE_ROUTES.has(findRoute(location.pathname)?.code ?? '')) return null;
  const to = guardRedirect(location.pathname, location.search, status === 'signedIn');
  return to ? <Navigate to={to} replace /> : <>{children}</>;
}

function StartRoute() {
  const s = useServices();
  const status = useSlice(s.session.store, (st) => st.status);
  const [to, setTo] = useState<string | null>(null);
  // The page's first address was decided before the page was drawn (firstRoute); this is "/"
  // visited later, decided on the settings as they are now.
  const [settings] = useState(() => s.platform.settingsGet().catch(() => null));
  useEffect(() => {
    let live = true;
    void settings.then((got) => {
      // The session decides only where both outcomes differ (not for the first run).
      if (status === 'restoring' && sessionDecidesStart(got)) return;
      if (live) setTo(startRoute(got, status === 'signedIn'));
    });
    return () => {
      live = false;
    };
  }, [settings, status]);
  return to ? <Navigate to={to} replace /> : null;
}

function RouteError() {
  const error = useRouteError();
  // The error view is what the page shows: it counts as drawn.
  useEffect(() => markFirstPageDrawn(), []);
  return (
    <section className="page route-error" role="alert">
      <h1>{t('frame.error.title')}</h1>
      <p>{t('frame.error.body')}</p>
      <pre>{error instanceof Error ? error.message : String(error)}</pre>
    </section>
  );
}

const LAYOUTS: Record<Layout, () => ReactNode> = {
  shell: () => (
    <Suspense fallback={null}>
      <ShellLayout />
    </Suspense>
  ),
  full: () => <FullLayout />,
  tray: () => <TrayLayout />,
};

export function buildRoutes(): RouteObject[] {
  const byLayout = (layout: Layout): RouteObject => ({
    element: LAYOUTS[layout](),
    errorElement: <RouteError />,
    children: ROUTES.filter((r) => r.layout === layout).map((r) => {
      const Page = PAGES[r.page]!;
      const element = (
        <Guard>
          <FirstPage>
            <Page />
          </FirstPage>
        </Guard>
      );
      return { path: r.path, element, errorElement: <RouteError /> };
    }),
  });
  return [
    {
      path: '/',
      element: <Root />,
      errorElement: <RouteError />,
      children: [
        { index: true, element: <StartRoute /> },
        byLayout('shell'),
        byLayout('full'),
        byLayout('tray'),
        { path: '*', element: <Navigate to="/main" replace /> },
      ],
    },
  ];
}

/** Whether the page's first address has been settled (firstRoute): no page is drawn before. */
const StartedContext = createContext(true);

/**
 * The page. `firstRoute` settles with where the first address leads (null: it stays); the router
 * and the frame are set up meanwhile, and no page is drawn before it settles.
 */
/** The page's data cache. */
export function newQueryClient(): QueryClient {
  return new QueryClient({ defaultOptions: { queries: { retry: 1, refetchOnWindowFocus: false } } });
}

export function App({
  services,
  firstRoute = Promise.resolve(null),
  queryClient: given,
}: {
  services: Services;
  firstRoute?: Promise<string | null>;
  /** The data cache, when the page has started filling it before it is drawn. */
  queryClient?: QueryClient;
}) {
  const [queryClient] = useState(() => given ?? newQueryClient());
  const [router] = useState(() => createHashRouter(buildRoutes()));
  const [started, setStarted] = useState(false);
  useEffect(() => {
    let live = true;
    void firstRoute
      .catch(() => null)
      .then(async (route) => {
        // Only while the page is still at "/": an address reached meanwhile (a tray action, a
        // deep link) stays. The first page is drawn in one synchronous pass with its effects
        // (its data-first-page mark goes at once), not as a transition rendered in slices that
        // the start's other work stretches.
        if (route !== null && live && router.state.location.pathname === '/') await router.navigate(route, { replace: true, flushSync: true });
        if (live) flushSync(() => setStarted(true));
      });
    return () => {
      live = false;
    };
  }, [router, firstRoute]);
  return (
    <ServicesContext.Provider value={services}>
      <QueryClientProvider client={queryClient}>
        <StartedContext.Provider value={started}>
          <RouterProvider router={router} />
        </StartedContext.Provider>
      </QueryClientProvider>
    </ServicesContext.Provider>
  );
}
