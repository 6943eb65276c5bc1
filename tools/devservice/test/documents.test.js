'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { startDevservice, verifySignedDocument } = require('../client');

const NOTES = 'orvane-demo-notes';
const SKETCH = 'orvane-demo-sketch';
const bundlePath = (id, channel = 'stable', os_ = 'linux', arch = 'x86_64') => `/apps/${id}/bundle?channel=${channel}&os=${os_}&arch=${arch}`;
const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');

let svc;
test.before(async () => {
  svc = await startDevservice();
});
test.after(() => svc.stop());
test.beforeEach(() => svc.reset());

async function getJson(urlPath) {
  const res = await svc.request('GET', urlPath);
  assert.equal(res.status, 200, `${urlPath}: ${res.body}`);
  assert.equal(res.headers['content-type'], 'application/json');
  return JSON.parse(res.body.toString('utf8'));
}

// The path rule the launcher applies to bundle paths, enough to catch a bad demo tree.
function isSafeRelativePath(p) {
  const bytes = Buffer.byteLength(p);
  if (bytes < 1 || bytes > 240 || p.startsWith('/') || p.includes('\\')) return false;
  return p.split('/').every((part) => {
    if (part === '' || part === '.' || part === '..' || /["*:<>?|\x00-\x1f]/.test(part) || /[ .]$/.test(part)) return false;
    const stem = part.split('.')[0].toUpperCase();
    return !/^(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])$/.test(stem);
  });
}

async function fetchFile(url) {
  assert.ok(url.startsWith(svc.base + '/'), url);
  const res = await svc.request('GET', url);
  assert.equal(res.status, 200, url);
  return res.body;
}

test('the release catalogue is signed by the printed key and its installers match their digests', async () => {
  assert.match(svc.publicKey, /^[A-Za-z0-9+/]{43}=$/);
  assert.equal(svc.keyId, 'dev-1');
  const doc = await getJson(`/apps/${SKETCH}/releases.json`);
  assert.equal(doc.keyId, 'dev-1');
  assert.match(doc.signature, /^[A-Za-z0-9+/]{86}==$/);
  assert.ok(verifySignedDocument(doc, svc.publicKey));
  assert.ok(!verifySignedDocument({ ...doc, keyId: 'prod-1' }, svc.publicKey), 'keyId is covered by the signature');
  assert.ok(!verifySignedDocument({ ...doc, releases: doc.releases.slice(1) }, svc.publicKey));

  assert.equal(doc.app, SKETCH);
  assert.deepEqual(doc.releases.map((r) => r.version), ['1.0.0', '1.1.0']);
  for (const release of doc.releases) {
    assert.deepEqual(Object.keys(release), ['version', 'date', 'channel', 'notes', 'installer', 'requiresClose', 'minLauncher', 'securityFix']);
    const { installer } = release;
    assert.deepEqual(Object.keys(installer), ['url', 'sha256', 'size', 'installedSize', 'silentArgs', 'repairArgs']);
    assert.equal(installer.silentArgs, '--silent');
    const body = await fetchFile(installer.url);
    assert.equal(body.length, installer.size);
    assert.equal(sha256(body), installer.sha256);
    assert.ok(body.toString('utf8').startsWith('#!/bin/sh\n'));
    assert.ok(body.toString('utf8').includes(`version='${release.version}'`));
  }
});

test('the bundle manifest is signed, keeps the launcher file rules, and its files match', async () => {
  for (const channel of ['stable', 'beta']) {
    const doc = await getJson(bundlePath(NOTES, channel));
    assert.ok(verifySignedDocument(doc, svc.publicKey), channel);
    assert.deepEqual(Object.keys(doc), ['product', 'channel', 'os', 'arch', 'version', 'published', 'notes', 'exe', 'totalSize', 'files', 'keyId', 'signature']);
    assert.equal(doc.product, NOTES);
    assert.equal(doc.channel, channel);
    assert.equal(doc.os, 'linux');
    assert.equal(doc.arch, 'x86_64');
    assert.equal(doc.version, '1.1.0');

    const seen = new Set();
    let total = 0;
    for (const f of doc.files) {
      assert.deepEqual(Object.keys(f), ['path', 'size', 'sha256', 'url']);
      assert.ok(isSafeRelativePath(f.path), f.path);
      assert.ok(!seen.has(f.path.toLowerCase()), `${f.path} listed twice`);
      seen.add(f.path.toLowerCase());
      assert.match(f.sha256, /^[0-9a-f]{64}$/);
      assert.ok(f.url.startsWith('https://'));
      const body = await fetchFile(f.url);
      assert.equal(body.length, f.size, f.path);
      assert.equal(sha256(body), f.sha256, f.path);
      total += f.size;
    }
    assert.equal(doc.totalSize, total);
    assert.ok(seen.has(doc.exe.toLowerCase()));
    assert.ok(doc.files.some((f) => f.path.split('/').length > 2), 'a nested folder');
  }
});

test('bundle and catalogue requests the service cannot answer', async () => {
  const cases = [
    [bundlePath(NOTES, 'stable', 'windows'), 404],
    [bundlePath(NOTES, 'stable', 'linux', 'aarch64'), 404],
    [bundlePath(NOTES, 'alpha'), 404],
    [bundlePath(SKETCH), 404],
    [`/apps/${NOTES}/bundle?channel=stable&arch=x86_64`, 400],
    [`/apps/${NOTES}/releases.json`, 404],
    ['/apps/nobody/releases.json', 404],
    ['/files/orvane-demo-notes/9.9.9/README.txt', 404],
  ];
  for (const [urlPath, status] of cases) {
    const res = await svc.request('GET', urlPath);
    assert.equal(res.status, status, urlPath);
    assert.equal(typeof JSON.parse(res.body).error, 'string', urlPath);
  }
  const post = await svc.request('POST', `/apps/${SKETCH}/releases.json`);
  assert.equal(post.status, 405);
  assert.equal(post.headers.allow, 'GET, HEAD');
});

test('pinning the newest release offers the older version until the pin is lifted', async () => {
  assert.deepEqual(await svc.control({ op: 'release', app: NOTES, version: '1.0.0' }), { app: NOTES, latest: '1.0.0' });
  await svc.control({ op: 'release', app: SKETCH, version: '1.0.0' });
  const old = await getJson(bundlePath(NOTES));
  assert.equal(old.version, '1.0.0');
  assert.ok(verifySignedDocument(old, svc.publicKey));
  assert.ok(old.files.some((f) => f.path === 'share/notes/help.txt'));
  assert.equal(sha256(await fetchFile(old.files.find((f) => f.path === 'share/notes/VERSION').url)), sha256('1.0.0\n'));
  assert.deepEqual((await getJson(`/apps/${SKETCH}/releases.json`)).releases.map((r) => r.version), ['1.0.0']);

  await svc.control({ op: 'release', app: NOTES, version: null });
  const current = await getJson(bundlePath(NOTES));
  assert.equal(current.version, '1.1.0');
  assert.ok(!current.files.some((f) => f.path === 'share/notes/help.txt'));
  await svc.reset();
  assert.equal((await getJson(`/apps/${SKETCH}/releases.json`)).releases.length, 2);

  await assert.rejects(svc.control({ op: 'release', app: NOTES, version: '3.0.0' }), /HTTP 400.*has no version .*3\.0\.0.*it has 1\.0\.0, 1\.1\.0/);
  await assert.rejects(svc.control({ op: 'release', app: 'nobody', version: '1.0.0' }), /HTTP 400.*unknown application/);
});

test('key and certificate are made once per state folder, also by two servers starting together', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'devservice-state-'));
  try {
    const [a, b] = await Promise.all([startDevservice({ stateDir: dir }), startDevservice({ stateDir: dir })]);
    assert.equal(a.publicKey, b.publicKey);
    assert.equal(a.caFile, path.join(dir, 'tls', 'cert.pem'));
    // Each server's certificate is the one in the folder: the file validates both.
    for (const s of [a, b]) assert.equal((await s.request('GET', `/apps/${SKETCH}/releases.json`)).status, 200);
    await Promise.all([a.stop(), b.stop()]);

    const certBefore = fs.readFileSync(path.join(dir, 'tls', 'cert.pem'));
    const again = await startDevservice({ stateDir: dir });
    assert.equal(again.publicKey, a.publicKey);
    assert.deepEqual(fs.readFileSync(again.caFile), certBefore);
    // The certificate names localhost as well as 127.0.0.1.
    const viaName = await again.request('GET', again.base.replace('127.0.0.1', 'localhost') + `/apps/${SKETCH}/releases.json`);
    assert.equal(viaName.status, 200);
    await again.stop();

    assert.equal(fs.statSync(path.join(dir, 'signing-key.pem')).mode & 0o777, 0o600);
    assert.equal(fs.statSync(path.join(dir, 'tls', 'key.pem')).mode & 0o777, 0o600);
    assert.equal(a.updateKey, b.updateKey);
    assert.equal(again.updateKey, a.updateKey);
    assert.deepEqual(fs.readdirSync(dir).sort(), ['launcher-update', 'signing-key.pem', 'tls']);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('plain HTTP mode serves the same signed tree with http addresses and no certificate', async () => {
  const plain = await startDevservice({ http: true });
  try {
    assert.match(plain.base, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.equal(plain.caFile, null);
    const res = await plain.request('GET', bundlePath(NOTES));
    const doc = JSON.parse(res.body);
    assert.ok(verifySignedDocument(doc, plain.publicKey));
    assert.ok(doc.files.every((f) => f.url.startsWith(plain.base + '/files/')));
    assert.deepEqual(fs.readdirSync(plain.stateDir).sort(), ['launcher-update', 'signing-key.pem']);
  } finally {
    await plain.stop();
  }
});

test('bad command lines and a missing demo program stop the server with a message', () => {
  const server = path.join(__dirname, '..', 'server.js');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'devservice-cli-'));
  try {
    const cases = [
      [['--bogus'], 2, /unknown argument "--bogus"/],
      [['--port', 'abc'], 2, /--port: "abc" is not a port number/],
      [['--port', '70000'], 2, /not a port number/],
      [['--state-dir'], 2, /--state-dir needs a value/],
      [['--http=yes'], 2, /--http takes no value/],
      [['--port', '0', '--state-dir', dir, '--demo-dir', path.join(dir, 'nothing')], 1, /--demo-dir: cannot read .*orvane-demoapp.*build the target orvane-demoapp/],
    ];
    for (const [args, status, pattern] of cases) {
      const run = spawnSync(process.execPath, [server, ...args], { encoding: 'utf8', timeout: 20000 });
      assert.equal(run.status, status, args.join(' '));
      assert.match(run.stderr, pattern, args.join(' '));
      assert.equal(run.stdout, '');
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
