import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { getPlatform, type Platform } from './platform';
import { serviceBaseFor } from './shell/config';
import { preloadFirstPage, preloadPagesWhenIdle, rememberFirstPage } from './shell/pages';
import { createServices } from './shell/services';
import { firstRoute, roleOf, startPage } from './shell/startup';
import './styles.css';

/** Settles once the page has put its first elements into `root` and drawn two frames of them. */
function firstPaint(root: HTMLElement): Promise<void> {
  return new Promise((painted) => {
    const drawn = () => requestAnimationFrame(() => requestAnimationFrame(() => painted()));
    if (root.childElementCount > 0) return drawn();
    const watch = new MutationObserver(() => {
      if (root.childElementCount === 0) return;
      watch.disconnect();
      drawn();
    });
    watch.observe(root, { childList: true });
  });
}

/** A page that is not shown draws no frames: it waits at most this long for its first paint. */
const FIRST_PAINT_WAIT_MS = 1000;

function start(platform: Platform, root: HTMLElement): void {
  const firstHash = location.hash;
  const painted = firstPaint(root);
  const shown = document.visibilityState === 'visible';
  const settled = shown ? Promise.race([painted, new Promise((done) => setTimeout(done, FIRST_PAINT_WAIT_MS))]) : Promise.resolve();
  const services = createServices(platform, { role: roleOf(firstHash), apiBase: serviceBaseFor(globalThis) });
  preloadFirstPage(firstHash, services.local);
  const replaceHash = (hash: string) => history.replaceState(history.state, '', hash === '#' ? location.pathname + location.search : hash);
  startPage(services, firstHash, replaceHash, settled);
  // The page is drawn once the start route is known, at its first page; the router and the frame
  // are set up meanwhile.
  const first = firstRoute(services, location.hash).then((route) => {
    if (route !== null) rememberFirstPage(route, services.local);
    return route;
  });
  createRoot(root).render(
    <StrictMode>
      <App services={services} firstRoute={first} />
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
