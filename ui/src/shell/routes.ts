// The route table and the rules that pick where the page goes: start route, sign-in guard,
// titles, and which navigation targets may be followed.

import { t } from '../i18n/format';

export type Layout = 'shell' | 'full' | 'tray';
export type NavItem =
  | 'home'
  | 'store'
  | 'updates'
  | 'installed'
  | 'courses'
  | 'business'
  | 'settings'
  | 'cloud'
  | 'credit'
  | 'notifications'
  | 'none';

export interface RouteRow {
  code: string;
  page: string;
  path: string;
  layout: Layout;
  nav: NavItem;
}

const row = (code: string, page: string, path: string, layout: Layout, nav: NavItem): RouteRow => ({ code, page, path, layout, nav });

export const ROUTES: readonly RouteRow[] = [
  row('MAIN', 'Main', '/main', 'shell', 'home'),
  row('STORE', 'AppStore', '/store', 'shell', 'store'),
  row('AI', 'AIStore', '/store/ai', 'shell', 'store'),
  row('PLUG', 'PluginStore', '/store/plugins', 'shell', 'store'),
  row('PAL', 'Palette', '/palette', 'shell', 'none'),
  row('PINS', 'EditPins', '/pins', 'shell', 'home'),
  row('OFFICE', 'Office', '/office', 'shell', 'home'),
  row('APPD', 'AppDetail', '/app/:id', 'shell', 'store'),
  row('TOOLD', 'ToolDetail', '/tool/:id', 'shell', 'store'),
  row('SOON', 'SoonDetail', '/soon/:id', 'shell', 'store'),
  row('UPD', 'Updates', '/updates', 'shell', 'updates'),
  row('INST', 'Installed', '/installed', 'shell', 'installed'),
  row('COURSE', 'Courses', '/courses', 'shell', 'courses'),
  row('BIZ', 'Business', '/business', 'shell', 'business'),
  row('SET', 'Settings', '/settings', 'shell', 'settings'),
  row('ACC', 'Account', '/account', 'shell', 'settings'),
  row('WEL', 'Welcome', '/welcome', 'full', 'none'),
  row('SIGNIN', 'SignIn', '/signin', 'full', 'none'),
  row('SIGNUP', 'SignUp', '/signup', 'full', 'none'),
  row('REC', 'Recover', '/recover', 'full', 'none'),
  row('STATE', 'States', '/states', 'full', 'none'),
  row('POP', 'Popups', '/popups', 'full', 'none'),
  row('CLOUD', 'Cloud', '/cloud', 'shell', 'cloud'),
  row('CREDIT', 'Credit', '/credit', 'shell', 'credit'),
  row('NOTI', 'Notifications', '/notifications', 'shell', 'notifications'),
  row('REPORT', 'Report', '/report', 'shell', 'none'),
  row('TRAY', 'TrayPanel', '/tray-panel', 'tray', 'none'),
];

/** Routes that can be shown without a signed-in user. */
export const OPEN_ROUTES: ReadonlySet<string> = new Set(['WEL', 'SIGNIN', 'SIGNUP', 'REC', 'STATE', 'POP', 'TRAY', 'REPORT', 'NOTI']);

/** Routes whose page is the same whether or not someone is signed in: drawn without waiting for the session. */
export const SESSION_FREE_ROUTES: ReadonlySet<string> = new Set(['WEL']);

function matches(pattern: string, pathname: string): boolean {
  const a = pattern.split('/');
  const b = pathname.split('/');
  if (a.length !== b.length) return false;
  return a.every((part, i) => (part.startsWith(':') ? b[i] !== '' : part === b[i]));
}

/** The path of a hash address: "#/store?tab=apps" is "/store"; an empty hash is "/". */
export function hashPath(hash: string): string {
  return hash.replace(/^#/, '').split('?')[0] || '/';
}

export function findRoute(pathname: string): RouteRow | null {
  return ROUTES.find((r) => matches(r.path, pathname)) ?? null;
}

export const PRODUCT_NAME = 'orvane';

/** The route's `screens` text, " · " and the product name; the product name alone elsewhere. */
export function pageTitle(pathname: string): string {
  const r = findRoute(pathname);
  return r ? `${t('screens.' + r.code)} · ${PRODUCT_NAME}` : PRODUCT_NAME;
}

/**
 * A navigation target that came from outside the page's own code (an event, a notification,
 * a "next" or "returnTo" value) is followed only when it is a path of this page: it begins with
 * "/", not "//", and holds no back slash or control character.
 */
export function isSafeTarget(target: unknown): target is string {
  return (
    typeof target === 'string' &&
    target.startsWith('/') &&
    !target.startsWith('//') &&
    !target.includes('\\') &&
    // eslint-disable-next-line no-control-regex -- control characters are what is refused
    !/[\u0000-\u001f\u007f]/.test(target)
  );
}

/** A route with a query; every value is percent-encoded, undefined ones are left out. */
export function routeWith(pathname: string, query: Record<string, string | number | boolean | undefined | null> = {}): string {
  const parts: string[] = [];
  for (const [k, v] of Object.entries(query)) {
    if (v === undefined || v === null) continue;
    parts.push(`${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`);
  }
  return parts.length ? `${pathname}?${parts.join('&')}` : pathname;
}

/** A route made of a path prefix and one encoded path segment: "/app/" + id. */
export function routeFor(prefix: string, segment: string): string {
  return prefix + encodeURIComponent(segment);
}

/**
 * The sign-in guard: where a page that needs a user goes without one, or null when it may be
 * shown. The wanted path and query travel encoded in "next".
 */
export function guardRedirect(pathname: string, search: string, signedIn: boolean): string | null {
  if (signedIn) return null;
  const r = findRoute(pathname);
  if (!r || OPEN_ROUTES.has(r.code)) return null;
  return routeWith('/signin', { next: pathname + search });
}

/** Every route that "/" can lead to (startRoute). */
export const START_ROUTES = ['/welcome', '/main', '/signin'] as const;

/** Where "/" leads: the first run until it is done, then home or sign-in. */
export function startRoute(settings: Record<string, unknown> | null, signedIn: boolean): (typeof START_ROUTES)[number] {
  if (settings?.['firstrun.done'] !== true) return '/welcome';
  return signedIn ? '/main' : '/signin';
}

/** Whether the session decides where "/" leads (it does not during the first run). */
export function sessionDecidesStart(settings: Record<string, unknown> | null): boolean {
  return startRoute(settings, true) !== startRoute(settings, false);
}

/** The target of a "next" parameter, when it may be followed; else "/main". */
export function nextTarget(next: string | null | undefined): string {
  return isSafeTarget(next) ? next : '/main';
}
