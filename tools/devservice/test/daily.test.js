'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { request, useService } = require('../test-support');

const DEVICE = { id: 'dev_0123456789abcdef0123456789', name: 'desk', os: '10', launcher: '0.1.9' };
const shared = useService();

const api = (method, urlPath, options) => request(shared.svc, method, urlPath, options);
async function token() {
  const r = await api('POST', '/api/auth/login', { body: { email: 'an@example.test', password: 'correct horse 1', device: DEVICE } });
  return r.json.accessToken;
}

test('hand-off: a one-time address on the target\'s host for a signed-in user; bad requests are refused', async () => {
  const at = await token();
  const ok = await api('POST', '/api/auth/handoff', { token: at, body: { target: 'orvane', next: '/billing?intent=topup', deviceId: DEVICE.id } });
  assert.equal(ok.status, 200);
  const url = new URL(ok.json.url);
  assert.equal(url.origin, 'https://orvane.example');
  assert.equal(url.searchParams.get('next'), '/billing?intent=topup');
  assert.match(url.searchParams.get('ticket'), /^[A-Za-z0-9_-]{24}$/);
  const tool = await api('POST', '/api/auth/handoff', { token: at, body: { target: 'halvix', next: '/tools/qr', deviceId: DEVICE.id } });
  assert.equal(new URL(tool.json.url).origin, 'https://halvix.example');

  for (const [body, code] of [
    [{ target: 'evil', next: '/', deviceId: 'd' }, 'BAD_TARGET'],
    [{ target: 'orvane', next: '//evil.example/', deviceId: 'd' }, 'BAD_REQUEST'],
    [{ target: 'orvane', next: 'https://evil.example/', deviceId: 'd' }, 'BAD_REQUEST'],
    [{ target: 'orvane', next: '/x' }, 'BAD_REQUEST'],
  ]) {
    const r = await api('POST', '/api/auth/handoff', { token: at, body });
    assert.equal(r.status, 400, JSON.stringify(body));
    assert.equal(r.json.code, code);
  }
  assert.equal((await api('POST', '/api/auth/handoff', { body: { target: 'orvane', next: '/', deviceId: 'd' } })).status, 401);

  // Tests can make the service answer with another host, which the launcher must not follow.
  await shared.svc.control({ op: 'uiConfig', handoffBases: { orvane: 'https://evil.example' } });
  const moved = await api('POST', '/api/auth/handoff', { token: at, body: { target: 'orvane', next: '/', deviceId: 'd' } });
  assert.equal(new URL(moved.json.url).host, 'evil.example');
  await assert.rejects(shared.svc.control({ op: 'uiConfig', handoffBases: { nope: 'https://x.example' } }));
});

test('notification preferences: defaults, one topic changed and kept, bad values refused', async () => {
  const at = await token();
  const first = await api('GET', '/api/me/notification-prefs', { token: at });
  assert.deepEqual(first.json, { news: true, promo: false, update: true, maintenance: true, credit: true, cloud: true, billing: true, marketingConsent: false });
  const put = await api('PUT', '/api/me/notification-prefs', { token: at, body: { news: false } });
  assert.equal(put.status, 200);
  assert.equal(put.json.news, false);
  assert.equal(put.json.update, true);
  assert.equal((await api('GET', '/api/me/notification-prefs', { token: at })).json.news, false);
  for (const body of [{ news: 'no' }, { colour: true }, {}, [true]]) {
    assert.equal((await api('PUT', '/api/me/notification-prefs', { token: at, body })).status, 400, JSON.stringify(body));
  }
  assert.equal((await api('GET', '/api/me/notification-prefs')).status, 401);
});
