'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { startDevservice, verifySignedDocument, publicKeyFromBase64 } = require('../client');

let svc;
test.before(async () => {
  svc = await startDevservice();
});
test.after(() => svc.stop());
test.beforeEach(() => svc.reset());

const verifyBytes = (text, signature) =>
  crypto.verify(null, Buffer.from(text, 'utf8'), publicKeyFromBase64(svc.publicKey), Buffer.from(signature, 'base64'));

test('the sign endpoint returns the document with keyId and a signature over its canonical form', async () => {
  const text = await svc.sign({ b: 1, a: 'x', nested: { z: [1, { d: 2, c: 3 }] }, signature: 'old', keyId: 'other' });
  const doc = JSON.parse(text);
  assert.deepEqual(Object.keys(doc), ['b', 'a', 'nested', 'keyId', 'signature']);
  assert.equal(doc.keyId, 'dev-1');
  assert.ok(verifySignedDocument(doc, svc.publicKey));
  assert.ok(verifyBytes('{"a":"x","b":1,"keyId":"dev-1","nested":{"z":[1,{"c":3,"d":2}]}}', doc.signature));
});

test('the keyId parameter sets, keeps or leaves out the signed keyId', async () => {
  const cases = [
    [{ a: 1 }, 'prod-1', 'prod-1'],
    [{ a: 1 }, '-', undefined],
    [{ a: 1, keyId: 7 }, '-', 7],
    [{ a: 1, keyId: 'mine' }, '-', 'mine'],
  ];
  for (const [input, param, keyId] of cases) {
    const doc = JSON.parse(await svc.sign(input, param));
    assert.equal(doc.keyId, keyId, `${JSON.stringify(input)} ${param}`);
    assert.ok(verifySignedDocument(doc, svc.publicKey), `${JSON.stringify(input)} ${param}`);
  }
});

test('documents with 64-bit integers and fractions are signed over their exact values', async () => {
  const text = await svc.sign('{"total":18446744073709551615,"ratio":1.5,"big":1e20,"neg":-0.0,"int":-9223372036854775808}');
  assert.ok(text.startsWith('{"total":18446744073709551615,"ratio":1.5,"big":1e+20,"neg":-0.0,"int":-9223372036854775808,'), text);
  const signature = /"signature":"([^"]+)"/.exec(text)[1];
  assert.ok(verifyBytes('{"big":1e+20,"int":-9223372036854775808,"keyId":"dev-1","neg":-0.0,"ratio":1.5,"total":18446744073709551615}', signature));
});

test('the sign endpoint refuses what is not one JSON object', async () => {
  const cases = [
    ['[1]', /must be a JSON object/],
    ['nope', /the body is not JSON: unexpected character 'n' at offset 0/],
    ['{"a":1}{', /the body is not JSON: .*after the value/],
    ['\ufeff{"a":1}', /the body is not JSON: unexpected character 'U\+FEFF'/],
    [Buffer.from([0x7b, 0x22, 0xff, 0x22, 0x3a, 0x31, 0x7d]), /not valid UTF-8/],
  ];
  for (const [body, pattern] of cases) {
    const res = await svc.request('POST', '/__sign', { body });
    assert.equal(res.status, 400, String(body));
    assert.match(JSON.parse(res.body).error, pattern, String(body));
  }
});

test('a published signed catalogue replaces the tree one until reset', async () => {
  const catalogue = { app: 'orvane-demo-sketch', releases: [{ version: '9.0.0', installer: { url: `${svc.base}/t/setup`, sha256: 'ab'.repeat(32), size: 18446744073709551615n } }] };
  // JSON.stringify cannot write a BigInt; send the exact text.
  const body = JSON.stringify({ path: '/apps/orvane-demo-sketch/releases.json', sign: true, json: catalogue }, (k, v) => (typeof v === 'bigint' ? `@${v}@` : v)).replace(/"@(\d+)@"/, '$1');
  const published = await svc.postJson('/__publish', body);
  assert.equal(published.url, `${svc.base}/apps/orvane-demo-sketch/releases.json`);

  const res = await svc.request('GET', '/apps/orvane-demo-sketch/releases.json');
  const text = res.body.toString('utf8');
  assert.match(text, /"size": 18446744073709551615/);
  assert.equal(published.sha256, crypto.createHash('sha256').update(res.body).digest('hex'));
  const signature = JSON.parse(text).signature;
  assert.ok(verifyBytes(`{"app":"orvane-demo-sketch","keyId":"dev-1","releases":[{"installer":{"sha256":"${'ab'.repeat(32)}","size":18446744073709551615,"url":"${svc.base}/t/setup"},"version":"9.0.0"}]}`, signature));

  await svc.reset();
  const tree = JSON.parse((await svc.request('GET', '/apps/orvane-demo-sketch/releases.json')).body);
  assert.deepEqual(tree.releases.map((r) => r.version), ['1.0.0', '1.1.0']);
});

test('a publication with a query answers only requests that carry those parameters', async () => {
  const bundle = '/apps/orvane-demo-notes/bundle';
  const published = await svc.publish({ path: bundle, query: { channel: 'beta' }, text: '{"broken": true}', contentType: 'application/json' });
  assert.equal(published.url, `${svc.base}${bundle}?channel=beta`);
  const beta = await svc.request('GET', `${bundle}?channel=beta&os=linux&arch=x86_64`);
  assert.equal(beta.body.toString(), '{"broken": true}');
  assert.equal(beta.headers['content-type'], 'application/json');
  const stable = JSON.parse((await svc.request('GET', `${bundle}?channel=stable&os=linux&arch=x86_64`)).body);
  assert.equal(stable.product, 'orvane-demo-notes');

  // Publishing the same path and query again replaces the earlier one.
  await svc.publish({ path: bundle, query: { channel: 'beta' }, text: 'second' });
  assert.equal((await svc.request('GET', `${bundle}?channel=beta`)).body.toString(), 'second');
  assert.equal(JSON.parse((await svc.request('GET', '/__control')).body).published.length, 1);
});

test('published files get an address, size, digest and tag to build documents from', async () => {
  const bytes = crypto.randomBytes(3000);
  const published = await svc.publish({ path: '/t/dir/a file.bin', base64: bytes.toString('base64') });
  assert.equal(published.url, `${svc.base}/t/dir/a%20file.bin`);
  assert.equal(published.size, 3000);
  assert.equal(published.sha256, crypto.createHash('sha256').update(bytes).digest('hex'));
  const res = await svc.request('GET', published.url);
  assert.deepEqual(res.body, bytes);
  assert.equal(res.headers.etag, published.etag);
  assert.equal(res.headers['content-type'], 'application/octet-stream');
});

test('bad publications are refused with what is wrong', async () => {
  const cases = [
    [{ text: 'x' }, /path must be a URL path/],
    [{ path: '/__control', text: 'x' }, /not with "\/__"/],
    [{ path: '/t/x' }, /exactly one of text, base64 and json/],
    [{ path: '/t/x', text: 'x', json: {} }, /exactly one of text, base64 and json/],
    [{ path: '/t/x', text: 'x', sign: true }, /sign goes with json only/],
    [{ path: '/t/x', json: [1], sign: true }, /a signed document must be a JSON object/],
    [{ path: '/t/x', base64: 'abc' }, /base64 must be standard base64/],
    [{ path: '/t/x', text: 'x', query: { a: 1 } }, /query must be an object of text values/],
    [{ path: '/t/x', text: 'x', mode: 'fast' }, /unknown publish field "mode"/],
    [{ path: '/t/x', text: 'x', contentType: 'a\nb' }, /contentType must be a header value/],
  ];
  for (const [spec, pattern] of cases) {
    const res = await svc.request('POST', '/__publish', { body: JSON.stringify(spec) });
    assert.equal(res.status, 400, JSON.stringify(spec));
    assert.match(JSON.parse(res.body).error, pattern, JSON.stringify(spec));
  }
  assert.deepEqual(JSON.parse((await svc.request('GET', '/__control')).body).published, []);
});
