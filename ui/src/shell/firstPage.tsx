// When the page counts as drawn. The root element carries data-first-page="pending"
// (index.html) until the first page the router shows is on screen with what it shows: a page
// without data as soon as it is mounted, a page that waits for data (useFirstPageReady) once
// that data is in or has failed. The desktop shell times "first page drawn" on it
// (platform/linux/webview_first_draw.h), and the page's own work after the first page
// (background tasks, scripts loaded ahead) waits for it too (whenFirstPageDrawn).

import { createContext, useContext, useEffect, useRef, useState, type ReactNode } from 'react';

const MARK = 'data-first-page';

/** The first page is on screen: the root element loses its mark (once; later calls do nothing). */
export function markFirstPageDrawn(root: HTMLElement | null = document.getElementById('root')): void {
  root?.removeAttribute(MARK);
}

/** Whether `root` shows its first page: it has elements and no longer carries the mark. */
export function firstPageShown(root: HTMLElement): boolean {
  return root.childElementCount > 0 && !root.hasAttribute(MARK);
}

/** Settles once `root` shows its first page and two frames of it have been drawn. */
export function whenFirstPageDrawn(root: HTMLElement): Promise<void> {
  return new Promise((drawn) => {
    const frames = () => requestAnimationFrame(() => requestAnimationFrame(() => drawn()));
    if (firstPageShown(root)) return frames();
    const watch = new MutationObserver(() => {
      if (!firstPageShown(root)) return;
      watch.disconnect();
      frames();
    });
    watch.observe(root, { childList: true, attributes: true, attributeFilter: [MARK] });
  });
}

/** What a page that waits for its data tells the FirstPage around it. */
type Claim = () => void;
const FirstPageContext = createContext<Claim | null>(null);

/**
 * Around each route's page: marks the first page drawn once the page is mounted, unless the page
 * waits for its data (useFirstPageReady) and marks it itself. A page's effects run before those
 * of what surrounds it, so the claim is in before this looks.
 */
export function FirstPage({ children }: { children: ReactNode }) {
  const claimed = useRef(false);
  const [claim] = useState<Claim>(() => () => {
    claimed.current = true;
  });
  useEffect(() => {
    if (!claimed.current) markFirstPageDrawn();
  }, []);
  return <FirstPageContext.Provider value={claim}>{children}</FirstPageContext.Provider>;
}

/** For a page whose first view waits for data: the page counts as drawn once `ready`. */
export function useFirstPageReady(ready: boolean): void {
  const claim = useContext(FirstPageContext);
  useEffect(() => claim?.(), [claim]);
  useEffect(() => {
    if (ready) markFirstPageDrawn();
  }, [ready]);
}
