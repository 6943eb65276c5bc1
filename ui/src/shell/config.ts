// Settings of the build: where the web service and the product's sites are.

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
