import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { getPlatform, type Platform } from './platform';
import { serviceBaseFor } from './shell/config';
import { preloadFirstPage, preloadPagesWhenIdle } from './shell/pages';
import { createServices } from './shell/services';
import { roleOf, startPage } from './shell/startup';
import './styles.css';

/** Runs `then` once the page has put its first elements into `root` and drawn a frame of them. */
function afterFirstPaint(root: HTMLElement, then: () => void): void {
  const painted = () => {
    requestAnimationFrame(() => requestAnimationFrame(then));
  };
  if (root.childElementCount > 0) return painted();
  const watch = new MutationObserver(() => {
    if (root.childElementCount === 0) return;
    watch.disconnect();
    painted();
  });
  watch.observe(root, { childList: true });
}

function start(platform: Platform): void {
  const firstHash = location.hash;
  preloadFirstPage(firstHash);
  const services = createServices(platform, { role: roleOf(firstHash), apiBase: serviceBaseFor(globalThis) });
  startPage(services, firstHash, (hash) => history.replaceState(history.state, '', hash === '#' ? location.pathname + location.search : hash));
  const root = document.getElementById('root');
  if (!root) return;
  createRoot(root).render(
    <StrictMode>
      <App services={services} />
    </StrictMode>,
  );
  // The main window's other pages load after the first one is on screen, while the page idles;
  // the root element's data-preloaded lists those that are in.
  if (services.role === 'main') {
    const preloaded: string[] = [];
    afterFirstPaint(root, () =>
      preloadPagesWhenIdle((page) => {
        preloaded.push(page);
        root.dataset.preloaded = preloaded.join(' ');
      }),
    );
  }
}

void getPlatform().then(start);
