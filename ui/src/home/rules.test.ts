import { afterEach, describe, expect, it, vi } from 'vitest';
import { normaliseCatalog } from '../api/service';
import type { InstalledApp } from '../platform';
import { testPage, type TestPage } from '../test/page';
import type { Answer, SeenRequest } from '../test/http';
import { homeApps, officeApps, officeMode } from './catalog';
import { dateLine, msUntilMidnight } from './dateLine';
import { fold, queryWords } from './fold';
import { cloudMeter, creditMeter, initials, panelApps, panelNews } from './panel';
import { addPin, DEFAULT_PINS, MAX_PINS, movePin, readPins, removePin, type Pin } from './pins';
import { emptyQueryView, quickItems, rankOf, searchItems, type QuickItem } from './quickOpen';
import { countToolOpen, readToolUsage, recordAiOpen } from './usage';
import { acceptableHandoff, aiToolUrl, openWebPage, openWebTool } from './webOpen';
import { DEFAULT_PREFS } from '../notify/serverNotifications';

const installed = (id: string, extra: Partial<InstalledApp> = {}): InstalledApp => ({ id, name: id, version: '1.0.0', channel: 'stable', installPath: '/opt/' + id, exePath: '/opt/' + id + '/x', installedSizeBytes: 1, installedAt: '', running: false, requiresClose: false, ...extra });

describe('folding', () => {
  it.each([
    ['Gộp PDF', 'gop pdf'],
    ['Đổi   đuôi—ảnh!!', 'doi duoi anh'],
    ['  OCR: Quét văn bản ', 'ocr quet van ban'],
    ['Tạo QR-Code', 'tao qr code'],
  ])('%s -> %s', (text, folded) => expect(fold(text)).toBe(folded));

  it('reads at most the first 100 characters of a query', () => {
    expect(queryWords('a '.repeat(60) + 'zzz')).toHaveLength(50);
    expect(queryWords(' ,; ')).toEqual([]);
  });
});

describe('quick open ranking', () => {
  const it_ = (name: string, group: QuickItem['group'] = 'tools', summary = ''): QuickItem => ({
    key: 'tool:' + name,
    group,
    id: name,
    name,
    foldedName: fold(name),
    foldedText: fold(name + ' ' + summary),
    needsNetwork: true,
    action: { kind: 'tool', url: 'https://halvix.example/' },
  });

  it.each([
    ['pdf merge', 'pdf', 1],
    ['gop pdf', 'pdf', 2],
    ['xpdfy', 'pdf', 3],
    ['nen anh', 'pdf', 4],
  ])('rank of "%s" for "%s" is %i', (name, word, rank) => expect(rankOf(name, word)).toBe(rank));

  it('puts a name that begins with the word above one that holds it further on, then more words in the name, then use, then name', () => {
    const items = [it_('Gộp PDF'), it_('PDF sang Word'), it_('Nén ảnh', 'tools', 'giảm dung lượng pdf'), it_('PDF nén'), it_('PDF ký')];
    const usage = { 'tool:PDF ký': { count: 9, lastAt: 1 } };
    expect(searchItems(items, 'pdf', usage).map((i) => i.name)).toEqual(['PDF ký', 'PDF nén', 'PDF sang Word', 'Gộp PDF', 'Nén ảnh']);
    expect(searchItems(items, 'pdf nen', usage).map((i) => i.name)).toEqual(['PDF nén', 'Nén ảnh']);
  });

  it('needs every word, groups in the fixed order, five a group and twenty in all', () => {
    const many = [
      ...Array.from({ length: 7 }, (_, i) => it_('x tool ' + i)),
      ...Array.from({ length: 7 }, (_, i) => it_('x app ' + i, 'apps')),
      ...Array.from({ length: 7 }, (_, i) => it_('x ai ' + i, 'ai')),
      ...Array.from({ length: 7 }, (_, i) => it_('x pin ' + i, 'pinned')),
      ...Array.from({ length: 7 }, (_, i) => it_('x cmd ' + i, 'commands')),
    ];
    const found = searchItems(many, 'x', {});
    expect(found).toHaveLength(20);
    expect(found.map((i) => i.group)).toEqual([...Array(5).fill('apps'), ...Array(5).fill('pinned'), ...Array(5).fill('tools'), ...Array(5).fill('ai')]);
    expect(searchItems(many, 'x nothing', {})).toEqual([]);
  });

  const catalog = normaliseCatalog({
    apps: [
      { id: 'notes', name: 'Notes', kind: 'desktop', status: 'available' },
      { id: 'board', name: 'Board', kind: 'web', status: 'available', url: 'https://halvix.example/board/' },
      { id: 'studio', name: 'Studio', kind: 'desktop', status: 'coming-soon' },
      { id: 'sketch', name: 'Sketch', kind: 'desktop', status: 'available' },
    ],
    tools: [
      { id: 'pdf-merge', name: 'Gộp PDF', url: 'https://halvix.example/tools/pdf-merge' },
      { id: 'qr-gen', name: 'Tạo QR Code', url: 'https://halvix.example/tools/qr-gen' },
    ],
    office: { online: 'https://office.example/', apps: [{ suffix: 'docs', name: 'Văn bản' }] },
    ai: { source: 'https://ai.halvix.example', categories: [{ id: 'write', name: 'Viết', path: '/write', items: [{ id: 'ai-letter', name: 'Viết thư', path: '/write/letter' }] }] },
  });

  it('builds items from the catalogue, the installed apps, office, tools and the commands by sign-in state', () => {
    const items = quickItems({
      catalog,
      installed: [installed('notes'), installed('zeta-local', { name: 'Zeta' }), installed('office-docs')],
      pins: [{ id: 'qr-gen', name: 'QR' }],
      signedIn: false,
      online: true,
      preferOffline: true,
      commandName: (c) => c,
    });
    const keys = items.map((i) => `${i.group}:${i.key}`);
    expect(keys.slice(0, 3)).toEqual(['apps:app:notes', 'apps:app:board', 'apps:app:zeta-local']);
    expect(items.find((i) => i.key === 'office:docs')).toMatchObject({ name: 'quillon Văn bản', action: { kind: 'launch', appId: 'office-docs' }, needsNetwork: false });
    expect(items.find((i) => i.key === 'office:sheets')).toMatchObject({ action: { kind: 'web', url: 'https://office.example/sheets/' }, needsNetwork: true });
    expect(keys).toContain('pinned:tool:qr-gen');
    expect(keys).toContain('tools:tool:pdf-merge');
    expect(items.find((i) => i.key === 'ai:ai-letter')).toMatchObject({ group: 'ai', action: { kind: 'ai', path: '/write/letter', base: 'https://ai.halvix.example' } });
    expect(items.filter((i) => i.group === 'commands').map((i) => i.id)).toEqual(['report', 'settings', 'updates', 'notifications', 'signin', 'store']);

    const view = emptyQueryView(items, [{ id: 'qr-gen', name: 'QR' }, { id: 'gone', name: 'Gone' }], { 'app:notes': { count: 1, lastAt: 5 }, 'cmd:store': { count: 3, lastAt: 9 }, 'app:unknown': { count: 1, lastAt: 10 } });
    expect(view.pinned.map((i) => i.id)).toEqual(['qr-gen']);
    expect(view.recent.map((i) => i.key)).toEqual(['cmd:store', 'app:notes']);
    expect(view.commands.map((i) => i.id)).toEqual(['report', 'settings', 'updates', 'notifications']);
  });

  it('home apps: catalogue order without coming soon, desktop ones only installed, then unknown ones by name (no plugins, no office)', () => {
    const list = homeApps(catalog, [installed('sketch'), installed('b-tool', { name: 'Beta' }), installed('a-tool', { name: 'Alpha' }), installed('plug', { hostAppId: 'sketch' }), installed('office-docs')]);
    expect(list.map((a) => (a.kind === 'local' ? a.installed.id : a.app.id))).toEqual(['board', 'sketch', 'a-tool', 'b-tool']);
  });

  it.each([
    [true, true, true, 'offline'],
    [true, false, true, 'online'],
    [true, false, false, 'offline'],
    [false, true, true, 'online'],
    [false, true, false, 'blocked'],
  ] as const)('office mode: installed %s, prefer offline %s, online %s -> %s', (isInstalled, prefer, online, mode) => {
    const app = officeApps(catalog, isInstalled ? [installed('office-pdf')] : []).find((o) => o.suffix === 'pdf')!;
    expect(officeMode(app, prefer, online)).toBe(mode);
  });
});

describe('pins', () => {
  const pins = (n: number): Pin[] => Array.from({ length: n }, (_, i) => ({ id: 't' + i, name: 'T' + i }));

  it.each([
    ['missing', null, DEFAULT_PINS.map((p) => p.id)],
    ['not JSON', '{pins:', DEFAULT_PINS.map((p) => p.id)],
    ['not the shape', '{"version":1,"pins":{}}', DEFAULT_PINS.map((p) => p.id)],
    ['a repeated id', '{"version":1,"pins":[{"id":"a","name":"A"},{"id":"b","name":"B"},{"id":"a","name":"A2"}]}', ['a', 'b']],
    ['bad entries', '{"version":1,"pins":[{"id":""},7,{"name":"x"},{"id":"c"}]}', ['c']],
    ['more than twelve', JSON.stringify({ version: 1, pins: pins(15) }), pins(12).map((p) => p.id)],
  ])('%s', (_name, text, ids) => expect(readPins(text).map((p) => p.id)).toEqual(ids));

  it('refuses a thirteenth pin and a repeated one; removes and moves', () => {
    expect(addPin(pins(MAX_PINS), { id: 'new', name: 'N' })).toEqual({ ok: false, reason: 'full' });
    expect(addPin(pins(3), { id: 't1', name: 'T1' })).toEqual({ ok: false, reason: 'exists' });
    expect(addPin(pins(11), { id: 'new', name: 'N' })).toMatchObject({ ok: true, pins: expect.arrayContaining([{ id: 'new', name: 'N' }]) });
    expect(removePin(pins(2), 'zz')).toEqual({ ok: false, reason: 'missing' });
    expect(movePin(pins(4), 0, 2).map((p) => p.id)).toEqual(['t1', 't2', 't0', 't3']);
    expect(movePin(pins(3), 2, -5).map((p) => p.id)).toEqual(['t2', 't0', 't1']);
  });

  it('tool usage keeps the last 200 opens; an unreadable file counts as empty', () => {
    let u = readToolUsage('nope');
    expect(u).toEqual({ version: 1, tools: {} });
    for (let i = 0; i < 205; i++) u = countToolOpen(u, 'qr', i);
    expect(u.tools.qr).toMatchObject({ count: 205, lastAt: 204 });
    expect(u.tools.qr!.opens).toHaveLength(200);
    expect(u.tools.qr!.opens[0]).toBe(5);
  });
});

describe('recent AI tools', () => {
  it('keeps the last 12 per user, newest first, once each; an unreadable file starts afresh', () => {
    let text: string | null = '{oops';
    for (let i = 0; i < 14; i++) text = JSON.stringify(recordAiOpen(text, 'ue40c292c', 't' + i, i));
    text = JSON.stringify(recordAiOpen(text, 'ue40c292c', 't5', 99));
    const doc = JSON.parse(text!);
    expect(doc.users.ue40c292c.map((e: { itemId: string }) => e.itemId)).toEqual(['t5', 't13', 't12', 't11', 't10', 't9', 't8', 't7', 't6', 't4', 't3', 't2']);
    expect(recordAiOpen(text, 'anon', 'x', 1).users.ue40c292c).toHaveLength(12);
  });
});

describe('date line', () => {
  it('shows the long weekday, day and month, and changes at local midnight', () => {
    const before = new Date(2026, 11, 17, 23, 59, 59, 500);
    expect(dateLine(before, 'en')).toBe('Thursday, December 17');
    expect(msUntilMidnight(before)).toBe(500);
    const after = new Date(before.getTime() + msUntilMidnight(before));
    expect(dateLine(after, 'en')).toBe('Friday, December 18');
    expect(dateLine(after, 'vi')).toMatch(/Thứ Sáu, 18 tháng 12/);
    expect(msUntilMidnight(after)).toBe(24 * 3_600_000);
  });
});

describe('quick panel figures', () => {
  it.each([
    ['Nguyễn Văn An', 'NV'],
    ['  an ', 'A'],
    ['', 'TK'],
    [null, 'TK'],
  ])('initials of %j are %s', (name, out) => expect(initials(name)).toBe(out));

  it('rounds cloud use up and the quota down to one decimal GB', () => {
    expect(cloudMeter(1.01 * 2 ** 30, 4.99 * 2 ** 30)).toMatchObject({ used: 1.1, quota: 4.9 });
    expect(cloudMeter(2 * 2 ** 30, 5 * 2 ** 30)).toMatchObject({ used: 2, quota: 5 });
    expect(cloudMeter(0, 0).ratio).toBe(0);
  });

  it('news: three unread, unexpired, passing items, newest first; during a pause only urgent and older ones', () => {
    const n = (id: string, createdAt: string, extra = {}) => ({ id, type: 'news', title: id, createdAt, ...extra });
    const items = [n('a', '2026-01-01T00:00:00Z'), n('b', '2026-01-03T00:00:00Z'), n('read', '2026-01-04T00:00:00Z', { read: true }), n('old', '2026-01-02T00:00:00Z', { expiresAt: '2026-01-02T00:00:00Z' }), n('promo', '2026-01-05T00:00:00Z', { type: 'promo' }), n('c', '2026-01-02T00:00:00Z'), n('d', '2025-12-01T00:00:00Z'), n('u', '2026-01-06T00:00:00Z', { type: 'urgent' })];
    const now = Date.parse('2026-01-10T00:00:00Z');
    expect(panelNews(items, DEFAULT_PREFS, now, null, false).map((x) => x.id)).toEqual(['u', 'b', 'c']);
    expect(panelNews(items, DEFAULT_PREFS, now, Date.parse('2026-01-02T12:00:00Z'), true).map((x) => x.id)).toEqual(['u', 'c', 'a']);
  });

  it('apps: only those that open from here (web apps, installed desktop apps), the main ones first, at most five', () => {
    const app = (id: string, extra: Record<string, unknown> = {}) => ({ id, name: id.toUpperCase(), status: 'available', kind: 'desktop', ...extra });
    const catalog = normaliseCatalog({
      mainApps: ['f', 'soon', 'w1', 'a', 'zz', 'c'],
      apps: [
        app('a'),
        app('soon', { status: 'coming-soon', kind: 'web', url: 'https://halvix.example/soon/' }),
        ...['c', 'd', 'e', 'f', 'g'].map((id) => app(id)),
        app('w1', { kind: 'web', url: 'https://halvix.example/w1/' }),
        app('w2', { kind: 'web' }),
      ],
    });
    const copies = ['c', 'd', 'e', 'f', 'g', 'soon', 'local-only'].map((id) => installed(id));
    expect(panelApps(catalog, copies).map((a) => `${a.kind}:${a.app.name}`)).toEqual(['desktop:F', 'web:W1', 'desktop:C', 'desktop:D', 'desktop:E']);
    expect(panelApps(normaliseCatalog({}), copies)).toEqual([]);
  });

  it.each([
    [320, 500, 'tray.panel.creditLeft', 0.64],
    [500, 500, 'tray.panel.creditLeft', 1],
    [-5, 500, 'tray.panel.creditLeft', 0],
    [740, 500, 'tray.panel.creditBalance', 1],
    [20, 0, 'tray.panel.creditBalance', 1],
    [0, 0, 'tray.panel.creditBalance', 0],
  ])('credit %d with a grant of %d reads as %s with a bar at %d', (balance, grant, text, ratio) => {
    expect(creditMeter(balance, grant)).toEqual({ left: balance, grant, text, ratio });
  });
});

describe('opening web pages and tools', () => {
  const pages: TestPage[] = [];
  afterEach(() => {
    pages.splice(0).forEach((p) => p.sim.dispose());
    vi.useRealTimers();
  });

  async function page(route: (r: SeenRequest) => Answer | Promise<Answer>, signedIn = true) {
    const p = testPage(route);
    pages.push(p);
    if (signedIn) await p.services.session.complete({ accessToken: 'at', refreshToken: 'rt', user: { id: 'u1', name: 'An', email: 'a@x' } });
    return p;
  }
  const opened = (p: TestPage) => p.sim.test.calls('openExternal').map((c) => c.args.url);
  const logs = (p: TestPage) => p.sim.test.calls('logWrite').map((c) => c.args.message);
  const toasts = (p: TestPage) => p.services.notify.toasts.store.getState().visible.map((t) => t.code);

  it.each([
    ['https://orvane.example/x?t=1', 'orvane', true],
    ['https://ORVANE.example/x', 'orvane', true],
    ['http://orvane.example/x', 'orvane', false],
    ['https://evil.example/x', 'orvane', false],
    ['https://orvane.example.evil.example/x', 'orvane', false],
    ['https://orvane.example/x', 'halvix', false],
    ['javascript:alert(1)', 'orvane', false],
    [42, 'orvane', false],
  ] as const)('hand-off answer %s for %s: followed %s', (url, target, ok) => expect(acceptableHandoff(url, target)).toBe(ok));

  it('opens the one-time address signed in, and logs it', async () => {
    const p = await page((r) => (r.url.endsWith('/api/auth/handoff') ? { status: 200, body: { url: 'https://orvane.example/auth/h?ticket=1' } } : { status: 404 }));
    expect(await openWebPage(p.services, 'orvane', '/billing')).toBe('handoff');
    expect(p.seen.at(-1)!.body).toMatchObject({ target: 'orvane', next: '/billing', deviceId: expect.stringMatching(/^dev_/) });
    expect(opened(p)).toEqual(['https://orvane.example/auth/h?ticket=1']);
    expect(logs(p)).toContain('handoff.ok target=orvane');
  });

  it.each<[string, Answer | 'never' | 'anonymous' | 'offline', string]>([
    ['no user', 'anonymous', 'anonymous'],
    ['offline', 'offline', 'offline'],
    ['a service error', { status: 503, body: { code: 'UNAVAILABLE' } }, 'UNAVAILABLE'],
    ['an address on another host', { status: 200, body: { url: 'https://evil.example/steal' } }, 'BAD_HANDOFF_URL'],
    ['a plain http address', { status: 200, body: { url: 'http://orvane.example/h' } }, 'BAD_HANDOFF_URL'],
    ['no answer within 3 s', 'never', 'NETWORK'],
  ])('falls back to the plain address with the toast: %s', async (_name, answer, reason) => {
    vi.useFakeTimers();
    // A request left unanswered ends the way a real fetch does when its signal aborts.
    const hang = (r: SeenRequest) => new Promise<Answer>((_, reject) => r.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))));
    const p = await page((r) => (answer === 'never' ? hang(r) : typeof answer === 'string' ? { status: 500 } : answer), answer !== 'anonymous');
    if (answer === 'offline') p.services.app.setState({ online: false });
    const done = openWebPage(p.services, 'orvane', '/billing?x=1');
    await vi.advanceTimersByTimeAsync(3_000);
    expect(await done).toBe('fallback');
    expect(opened(p)).toEqual(['https://orvane.example/billing?x=1']);
    expect(logs(p)).toContain(`handoff.fallback target=orvane reason=${reason}`);
    expect(toasts(p)).toContain('signin.handoff.fallback');
  });

  it('without a browser the open fails and no fallback toast is shown', async () => {
    const p = await page(() => ({ status: 503 }), false);
    p.sim.test.fail('openExternal', 'E-SYS-003: open browser: none', null);
    expect(await openWebPage(p.services, 'orvane', '/billing')).toBe('failed');
    expect(await openWebTool(p.services, 'qr', 'https://halvix.example/tools/qr')).toBe('failed');
    expect(toasts(p)).not.toContain('signin.handoff.fallback');
    expect(readToolUsage(await p.services.platform.storageGet('tool-usage.json')).tools).toEqual({});
  });

  it('a revoked session ends the session and opens nothing', async () => {
    const p = await page(() => ({ status: 401, body: { code: 'SESSION_REVOKED' } }));
    expect(await openWebPage(p.services, 'orvane', '/billing')).toBe('revoked');
    expect(p.services.session.isSignedIn()).toBe(false);
    expect(opened(p)).toEqual([]);
  });

  it('web tools: https on the tool site or an allowed host, counted once opened', async () => {
    const p = await page(() => ({ status: 200, body: { url: 'https://halvix.example/h?ticket=2' } }));
    expect(await openWebTool(p.services, 'qr', 'http://halvix.example/tools/qr')).toBe('refused');
    expect(await openWebTool(p.services, 'qr', 'https://other.example/tools/qr')).toBe('refused');
    expect(await openWebTool(p.services, 'qr', 'https://halvix.example/tools/qr?a=1')).toBe('opened');
    expect(p.seen.at(-1)!.body).toMatchObject({ target: 'halvix', next: '/tools/qr?a=1' });
    expect(await openWebTool(p.services, 'ext', 'https://other.example/x', { allowedHosts: ['other.example'], count: false })).toBe('opened');
    expect(opened(p)).toEqual(['https://halvix.example/h?ticket=2', 'https://other.example/x']);
    const usage = readToolUsage(await p.services.platform.storageGet('tool-usage.json'));
    expect(Object.keys(usage.tools)).toEqual(['qr']);
    p.services.app.setState({ online: false });
    expect(await openWebTool(p.services, 'qr', 'https://halvix.example/tools/qr')).toBe('offline');
  });

  it.each([
    ['/tools/write', 'https://ai.example/tools/write'],
    ['tools/write', null],
    ['//evil.example/x', null],
    ['/a/../b', null],
    ['/x?u=https://evil.example', null],
    ['/a\\b', null],
  ])('AI tool path %s -> %s', (path, url) => expect(aiToolUrl('https://ai.example', path)).toBe(url));
});

describe('pin writes', () => {
  it('land in the order they were asked for, even when the store answers the first one last', async () => {
    const { savePins } = await import('./queries');
    const written: string[] = [];
    const gates: Array<() => void> = [];
    const s = {
      platform: {
        storageSet: (_key: string, text: string) =>
          new Promise<void>((resolve) => {
            gates.push(() => {
              written.push(text);
              resolve();
            });
          }),
      },
    } as unknown as Parameters<typeof savePins>[0];
    const first = savePins(s, DEFAULT_PINS.slice(0, 1));
    const second = savePins(s, DEFAULT_PINS.slice(0, 2));
    await Promise.resolve();
    expect(gates).toHaveLength(1); // the second waits for the first
    gates[0]!();
    await first;
    await vi.waitFor(() => expect(gates).toHaveLength(2));
    gates[1]!();
    expect(await second).toBe(true);
    expect(written.map((w) => (JSON.parse(w) as { pins: Pin[] }).pins.length)).toEqual([1, 2]);
  });
});
