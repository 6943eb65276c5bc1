import { describe, expect, test, vi } from 'vitest';
import { ApiError } from '../api/errors';
import type { ReportOutboxItem } from '../platform';
import { createOutboxSender, failureOutcome, outboxItemSize, type SenderDeps } from './outbox';
import {
  addFiles,
  buildPayload,
  claimable,
  draftFresh,
  EMPTY_FORM,
  formHasContent,
  maskLog,
  outboxAdmits,
  replyAllowed,
  sendFailure,
  similarReport,
  validateForm,
  type OutboxReport,
} from './rules';

const MIB = 1_048_576;

describe('form limits', () => {
  test.each([
    ['empty title', '', 'a valid description', 'report.err.title'],
    ['blank title', '   ', 'a valid description', 'report.err.title'],
    ['121-character title', 'x'.repeat(121), 'a valid description', 'report.err.title'],
    ['9 characters after trimming', 'x'.repeat(120), '  123456789  ', 'report.err.desc'],
    ['4,001-character description', 'ok', 'y'.repeat(4001), 'report.err.desc'],
    ['10 characters after trimming', 'ok', ' 1234567890 ', null],
    ['4,000-character description', 'ok', 'y'.repeat(4000), null],
  ])('%s: %s', (_name, title, description, key) => {
    expect(validateForm({ title, description })?.key ?? null).toBe(key);
  });

  test('files: type, size, count and total are checked as they are added; good ones still join', () => {
    const f = (name: string, mb: number) => ({ name, size: mb * MIB, type: '' });
    expect(addFiles([], [f('a.PNG', 1), f('b.exe', 1), f('c.log', 1)])).toEqual({ files: [f('a.PNG', 1), f('c.log', 1)], error: 'E-REPORT-020' });
    expect(addFiles([], [f('big.mp4', 10.01)]).error).toBe('E-REPORT-021');
    expect(addFiles([], [f('edge.zip', 10)]).error).toBeNull();
    const five = [1, 2, 3, 4, 5].map((i) => f(`${i}.txt`, 0.1));
    expect(addFiles(five, [f('6.txt', 0.1)]).error).toBe('E-REPORT-022');
    const heavy = [f('1.zip', 10), f('2.zip', 10)];
    expect(addFiles(heavy, [f('3.zip', 5)]).error).toBeNull();
    expect(addFiles(heavy, [f('3.zip', 5.01)]).error).toBe('E-REPORT-022');
    expect(addFiles([], [f('noext', 1)]).error).toBe('E-REPORT-020');
  });

  test('outbox room: fewer than 5 reports and at most 50 MiB together', () => {
    expect(outboxAdmits([1, 1, 1, 1], 1)).toBe(true);
    expect(outboxAdmits([1, 1, 1, 1, 1], 1)).toBe(false);
    expect(outboxAdmits([40 * MIB], 10 * MIB)).toBe(true);
    expect(outboxAdmits([40 * MIB], 10 * MIB + 1)).toBe(false);
  });

  test('a queued report takes the room of its text and of the files it names', () => {
    const json = JSON.stringify({ idempotencyKey: 'k', payload: { app: 'launcher' }, attachments: [{ name: 'a.zip', size: 20 * MIB, type: '' }, { name: 'b.png', size: 5 * MIB, type: '' }] });
    expect(outboxItemSize(json)).toBe(json.length + 25 * MIB);
    // A crash queued by an application, and a broken text, count with their text only.
    expect(outboxItemSize('{"kind":"crash","app":"x","payload":{}}')).toBe(39);
    expect(outboxItemSize('{"attachments":[{"size":"big"}]}')).toBe(32);
    // Two such reports leave no room for a third of 1 MiB.
    expect(outboxAdmits([outboxItemSize(json), outboxItemSize(json)], MIB)).toBe(false);
  });
});

describe('log masking', () => {
  test.each([
    ['open C:\\Users\\Nguyen An\\AppData\\x.log', 'open %USERPROFILE%\\AppData\\x.log'],
    ['open d:\\Users\\an\\file', 'open %USERPROFILE%\\file'],
    ['read /home/an/.local/share/orvane/settings.json', 'read $HOME/.local/share/orvane/settings.json'],
    ['two /home/an and /home/binh/x', 'two $HOME and $HOME/x'],
    ['/root/x and /opt/orvane stay', '/root/x and /opt/orvane stay'],
    ['mail an.nguyen+x@mail.example.vn now', 'mail [email] now'],
    ['TOKEN=abc.def next', 'TOKEN=[hidden] next'],
    ['api_key: "s3 cret" next', 'api_key=[hidden] next'],
    ['password=hunter2&x=1', 'password=[hidden]&x=1'],
    ['Secret:xyz', 'Secret=[hidden]'],
    ['hosts 10.0.0.7 192.168.1.20 172.16.4.4 172.31.255.1', 'hosts [ip] [ip] [ip] [ip]'],
    ['public 172.32.0.1 8.8.8.8 127.0.0.1', 'public 172.32.0.1 8.8.8.8 127.0.0.1'],
  ])('%j', (input, masked) => {
    expect(maskLog(input)).toBe(masked);
  });
});

describe('payload', () => {
  const sys = { windows: 'Debian 12', launcher: '0.1.9', gpu: 'x', driver: '—', ramGB: 8, freeDiskGB: 20, language: 'vi' };
  const form = { ...EMPTY_FORM, title: '  Title  ', description: '  A long enough text  ', consentEmail: true, consentPhone: true };

  test('a signed-in report keeps the consent and carries no client id; an anonymous one the reverse', () => {
    const mine = buildPayload(form, { signedIn: true, clientId: 'c1', sysInfo: sys, crashSignature: null, relatedCode: null });
    expect(mine).toMatchObject({ title: 'Title', description: 'A long enough text', anonymous: false, consentContact: { email: true, phone: true }, sysInfo: sys });
    expect('clientId' in mine).toBe(false);
    const anon = buildPayload({ ...form, includeSysInfo: false }, { signedIn: false, clientId: 'c1', sysInfo: sys, crashSignature: 'sig', relatedCode: 'RP-1' });
    expect(anon).toMatchObject({ anonymous: true, clientId: 'c1', consentContact: { email: false, phone: false }, sysInfo: null, crashSignature: 'sig', relatedCode: 'RP-1' });
  });
});

describe('hints, replies, drafts and claims', () => {
  const now = Date.parse('2026-06-20T10:00:00Z');

  test('the similar report shares the most words of more than 2 characters and is not closed', () => {
    const list = [
      { title: 'Notes không đồng bộ', status: 'processing' },
      { title: 'Notes không đồng bộ khi mất mạng', status: 'closed' },
      { title: 'Sketch treo khi mở tệp lớn', status: 'needInfo' },
    ];
    expect(similarReport('Notes không đồng bộ dữ liệu', list)?.title).toBe('Notes không đồng bộ');
    expect(similarReport('Sketch treo khi mở tệp', list)?.title).toBe('Sketch treo khi mở tệp lớn');
    expect(similarReport('Notes', list)).toBeNull();
    expect(similarReport('Notes là cái gì', [{ title: 'Notes chạy', status: 'new' }])).toBeNull();
  });

  test.each([
    ['needInfo', undefined, true],
    ['resolved', '2026-06-07T10:00:00Z', true],
    ['resolved', '2026-06-05T09:59:00Z', false],
    ['processing', '2026-06-19T10:00:00Z', false],
    ['closed', '2026-06-19T10:00:00Z', false],
  ])('a reply to a %s report updated %s: %s', (status, at, allowed) => {
    expect(replyAllowed(status, at, now)).toBe(allowed);
  });

  test('drafts: content beyond the automatic prefix, offered within 7 days', () => {
    expect(formHasContent({ title: '', description: '[Notes] ' }, 0, '[Notes]')).toBe(false);
    expect(formHasContent({ title: '', description: '[Notes] crash' }, 0, '[Notes]')).toBe(true);
    expect(formHasContent({ title: '', description: '' }, 1)).toBe(true);
    expect(draftFresh(now - 6 * 86_400_000, now)).toBe(true);
    expect(draftFresh(now - 7 * 86_400_000, now)).toBe(false);
    expect(draftFresh(null, now)).toBe(false);
  });

  test('claims offer anonymous reports of the last 30 days not declined before', () => {
    const r = (id: string, days: number) => ({ id, code: 'RP-' + id, title: '', app: 'launcher', clientId: 'c', createdAt: new Date(now - days * 86_400_000).toISOString() });
    expect(claimable([r('a', 1), r('b', 31), r('c', 2)], ['c'], now).map((x) => x.id)).toEqual(['a']);
  });

  test.each([
    [new ApiError('E-REPORT-031', 403, ''), 'report.err.031', null, true],
    [new ApiError('E-REPORT-040', 507, ''), 'report.err.040', null, false],
    [new ApiError('E-REPORT-099', 400, ''), 'report.err.send', 'report.err.network', false],
    [new ApiError('SERVER_ERROR', 503, ''), 'report.err.send', 'report.err.server', false],
    [new ApiError('NETWORK', 0, ''), 'report.err.send', 'report.err.network', false],
  ])('failure %o shows %s', (err, key, detail, danger) => {
    expect(sendFailure(err)).toEqual({ key, detail, danger });
  });
});

describe('outbox sender', () => {
  const report = (key: string, extra: Partial<OutboxReport> = {}): OutboxReport => ({
    idempotencyKey: key,
    payload: buildPayload({ ...EMPTY_FORM, title: key, description: 'long enough text' }, { signedIn: true, clientId: null, sysInfo: null, crashSignature: null, relatedCode: null }),
    includeLog: false,
    logText: null,
    log: null,
    title: key,
    app: 'launcher',
    signedIn: false,
    attachments: [],
    ...extra,
  });
  const now = Date.parse('2026-06-20T10:00:00Z');
  const item = (id: string, json: string, daysOld = 1): ReportOutboxItem => ({ localId: id, json, createdAt: new Date(now - daysOld * 86_400_000).toISOString().replace(/\.\d+Z$/, 'Z') });

  function sender(items: ReportOutboxItem[], answer: (r: OutboxReport) => Promise<{ id: string; code: string }>, signedIn = true) {
    const removed: string[] = [];
    const sent: string[] = [];
    const expired: string[] = [];
    const deps: SenderDeps = {
      list: async () => items.filter((i) => !removed.includes(i.localId)),
      remove: async (id) => void removed.push(id),
      send: vi.fn(answer),
      signedIn: () => signedIn,
      now: () => now,
      onExpired: (i) => expired.push(i.localId),
      onSent: (r) => void sent.push(r.idempotencyKey),
    };
    return { s: createOutboxSender(deps), deps, removed, sent, expired };
  }

  test.each([
    [0, 'keep'],
    [401, 'keep'],
    [403, 'keep'],
    [404, 'keep'],
    [408, 'keep'],
    [429, 'keep'],
    [500, 'keep'],
    [503, 'keep'],
    [409, 'sent'],
    [400, 'drop'],
    [413, 'drop'],
    [422, 'drop'],
  ])('status %d: %s', (status, outcome) => {
    expect(failureOutcome(new ApiError('X', status, ''))).toBe(outcome);
    expect(failureOutcome(new Error('not an answer'))).toBe('keep');
  });

  test('in order: expired, unreadable, sent, dropped; a kept item stops the run and the rest waits', async () => {
    const items = [
      item('old', JSON.stringify(report('old')), 31),
      item('junk', '{"not":"a report"}'),
      item('crash', JSON.stringify({ app: 'orvane-demo-notes', kind: 'crash', payload: { signature: 'x' } })),
      item('ok', JSON.stringify(report('ok'))),
      item('dup', JSON.stringify(report('dup'))),
      item('bad', JSON.stringify(report('bad'))),
      item('busy', JSON.stringify(report('busy'))),
      item('later', JSON.stringify(report('later'))),
    ];
    const status: Record<string, number> = { dup: 409, bad: 422, busy: 503 };
    const { s, deps, removed, sent, expired } = sender(items, async (r) => {
      if (status[r.idempotencyKey]) throw new ApiError('X', status[r.idempotencyKey]!, '');
      return { id: 'r1', code: 'RP-1' };
    });
    const sum = await s.run();
    expect(sum).toEqual({ sent: 2, dropped: 2, expired: 1, stopped: true });
    expect(removed).toEqual(['old', 'junk', 'ok', 'dup', 'bad']);
    expect(sent).toEqual(['ok', 'dup']);
    expect(expired).toEqual(['old']);
    expect((deps.send as ReturnType<typeof vi.fn>).mock.calls.map((c) => (c[0] as OutboxReport).idempotencyKey)).toEqual(['ok', 'dup', 'bad', 'busy']);
  });

  test('a signed-in user\'s report waits while nobody is signed in; runs do not overlap', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const items = [item('mine', JSON.stringify(report('mine', { signedIn: true }))), item('anon', JSON.stringify(report('anon')))];
    const { s, deps, removed } = sender(
      items,
      async () => {
        await gate;
        return { id: 'r', code: 'RP-2' };
      },
      false,
    );
    const a = s.run();
    const b = s.run();
    expect(a).toBe(b);
    release();
    await a;
    expect(removed).toEqual(['anon']);
    expect(deps.send).toHaveBeenCalledTimes(1);
  });
});
