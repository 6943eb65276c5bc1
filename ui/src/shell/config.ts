// Settings of the build: where the web service and the product's sites are.

import { findShellBridge } from '../platform/transport';

const env = (import.meta as { env?: Record<string, string | undefined> }).env ?? {};

export const BUILD = {
  apiBase: env.VITE_API_BASE || 'https://api.orvane.example',
  siteBase: env.VITE_SITE_BASE || 'https://orvane.example',
  toolSiteBase: env.VITE_TOOL_SITE_BASE || 'https://halvix.example',
  /** The maker's own domains (and their subdomains). */
  ownDomains: ['orvane.example', 'halvix.example'],
  termsVersion: '2026-10-15',
  defaultHotkey: 'Ctrl+Alt+Space',
};

/**
 * The web service's address for this page: inside the desktop shell the one the core uses
 * (handed over by the shell's bridge), so one build works against any service; in a plain
 * browser the build's own.
 */
export function serviceBaseFor(global: object | undefined): string {
  const given = findShellBridge(global)?.serviceBase;
  return typeof given === 'string' && given !== '' ? given : BUILD.apiBase;
}
