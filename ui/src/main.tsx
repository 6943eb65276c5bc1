import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App, newQueryClient } from './App';
import { prefetchHome } from './home/queries';
import { getPlatform, type Platform } from './platform';
import { serviceBaseFor } from './shell/config';
import { whenFirstPageDrawn } from './shell/firstPage';
import { likelyFirstPage, preloadFirstPage, preloadPagesWhenIdle, rememberFirstPage } from './shell/pages';
import { createServices } from './shell/services';
import { firstRoute, roleOf, startPage } from './shell/startup';
import './styles.css';

/** A page that is not shown draws no frames: it waits at most this long for its first paint. */
const FIRST_PAINT_WAIT_MS = 1000;

function start(platform: Platform, root: HTMLElement): void {
  const firstHash = location.hash;
  const painted = whenFirstPageDrawn(root);
  const shown = document.visibilityState === 'visible';
  const settled = shown ? Promise.race([painted, new Promise((done) => setTimeout(done, FIRST_PAINT_WAIT_MS))]) : Promise.resolve();
  const services = createServices(platform, { role: roleOf(firstHash), apiBase: serviceBaseFor(globalThis) });
  // The page's services start first, the session's restore with them: a returning user's start
  // route waits for that restore, and the scripts and data asked for below do not hold it up.
  const replaceHash = (hash: string) => history.replaceState(history.state, '', hash === '#' ? location.pathname + location.search : hash);
  startPage(services, firstHash, replaceHash, settled);
  preloadFirstPage(firstHash, services.local);
  // A start that leads to home, or to sign-in and from there to home, asks for home's data at once,
  // while the session is restored, rather than once home is mounted.
  const queryClient = newQueryClient();
  const likely = likelyFirstPage(firstHash, services.local);
  if (services.role === 'main' && (likely === '/main' || likely === '/signin')) prefetchHome(queryClient, services);
  // The page is drawn once the start route is known, at its first page; the router and the frame
  // are set up meanwhile.
  const first = firstRoute(services, location.hash).then((route) => {
    if (route !== null) rememberFirstPage(route, services.local);
    return route;
  });
  createRoot(root).render(
    <StrictMode>
      <App services={services} firstRoute={first} queryClient={queryClient} />
    </StrictMode>,
  );
  // The main window's other pages load after the first one is on screen, while the page idles;
  // the root element's data-preloaded lists those that are in.
  if (services.role === 'main') {
    const preloaded: string[] = [];
    void painted.then(() =>
      preloadPagesWhenIdle((page) => {
        preloaded.push(page);
        root.dataset.preloaded = preloaded.join(' ');
      }),
    );
  }
}

const root = document.getElementById('root');
if (root) void getPlatform().then((platform) => start(platform, root));
