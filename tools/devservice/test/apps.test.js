'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startDevservice } = require('../client');
const { request, useService, EMAIL, PASSWORD } = require('../test-support');

const DEVICE = { id: 'dev_0123456789abcdef0123456789', name: 'desk', os: '10', launcher: '0.1.9' };
const shared = useService();

const api = (method, urlPath, options) => request(shared.svc, method, urlPath, options);

async function token() {
  const r = await api('POST', '/api/auth/login', { body: { email: 'an@example.test', password: 'correct horse 1', device: DEVICE } });
  return r.json.accessToken;
}

test('every desktop application of the catalogue is in the release tree, and the cards follow a published release', async () => {
  const catalog = (await api('GET', '/api/catalog.json')).json;
  const desktop = catalog.apps.filter((a) => a.kind === 'desktop' && a.status === 'available').map((a) => a.id);
  const office = catalog.office.apps.map((a) => 'office-' + a.suffix);
  for (const id of [...desktop, ...office]) {
    const bundle = await shared.svc.request('GET', `/apps/${id}/bundle?channel=stable&os=linux&arch=x86_64`);
    const releases = await shared.svc.request('GET', `/apps/${id}/releases.json`);
    assert.ok(bundle.status === 200 || releases.status === 200, `${id} has neither a bundle nor a release catalogue`);
  }
  for (const key of ['tools', 'toolGroups', 'collections', 'plugins', 'pluginCategories']) assert.ok(catalog[key].length > 0, key);
  assert.ok(catalog.ai.categories.every((c) => c.path.startsWith('/')));

  await shared.svc.control({ op: 'release', app: 'orvane-demo-notes', version: '1.0.0' });
  const pinned = (await api('GET', '/api/catalog.json')).json.apps.find((a) => a.id === 'orvane-demo-notes');
  assert.equal(pinned.latest, '1.0.0');
});

test('the pages\' release documents: bundle summary, history newest first, details, office releases, unknown ids', async () => {
  const bundle = (await api('GET', '/api/apps/orvane-demo-notes/bundle')).json;
  assert.equal(bundle.version, '1.1.0');
  assert.ok(bundle.totalSize > 0);
  assert.equal((await api('GET', '/api/apps/orvane-demo-sketch/bundle')).status, 404);

  const history = (await api('GET', '/api/apps/orvane-demo-sketch/releases.json')).json;
  assert.equal(history.latest, '1.1.0');
  assert.deepEqual(history.releases.map((r) => r.version), ['1.1.0', '1.0.0']);
  assert.ok(history.releases[0].installer.size > 0);
  assert.equal(history.releases[0].installer.url, undefined);

  const detail = (await api('GET', '/api/apps/orvane-demo-notes/detail.json')).json;
  assert.equal(detail.name, 'Notes');
  assert.equal(detail.system.version, '1.1.0');
  assert.ok(detail.screenshots.length > 0);

  const office = (await api('GET', '/api/office/releases.json')).json;
  assert.deepEqual(office.apps.map((a) => a.id), ['office-docs', 'office-sheets', 'office-slides', 'office-pdf', 'office-markdown', 'office-html']);

  for (const p of ['/api/apps/nothing/releases.json', '/api/apps/nothing/detail.json']) {
    const r = await api('GET', p);
    assert.equal(r.status, 404, p);
    assert.equal(r.json.code, 'NOT_FOUND');
  }
});

test('watch list and install reports need a user and check what they are given', async () => {
  assert.equal((await api('GET', '/api/me/watch')).status, 401);
  assert.equal((await api('POST', '/api/me/installs', { body: { appId: 'x', kind: 'install', ok: true } })).status, 401);
  const t = await token();
  assert.equal((await api('PUT', '/api/me/watch/orvane-demo-studio', { token: t })).status, 204);
  assert.equal((await api('PUT', '/api/me/watch/orvane-demo-studio', { token: t })).status, 204);
  assert.deepEqual((await api('GET', '/api/me/watch', { token: t })).json, { topics: ['orvane-demo-studio'] });
  assert.equal((await api('PUT', '/api/me/watch/Bad%20Id', { token: t })).status, 400);
  assert.equal((await api('DELETE', '/api/me/watch/orvane-demo-studio', { token: t })).status, 204);
  assert.deepEqual((await api('GET', '/api/me/watch', { token: t })).json, { topics: [] });

  const report = { appId: 'orvane-demo-notes', kind: 'update', from: '1.0.0', to: '1.1.0', ok: true };
  assert.equal((await api('POST', '/api/me/installs', { token: t, body: report })).status, 204);
  for (const bad of [{ ...report, kind: 'other' }, { ...report, ok: 'yes' }, { ...report, appId: '../x' }]) {
    const r = await api('POST', '/api/me/installs', { token: t, body: bad });
    assert.equal(r.status, 400);
    assert.equal(r.json.code, 'BAD_REQUEST');
  }
  const fault = await shared.svc.control({ op: 'fault', path: '/api/me/watch', statuses: [503] });
  assert.ok(fault.id);
  assert.equal((await api('GET', '/api/me/watch', { token: t })).status, 503);
});

test('a suite seed names the suite\'s applications anew everywhere; without it the demo ids stay', async () => {
  const svc = await startDevservice({ extraArgs: ['--suite-seed', 'zq7'] });
  try {
    assert.deepEqual(svc.suite.notes, { id: 'zq7-notes', name: 'Notes ZQ7' });
    await svc.control({ op: 'addUser', email: EMAIL, password: PASSWORD });
    const call = (method, urlPath, options) => request(svc, method, urlPath, options);
    const catalog = (await call('GET', '/api/catalog.json')).json;
    const ids = catalog.apps.map((a) => a.id);
    assert.ok(ids.every((id) => id.startsWith('zq7-')), ids.join());
    assert.deepEqual(catalog.mainApps, ['zq7-notes', 'zq7-sketch', 'zq7-board', 'zq7-studio']);
    assert.ok(catalog.plugins.every((p) => ids.includes(p.appId)));
    // The release tree installs them under those ids, and reset keeps the seed.
    await svc.reset();
    assert.equal((await svc.request('GET', '/apps/zq7-notes/bundle?channel=stable&os=linux&arch=x86_64')).status, 200);
    assert.equal((await svc.request('GET', '/apps/zq7-sketch/releases.json')).status, 200);
    assert.equal((await svc.request('GET', '/apps/orvane-demo-notes/bundle?channel=stable&os=linux&arch=x86_64')).status, 404);
    assert.equal((await call('GET', '/api/apps/zq7-notes/detail.json')).json.name, 'Notes ZQ7');
    assert.equal((await call('GET', '/api/catalog.json')).json.apps[0].id, 'zq7-notes');
    await svc.control({ op: 'addUser', email: EMAIL, password: PASSWORD });
    const login = await call('POST', '/api/auth/login', { body: { email: EMAIL, password: PASSWORD, device: DEVICE } });
    const t = login.json.accessToken;
    const usage = (await call('GET', '/api/me/usage', { token: t })).json;
    assert.deepEqual(usage.cloud.byApp.map((a) => a.app), ['zq7-notes', 'zq7-sketch', 'zq7-board', 'zq7-studio']);
    const sent = await call('POST', '/api/reports', {
      token: t,
      key: 'k-seeded',
      body: { payload: { app: 'zq7-sketch', title: 'Lỗi', description: 'Mô tả đủ dài cho báo cáo.', severity: 'minor' }, includeLog: false, attachments: [] },
    });
    assert.equal(sent.status, 200, JSON.stringify(sent.json));
  } finally {
    await svc.stop();
  }
  const plain = (await api('GET', '/api/catalog.json')).json;
  assert.equal(plain.apps[0].id, 'orvane-demo-notes');
  assert.equal(shared.svc.suite, undefined);
});
