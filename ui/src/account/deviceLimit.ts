// The device-limit step of sign-in: what a refused login carries (the ticket, the limit and the
// account's computers) and what each answer of the completion means for the dialog.

export interface LimitDevice {
  id: string;
  name: string;
  /** Epoch ms of the computer's last activity, when the service says. */
  lastSeen: number | null;
}

export interface LimitState {
  ticket: string;
  limit: number;
  devices: LimitDevice[];
}

/** The number of computers an account may use at once when the service does not say. */
export const DEFAULT_DEVICE_LIMIT = 2;

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function devicesOf(list: unknown): LimitDevice[] {
  if (!Array.isArray(list)) return [];
  const out: LimitDevice[] = [];
  for (const d of list) {
    if (!isRecord(d) || typeof d.id !== 'string' || d.id === '') continue;
    const seen = typeof d.lastSeenAt === 'string' ? Date.parse(d.lastSeenAt) : typeof d.lastActiveAt === 'string' ? Date.parse(d.lastActiveAt) : NaN;
    out.push({ id: d.id, name: typeof d.name === 'string' && d.name !== '' ? d.name : d.id, lastSeen: Number.isNaN(seen) ? null : seen });
  }
  // The most recently used first.
  return out.sort((a, b) => (b.lastSeen ?? 0) - (a.lastSeen ?? 0));
}

/**
 * The dialog's content from a refused login's body, or null when it has no ticket. `before` is
 * the dialog's current state: an answer without its own ticket keeps the one in use.
 */
export function limitState(details: unknown, before: LimitState | null = null): LimitState | null {
  const d = isRecord(details) ? details : {};
  const ticket = typeof d.limitTicket === 'string' && d.limitTicket !== '' ? d.limitTicket : before?.ticket;
  if (!ticket) return null;
  const limit = typeof d.limit === 'number' && Number.isSafeInteger(d.limit) && d.limit > 0 ? d.limit : (before?.limit ?? DEFAULT_DEVICE_LIMIT);
  const devices = Array.isArray(d.devices) ? devicesOf(d.devices) : (before?.devices ?? []);
  return { ticket, limit, devices };
}

/** What a failed completion does to the dialog. */
export type CompletionOutcome =
  | { kind: 'refresh'; key: 'acc.err.060' }
  | { kind: 'expired'; key: 'acc.err.061' }
  | { kind: 'swap'; key: 'acc.err.062'; limit: number; days: number; until: number | null }
  | { kind: 'other'; key: 'signin.err.003' };

export function completionOutcome(code: string | null | undefined, details: unknown): CompletionOutcome {
  const d = isRecord(details) ? details : {};
  switch (code) {
    case 'DEVICE_ALREADY_RELEASED':
    case 'DEVICE_LIMIT':
      return { kind: 'refresh', key: 'acc.err.060' };
    case 'TICKET_EXPIRED':
      return { kind: 'expired', key: 'acc.err.061' };
    case 'SWAP_LIMIT': {
      const until = typeof d.until === 'string' ? Date.parse(d.until) : NaN;
      const whole = (v: unknown) => (typeof v === 'number' && Number.isSafeInteger(v) && v >= 0 ? v : 0);
      return { kind: 'swap', key: 'acc.err.062', limit: whole(d.limit), days: whole(d.days), until: Number.isNaN(until) ? null : until };
    }
    default:
      return { kind: 'other', key: 'signin.err.003' };
  }
}
