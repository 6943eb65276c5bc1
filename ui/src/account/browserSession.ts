// The one browser sign-in request of this page, kept in memory only (never in storage, the
// address or the log), with the "next" target it was started for.

import { createStore } from 'zustand/vanilla';
import { BUILD } from '../shell/config';
import { createBrowserRequest, type AddressParts, type BrowserKind, type BrowserRequest } from './browserSignin';

export interface PendingBrowser {
  request: BrowserRequest;
  /** The page's "next" when the request was made: the return link arrives without it. */
  next: string | null;
}

export const browserPending = createStore<{ pending: PendingBrowser | null }>(() => ({ pending: null }));

/** Makes a new request, replacing any earlier one. */
export async function startBrowserRequest(kind: BrowserKind, parts: AddressParts, next: string | null, now: number): Promise<BrowserRequest> {
  const request = await createBrowserRequest(kind, parts, now);
  browserPending.setState({ pending: { request, next } });
  return request;
}

export function dropBrowserRequest(): void {
  browserPending.setState({ pending: null });
}

/**
 * The product site whose "/auth/launcher" page signs a person in: the build's site, except when
 * the page talks to a service on this computer (the local stand-in, which plays the site too).
 */
export function authSiteBase(serviceBase: string, site: string = BUILD.siteBase): string {
  try {
    const host = new URL(serviceBase).hostname;
    if (host === '127.0.0.1' || host === 'localhost' || host === '[::1]') return serviceBase.replace(/\/+$/, '');
  } catch {
    // Not an address: the build's site.
  }
  return site.replace(/\/+$/, '');
}
