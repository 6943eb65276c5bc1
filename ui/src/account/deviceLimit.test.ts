import { describe, expect, it } from 'vitest';
import { completionOutcome, limitState } from './deviceLimit';

describe('device-limit dialog', () => {
  it('reads the ticket, the limit and the computers, newest activity first, skipping malformed entries', () => {
    const s = limitState({
      limitTicket: 'tk',
      limit: 2,
      devices: [
        { id: 'a', name: 'Desk', lastSeenAt: '2026-10-01T08:00:00Z' },
        { id: 'b', name: '', lastSeenAt: '2026-10-03T08:00:00Z' },
        { name: 'no id' },
        'junk',
        { id: 'c', name: 'Old', lastSeenAt: 'not a date' },
      ],
    });
    expect(s).toEqual({
      ticket: 'tk',
      limit: 2,
      devices: [
        { id: 'b', name: 'b', lastSeen: Date.parse('2026-10-03T08:00:00Z') },
        { id: 'a', name: 'Desk', lastSeen: Date.parse('2026-10-01T08:00:00Z') },
        { id: 'c', name: 'Old', lastSeen: null },
      ],
    });
  });

  it('keeps the ticket and limit in use when a refreshed list comes without them; no ticket at all gives no dialog', () => {
    const before = { ticket: 'tk', limit: 3, devices: [{ id: 'a', name: 'A', lastSeen: null }] };
    expect(limitState({ devices: [{ id: 'b', name: 'B' }] }, before)).toEqual({ ticket: 'tk', limit: 3, devices: [{ id: 'b', name: 'B', lastSeen: null }] });
    expect(limitState({ limit: 'x' }, before)).toEqual(before);
    expect(limitState({ devices: [] })).toBeNull();
    expect(limitState(null)?.limit).toBeUndefined();
    expect(limitState({ limitTicket: 't', limit: -1 })!.limit).toBe(2);
  });

  it.each([
    ['DEVICE_ALREADY_RELEASED', {}, { kind: 'refresh', key: 'acc.err.060' }],
    ['TICKET_EXPIRED', {}, { kind: 'expired', key: 'acc.err.061' }],
    ['SWAP_LIMIT', { limit: 3, days: 30, until: '2026-11-01T00:00:00Z' }, { kind: 'swap', key: 'acc.err.062', limit: 3, days: 30, until: Date.parse('2026-11-01T00:00:00Z') }],
    ['SWAP_LIMIT', { limit: 'x' }, { kind: 'swap', key: 'acc.err.062', limit: 0, days: 0, until: null }],
    ['NETWORK', undefined, { kind: 'other', key: 'signin.err.003' }],
  ])('a completion refused with %s', (code, details, outcome) => {
    expect(completionOutcome(code, details)).toEqual(outcome);
  });
});
