import { describe, expect, test } from 'vitest';
import { ApiError } from '../api/errors';
import type { ServerNotification } from '../notify/serverNotifications';
import { MemoryStorage } from '../test/fakes';
import { groupOf, imageAllowed, inboxOrder, inTab, keptInbox, markAllTarget, READ_QUEUE_KEY, ReadQueue, type ReadMark } from './inbox';

const NOW = Date.parse('2026-06-20T10:00:00Z');
const daysAgo = (d: number) => new Date(NOW - d * 86_400_000).toISOString();
const n = (p: Partial<ServerNotification> & { id: string }): ServerNotification => ({ type: 'news', title: p.id, createdAt: daysAgo(1), read: false, ...p });

describe('inbox', () => {
  test('expired items go; items older than 90 days go unless unread and urgent', () => {
    const kept = keptInbox(
      [
        n({ id: 'fresh' }),
        n({ id: 'expired', expiresAt: daysAgo(0.1) }),
        n({ id: 'old', createdAt: daysAgo(91) }),
        n({ id: 'old-urgent', type: 'urgent', createdAt: daysAgo(200) }),
        n({ id: 'old-urgent-read', type: 'urgent', createdAt: daysAgo(200), read: true }),
      ],
      NOW,
    );
    expect(kept.map((x) => x.id)).toEqual(['fresh', 'old-urgent']);
  });

  test('beyond 200 the oldest read items go first, then the oldest others, never unread urgent ones', () => {
    const items: ServerNotification[] = [];
    for (let i = 0; i < 198; i++) items.push(n({ id: `u${i}`, createdAt: daysAgo(i / 10) }));
    items.push(n({ id: 'read-new', read: true, createdAt: daysAgo(0) }));
    items.push(n({ id: 'urgent-oldest', type: 'urgent', createdAt: daysAgo(80) }));
    items.push(n({ id: 'unread-old', createdAt: daysAgo(70) }));
    items.push(n({ id: 'unread-older', createdAt: daysAgo(75) }));
    const kept = keptInbox(items, NOW).map((x) => x.id);
    expect(kept).toHaveLength(200);
    expect(kept).not.toContain('read-new');
    expect(kept).not.toContain('unread-older');
    expect(kept).toContain('unread-old');
    expect(kept).toContain('urgent-oldest');
    expect(kept[0]).toBe('u0');
  });

  test('tabs: urgent shows everywhere, news covers news, promo and maintenance', () => {
    const items = [n({ id: 'urgent', type: 'urgent', read: true }), n({ id: 'promo', type: 'promo' }), n({ id: 'maint', type: 'maintenance', read: true }), n({ id: 'upd', type: 'update' }), n({ id: 'acc', type: 'account', read: true })];
    const ids = (tab: Parameters<typeof inTab>[1]) => items.filter((x) => inTab(x, tab)).map((x) => x.id);
    expect(ids('all')).toHaveLength(5);
    expect(ids('unread')).toEqual(['urgent', 'promo', 'upd']);
    expect(ids('news')).toEqual(['urgent', 'promo', 'maint']);
    expect(ids('update')).toEqual(['urgent', 'upd']);
    expect(ids('account')).toEqual(['urgent', 'acc']);
  });

  test('order: unread urgent first, then newest; groups by today, 7 days, older', () => {
    const list = [n({ id: 'new', createdAt: daysAgo(0) }), n({ id: 'urgent-old', type: 'urgent', createdAt: daysAgo(5) }), n({ id: 'urgent-read', type: 'urgent', read: true, createdAt: daysAgo(0.5) })];
    expect([...list].sort(inboxOrder).map((x) => x.id)).toEqual(['urgent-old', 'new', 'urgent-read']);
    const today = new Date(NOW);
    today.setHours(0, 0, 0, 0);
    expect(groupOf(new Date(today.getTime() + 1000).toISOString(), NOW)).toBe('today');
    expect(groupOf(new Date(today.getTime() - 1000).toISOString(), NOW)).toBe('week');
    expect(groupOf(daysAgo(7.5), NOW)).toBe('older');
    expect(groupOf('not a date', NOW)).toBe('older');
  });

  test.each([
    ['https://orvane.example/i.png', true],
    ['https://cdn.orvane.example/i.png', true],
    ['http://orvane.example/i.png', false],
    ['https://orvane.example.evil.test/i.png', false],
    ['https://evilorvane.example/i.png', false],
    ['data:image/png;base64,AAAA', false],
    [null, false],
  ])('image %s shown: %s', (url, shown) => {
    expect(imageAllowed(url, ['orvane.example'])).toBe(shown);
  });

  test('mark all covers unread non-urgent items up to their highest sequence', () => {
    expect(markAllTarget([n({ id: 'a', seq: 3 }), n({ id: 'b', seq: 9, type: 'urgent' }), n({ id: 'c', seq: 5 }), n({ id: 'd', seq: 7, read: true })])).toEqual({ upToSeq: 5, ids: ['a', 'c'] });
    expect(markAllTarget([n({ id: 'b', seq: 9, type: 'urgent' })])).toBeNull();
  });
});

describe('read queue', () => {
  test('keeps at most 500 marks, oldest first; replays in order and stops at a failure worth waiting for', async () => {
    const storage = new MemoryStorage();
    const q = new ReadQueue(storage);
    for (let i = 0; i < 502; i++) q.push({ ids: [`n${i}`], read: true });
    expect(q.all()).toHaveLength(500);
    expect(q.all()[0]).toEqual({ ids: ['n2'], read: true });

    const seen: string[] = [];
    const answers: Record<string, number> = { n4: 404, n5: 503 };
    const sent = await q.replay(async (m: ReadMark) => {
      const id = 'ids' in m ? m.ids[0]! : 'all';
      seen.push(id);
      if (answers[id]) throw new ApiError('X', answers[id]!, '');
    });
    expect(seen).toEqual(['n2', 'n3', 'n4', 'n5']);
    expect(sent).toBe(2);
    expect(q.all()[0]).toEqual({ ids: ['n5'], read: true });
    expect(q.all()).toHaveLength(497);
  });

  test('unreadable stored queues read as empty', () => {
    const storage = new MemoryStorage();
    storage.setItem(READ_QUEUE_KEY, '[{"ids":"x"}]');
    expect(new ReadQueue(storage).all()).toEqual([]);
  });
});
