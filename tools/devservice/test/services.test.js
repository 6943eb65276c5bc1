'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { EMAIL, request, useService } = require('../test-support');

const DEVICE = { id: 'dev_0123456789abcdef0123456789', name: 'desk', os: 'linux', launcher: '0.1.9' };
const CLIENT = '6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f';
const shared = useService();

const api = (method, urlPath, options) => request(shared.svc, method, urlPath, options);

async function token() {
  const r = await api('POST', '/api/auth/login', { body: { email: EMAIL, password: 'correct horse 1', device: DEVICE } });
  return r.json.accessToken;
}

const report = (extra = {}) => ({
  payload: { app: 'launcher', title: 'Cửa sổ trắng', description: 'Mở trình khởi chạy thì cửa sổ trắng trơn.', severity: 'major', anonymous: false, ...extra },
  includeLog: true,
  log: { name: 'report-log-20261217-101500.zip', sizeBytes: 812, hours: 24, text: 'line one\n' },
  attachments: [{ name: 'shot.png', size: 1000, type: 'image/png' }],
});

test('usage, cloud files and trash, ledger pages and credit settings of a signed-in user', async () => {
  assert.equal((await api('GET', '/api/me/usage')).status, 401);
  const t = await token();
  const usage = (await api('GET', '/api/me/usage?range=30d&tz=UTC', { token: t })).json;
  assert.equal(typeof usage.credit.wallet.balance, 'number');
  const assigned = usage.cloud.byApp.reduce((s, x) => s + x.bytes, 0);
  assert.ok(usage.cloud.usedBytes > assigned, 'unassigned bytes and the trash count as used');
  assert.equal(usage.credit.daily.length, 30);
  // The account page and the quick panel show one plan: the profile's and the snapshot's agree.
  assert.deepEqual((await api('GET', '/api/me', { token: t })).json.plan, usage.cloud.plan);

  const files = (await api('GET', '/api/me/cloud/files?limit=10', { token: t })).json;
  assert.equal(files.files.length, 10);
  assert.ok(files.trash.bytes > 0);
  const link = await api('GET', `/api/me/cloud/files/${files.files[0].id}/download`, { token: t });
  assert.match(link.json.url, /^https:\/\//);
  assert.equal((await api('GET', '/api/me/cloud/files/nope/download', { token: t })).status, 404);
  const emptied = await api('POST', '/api/me/cloud/trash/empty', { token: t });
  assert.equal(emptied.json.freedBytes, files.trash.bytes);
  assert.equal((await api('GET', '/api/me/usage', { token: t })).json.cloud.usedBytes, usage.cloud.usedBytes - files.trash.bytes);

  const first = (await api('GET', '/api/me/credit/ledger?limit=10', { token: t })).json;
  assert.equal(first.items.length, 10);
  const second = (await api('GET', `/api/me/credit/ledger?limit=10&cursor=${first.nextCursor}`, { token: t })).json;
  assert.notEqual(second.items[0].id, first.items[0].id);
  assert.equal((await api('GET', '/api/me/credit/ledger?cursor=zzz', { token: t })).json.code, 'BAD_CURSOR');

  for (const bad of [0, 100_001, 2.5, '50']) {
    const r = await api('PATCH', '/api/me/credit/settings', { token: t, body: { lowThreshold: bad } });
    assert.equal(r.status, 400, String(bad));
  }
  assert.equal((await api('PATCH', '/api/me/credit/settings', { token: t, body: { lowThreshold: 75 } })).json.lowThreshold, 75);
  const on = await api('PATCH', '/api/me/credit/settings', { token: t, body: { autoTopup: { enabled: true, packId: 'pack-100' } } });
  assert.deepEqual(on.json.autoTopup, { enabled: true, packId: 'pack-100' });
  await shared.svc.control({ op: 'usage', email: EMAIL, paymentMethod: false, credit: { balance: 3 } });
  const refused = await api('PATCH', '/api/me/credit/settings', { token: t, body: { autoTopup: { enabled: true, packId: 'pack-500' } } });
  assert.deepEqual([refused.status, refused.json.code], [402, 'PAYMENT_METHOD_REQUIRED']);
  assert.equal((await api('GET', '/api/me/usage', { token: t })).json.credit.wallet.balance, 3);
});

test('reports: checks, the same idempotency key, list, replies by status, anonymous status and claim', async () => {
  const t = await token();
  const sent = await api('POST', '/api/reports', { token: t, key: 'k1', body: report() });
  assert.equal(sent.status, 200);
  assert.match(sent.json.code, /^RP-\d+$/);
  const again = await api('POST', '/api/reports', { token: t, key: 'k1', body: report() });
  assert.deepEqual([again.status, again.json.code, again.json.report.code], [409, 'DUPLICATE_REPORT', sent.json.code]);

  const refusals = [
    [{ ...report(), payload: { ...report().payload, title: '  ' } }, 422, 'E-REPORT-001'],
    [{ ...report(), payload: { ...report().payload, description: 'short' } }, 422, 'E-REPORT-001'],
    [{ ...report(), attachments: [{ name: 'run.exe', size: 10 }] }, 422, 'E-REPORT-020'],
    [{ ...report(), attachments: [{ name: 'big.zip', size: 11 * 1024 * 1024 }] }, 413, 'E-REPORT-021'],
    [{ ...report(), log: { text: 'x'.repeat(5 * 1024 * 1024 + 1) } }, 413, 'E-REPORT-021'],
  ];
  for (const [i, [body, status, code]] of refusals.entries()) {
    const r = await api('POST', '/api/reports', { token: t, key: `bad-${i}`, body });
    assert.deepEqual([r.status, r.json.code], [status, code], `case ${i}`);
  }
  assert.equal((await api('POST', '/api/reports', { token: t, body: report() })).status, 400, 'no idempotency key');

  const list = (await api('GET', '/api/me/reports?limit=20', { token: t })).json;
  assert.equal(list.items[0].code, sent.json.code, 'newest first');
  assert.equal(list.items.length, 4, 'the seeded reports and the new one');
  const needInfo = list.items.find((r) => r.status === 'needInfo');
  const closedReply = await api('POST', `/api/me/reports/${sent.json.id}/replies`, { token: t, body: { text: 'more' } });
  assert.equal(closedReply.json.code, 'REPLY_CLOSED', 'a new report takes no reply');
  const reply = await api('POST', `/api/me/reports/${needInfo.id}/replies`, { token: t, body: { text: 'Đây là tệp.' } });
  assert.equal(reply.json.status, 'processing');
  await shared.svc.control({ op: 'reportStatus', code: sent.json.code, status: 'resolved', reply: 'Đã sửa.' });
  assert.equal((await api('POST', `/api/me/reports/${sent.json.code}/replies`, { token: t, body: { text: 'Cảm ơn' } })).status, 200);

  const received = (await shared.svc.control({ op: 'reports' })).reports.find((r) => r.code === sent.json.code);
  assert.equal(received.log.text, 'line one\n');
  assert.deepEqual(received.attachments, [{ name: 'shot.png', size: 1000, type: 'image/png' }]);

  // Anonymous: needs the flag and a client id; its status is read with that id; a signed-in user claims it.
  assert.equal((await api('POST', '/api/reports', { key: 'a0', body: report() })).status, 401);
  const anon = await api('POST', '/api/reports', { key: 'a1', body: report({ anonymous: true, clientId: CLIENT }) });
  assert.equal(anon.status, 200);
  assert.equal((await api('GET', `/api/reports/${anon.json.code}/status?clientId=${CLIENT}`)).json.status, 'new');
  assert.equal((await api('GET', `/api/reports/${anon.json.code}/status?clientId=other`)).status, 404);
  const claimed = await api('POST', `/api/reports/${anon.json.code}/claim`, { token: t, body: { clientId: CLIENT } });
  assert.equal(claimed.json.code, anon.json.code);
  assert.equal((await api('GET', '/api/me/reports', { token: t })).json.items[0].code, anon.json.code);
});

test('notifications: list newest first, mark read by id and all up to a sequence, pushed items; public announcements', async () => {
  const t = await token();
  const pushed = await shared.svc.control({ op: 'pushNotification', email: EMAIL, notification: { type: 'urgent', title: 'Sự cố đăng nhập', body: 'Đang khắc phục.', channels: ['inbox', 'toast', 'windows'] } });
  assert.equal(pushed.type, 'urgent');
  const { items } = (await api('GET', '/api/me/notifications', { token: t })).json;
  assert.equal(items[0].id, pushed.id);
  assert.deepEqual(new Set(items.map((n) => n.type)), new Set(['urgent', 'update', 'account', 'news', 'promo', 'maintenance']));

  const unread = items.filter((n) => !n.read && n.type !== 'urgent');
  const one = await api('POST', '/api/me/notifications/read', { token: t, body: { ids: [unread[0].id] } });
  assert.equal(one.json.updated, 1);
  const all = await api('POST', '/api/me/notifications/read', { token: t, body: { all: true, upToSeq: pushed.seq } });
  assert.equal(all.json.updated, unread.length - 1);
  const after = (await api('GET', '/api/me/notifications', { token: t })).json.items;
  assert.deepEqual(after.filter((n) => !n.read).map((n) => n.id), [pushed.id], 'urgent items stay unread after "all"');
  assert.equal((await api('POST', '/api/me/notifications/read', { token: t, body: { ids: [] } })).status, 400);

  await assert.rejects(shared.svc.control({ op: 'pushNotification', email: EMAIL, notification: { type: 'spam', title: 'x' } }), /type must be one of/);
  const pub = await api('GET', '/api/announcements/public');
  assert.equal(pub.status, 200);
  assert.ok(pub.json.items.length > 0);
});
