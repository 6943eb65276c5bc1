'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startDevservice } = require('../client');

const hasMinisign = (() => {
  try {
    execFileSync('minisign', ['-v'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();

let svc;
test.before(async () => {
  svc = await startDevservice();
});
test.after(() => svc.stop());
test.beforeEach(() => svc.reset());

test('the launcher feed answers 204 until a newer package is published, then a feed it signed', { skip: !hasMinisign }, async () => {
  assert.equal((await svc.request('GET', '/api/launcher/linux/x86_64/0.1.9')).status, 204);
  assert.equal((await svc.request('GET', '/releases/launcher/latest.json')).status, 204);

  const body = Buffer.from('a package');
  const published = await svc.control({ op: 'launcherRelease', version: '0.2.0', base64: body.toString('base64') });
  assert.equal(published.size, body.length);

  const feed = JSON.parse((await svc.request('GET', '/api/launcher/linux/x86_64/0.1.9')).body);
  assert.equal(feed.version, '0.2.0');
  assert.equal(feed.size, body.length);
  assert.match(feed.signature, /^untrusted comment: .*\n.*\ntrusted comment: version:0\.2\.0 /);
  assert.deepEqual(JSON.parse((await svc.request('GET', '/releases/launcher/latest.json')).body), feed);
  // Not newer than the asking version, or another system: nothing.
  for (const asked of ['/api/launcher/linux/x86_64/0.2.0', '/api/launcher/linux/x86_64/1.0.0', '/api/launcher/windows/x86_64/0.1.9']) {
    assert.equal((await svc.request('GET', asked)).status, 204, asked);
  }
  const pkg = await svc.request('GET', new URL(feed.url).pathname);
  assert.deepEqual(pkg.body, body);

  // The signature is minisign's own.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'launcher-feed-'));
  try {
    fs.writeFileSync(path.join(dir, 'p'), body);
    fs.writeFileSync(path.join(dir, 'p.minisig'), feed.signature);
    fs.writeFileSync(path.join(dir, 'k.pub'), Buffer.from(svc.updateKey, 'base64'));
    execFileSync('minisign', ['-V', '-q', '-p', path.join(dir, 'k.pub'), '-m', path.join(dir, 'p')]);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }

  // Without a length, and with another trusted comment.
  await svc.control({ op: 'launcherRelease', version: '0.3.0', base64: body.toString('base64'), size: false, comment: 'version:0.2.0' });
  const bare = JSON.parse((await svc.request('GET', '/releases/launcher/latest.json')).body);
  assert.equal(bare.size, undefined);
  assert.match(bare.signature, /\ntrusted comment: version:0\.2\.0\n/);
});
