// The office applications: one id prefix every page uses to recognise them, their suffixes in
// display order, their web addresses and how each opens.

/** Installed office applications carry ids made of this prefix and their suffix. */
export const OFFICE_PREFIX = 'office-';

export const OFFICE_SUFFIXES = ['docs', 'sheets', 'slides', 'pdf', 'markdown', 'html'] as const;
export type OfficeSuffix = (typeof OFFICE_SUFFIXES)[number];

export function officeId(suffix: OfficeSuffix): string {
  return OFFICE_PREFIX + suffix;
}

export function isOfficeId(id: string): boolean {
  return id.startsWith(OFFICE_PREFIX) && (OFFICE_SUFFIXES as readonly string[]).includes(id.slice(OFFICE_PREFIX.length));
}

/** Position of an office id in display order; -1 for other ids. */
export function officeOrder(id: string): number {
  return isOfficeId(id) ? (OFFICE_SUFFIXES as readonly string[]).indexOf(id.slice(OFFICE_PREFIX.length)) : -1;
}

/** The online address of an office application: the office base without its final "/", the suffix and "/". */
export function officeWebUrl(online: string, suffix: string): string {
  const base = online.replace(/\/+$/, '');
  return `${base}/${suffix}/`;
}

export type OfficeOpenMode = 'offline' | 'online' | 'blocked';

export function officeOpenMode(installed: boolean, preferOffline: boolean, online: boolean): OfficeOpenMode {
  if (installed && (preferOffline || !online)) return 'offline';
  return online ? 'online' : 'blocked';
}
