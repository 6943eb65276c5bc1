// Everything one page of the interface shares: platform, web-service client, session,
// notification runtime, deep links and page-wide state. Built once per page.

import { createApiClient, type ApiClient } from '../api/client';
import { serviceCalls, type ServiceCalls } from '../api/service';
import { createSession, type Session } from '../api/session';
import { createDeepLinkDispatcher, type DeepLinkDispatcher } from '../launch/deepLinks';
import { launchApp, type LaunchDeps } from '../launch/launch';
import { pageStorage, type LocalStore } from '../notify/local';
import { createNotifyRuntime, type NotifyRuntime } from '../notify/runtime';
import type { Platform } from '../platform';
import { createAppStore, type AppStore } from './appStore';
import { BUILD } from './config';

/** The main window's page runs the background work; the quick panel's copy shows itself only. */
export type PageRole = 'main' | 'panel';

export interface Services {
  readonly role: PageRole;
  readonly platform: Platform;
  readonly api: ApiClient;
  readonly service: ServiceCalls;
  readonly session: Session;
  readonly notify: NotifyRuntime;
  readonly app: AppStore;
  readonly deepLinks: DeepLinkDispatcher;
  readonly launch: LaunchDeps;
  /** Targets whose jobs their own page follows. */
  readonly selfManagedTargets: Set<string>;
  /** Update jobs whose success the open updates page tells itself (one result toast each). */
  readonly updatesPageJobs: Set<string>;
  /** The page's local storage (memos of the notification runtime). */
  readonly local: LocalStore | null;
  navigate(route: string): void;
  /** The settings as read once when the page started (null when unreadable). */
  startSettings(): Promise<Record<string, unknown> | null>;
  /** An address of the product's web site. */
  siteUrl(path: string): string;
  /** The router's navigate, once the router is up. */
  setNavigator(fn: ((route: string) => void) | null): void;
  open(appId: string, args?: string[], name?: string): ReturnType<typeof launchApp>;
}

export interface ServicesOptions {
  role: PageRole;
  apiBase?: string;
  fetch?: typeof fetch;
  local?: LocalStore | null;
}

export function createServices(platform: Platform, options: ServicesOptions): Services {
  let navigator: ((route: string) => void) | null = null;
  const navigate = (route: string) => {
    if (navigator) navigator(route);
    else if (typeof location !== 'undefined') location.hash = '#' + route;
  };
  // The client and the session need each other: the client refreshes through the session.
  const session = createSession({ platform, api: () => api, navigate });
  const api: ApiClient = createApiClient({
    baseUrl: options.apiBase ?? BUILD.apiBase,
    fetch: options.fetch,
    accessToken: () => session.store.getState().accessToken,
    refresh: () => session.refresh(),
  });
  const service = serviceCalls(api);
  const local = options.local === undefined ? pageStorage() : options.local;
  const notify = createNotifyRuntime(platform, { storage: local });
  const app = createAppStore();
  const launch: LaunchDeps = { platform, session, service: () => service, notify, app, navigate };
  const deepLinks = createDeepLinkDispatcher(platform, launch);
  let startSettings: Promise<Record<string, unknown> | null> | null = null;
  return {
    role: options.role,
    platform,
    api,
    service,
    session,
    notify,
    app,
    deepLinks,
    launch,
    selfManagedTargets: new Set(),
    updatesPageJobs: new Set(),
    local,
    navigate,
    startSettings: () => (startSettings ??= platform.settingsGet().catch(() => null)),
    siteUrl: (p) => BUILD.siteBase.replace(/\/+$/, '') + p,
    setNavigator(fn) {
      navigator = fn;
    },
    open: (appId, args = [], name) => launchApp(launch, { appId, args, name }),
  };
}
