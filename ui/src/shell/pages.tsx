// Pages by name, each in a script of its own, loaded on first use or ahead of it (preloadPage,
// preloadPagesWhenIdle). Pages not built yet show a plain placeholder.

import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import { readLocal, writeLocal, type LocalStore } from '../notify/local';
import { preloadable } from './preloadable';
import { findRoute, hashPath, ROUTES, START_ROUTES } from './routes';

type Page = LazyExoticComponent<ComponentType>;

const BUILT: Record<string, () => Promise<{ default: ComponentType }>> = {
  Welcome: () => import('../pages/Welcome'),
  SignIn: () => import('../pages/SignIn'),
  SignUp: () => import('../pages/SignUp'),
  Recover: () => import('../pages/Recover'),
  Account: () => import('../pages/Account'),
  States: () => import('../pages/States'),
  Popups: () => import('../pages/Popups'),
  AppStore: () => import('../pages/AppStore'),
  AIStore: () => import('../pages/AIStore'),
  PluginStore: () => import('../pages/PluginStore'),
  AppDetail: () => import('../pages/AppDetail'),
  ToolDetail: () => import('../pages/ToolDetail'),
  SoonDetail: () => import('../pages/SoonDetail'),
  Installed: () => import('../pages/Installed'),
  Updates: () => import('../pages/Updates'),
  Office: () => import('../pages/Office'),
  Cloud: () => import('../pages/Cloud'),
  Credit: () => import('../pages/Credit'),
  Business: () => import('../pages/Business'),
  Courses: () => import('../pages/Courses'),
  Report: () => import('../pages/Report'),
  Notifications: () => import('../pages/Notifications'),
  Main: () => import('../pages/Main'),
  Palette: () => import('../pages/Palette'),
  EditPins: () => import('../pages/EditPins'),
  TrayPanel: () => import('../pages/TrayPanel'),
  Settings: () => import('../pages/Settings'),
};

function placeholder(code: string): Page {
  return lazy(async () => {
    const { Placeholder } = await import('../pages/Placeholder');
    return { default: () => <Placeholder code={code} /> };
  });
}

// A page whose script was loaded ahead renders on its first pass (preloadable).
const LOADED = Object.fromEntries(Object.entries(BUILT).map(([name, load]) => [name, preloadable(load)]));

/** The layout with the side navigation, with its quick open and widgets: loaded like a page. */
const shellLayout = preloadable(() => import('./layouts').then((m) => ({ default: m.ShellLayout })));
const loadShellLayout = shellLayout.load;
export const ShellLayout = shellLayout.Component;

export const PAGES: Readonly<Record<string, Page>> = Object.fromEntries(
  ROUTES.map((r) => [r.page, LOADED[r.page]?.Component ?? placeholder(r.code)]),
);

/** Starts loading the script of the page shown at `pathname` (nothing for other paths). */
export function preloadPage(pathname: string): void {
  const route = findRoute(pathname);
  const load = route ? LOADED[route.page]?.load : undefined;
  if (load) void load().catch(() => undefined);
  if (route?.layout === 'shell') void loadShellLayout().catch(() => undefined);
}

/** Memo of where "/" led at the last start: it picks the scripts loaded ahead at the next. */
export const FIRST_PAGE_KEY = 'orvane.firstPage.v1';

/**
 * The page the first address `hash` most likely shows: its own, or, for "/", the page "/" led to
 * at the last start (the first run's page until a start has led elsewhere).
 */
export function likelyFirstPage(hash: string, storage: LocalStore | null): string {
  const path = hashPath(hash);
  if (path !== '/') return path;
  return readLocal<string>(storage, FIRST_PAGE_KEY, '/welcome', (v) => START_ROUTES.some((r) => r === v));
}

/**
 * Starts loading the script of the first page: the page at the first address `hash`, or, for
 * "/", the pages it may lead to while the settings and the session that decide are read: the
 * first run's page until a start has led elsewhere, then home and sign-in both.
 */
export function preloadFirstPage(hash: string, storage: LocalStore | null): void {
  const likely = likelyFirstPage(hash, storage);
  const either = hashPath(hash) === '/' && likely !== '/welcome';
  for (const route of either ? ['/main', '/signin'] : [likely]) preloadPage(route);
}

/** Remembers where "/" led at this start. */
export function rememberFirstPage(route: string, storage: LocalStore | null): void {
  if (START_ROUTES.some((r) => r === route)) writeLocal(storage, FIRST_PAGE_KEY, route);
}

/** Pages that only the quick panel or the design previews show: not loaded ahead. */
const NOT_PRELOADED: ReadonlySet<string> = new Set(['TrayPanel', 'States', 'Popups']);

type IdleScheduler = (work: () => void) => void;

const whenIdle: IdleScheduler = (work) => {
  const idle = (globalThis as { requestIdleCallback?: (cb: () => void, opts?: { timeout: number }) => number })
    .requestIdleCallback;
  if (idle) idle(work, { timeout: 2000 });
  else setTimeout(work, 50);
};

/**
 * Loads the scripts of the shell layout and the main window's other pages one at a time while the
 * page is idle, so that going to them later waits for no script; `loaded` hears each name once
 * its script is in. Returns a function that stops what is left.
 */
export function preloadPagesWhenIdle(loaded: (page: string) => void = () => {}, schedule: IdleScheduler = whenIdle): () => void {
  const queue: [string, () => Promise<unknown>][] = [
    ['ShellLayout', loadShellLayout],
    ...Object.entries(LOADED)
      .filter(([name]) => !NOT_PRELOADED.has(name))
      .map(([name, page]): [string, () => Promise<unknown>] => [name, page.load]),
  ];
  let stopped = false;
  const next = (): void => {
    const [name, load] = queue.shift() ?? [];
    if (stopped || name === undefined || load === undefined) return;
    void load()
      .then(() => loaded(name), () => undefined)
      .then(() => schedule(next));
  };
  schedule(next);
  return () => {
    stopped = true;
  };
}
