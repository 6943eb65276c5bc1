'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startDevservice } = require('../client');

const CONTENT = Buffer.from(Array.from({ length: 100 }, (_, i) => i));
const FILE = '/t/ranges.bin';

let svc;
let etag;
test.before(async () => {
  svc = await startDevservice();
});
test.after(() => svc.stop());
test.beforeEach(async () => {
  await svc.reset();
  etag = (await svc.publish({ path: FILE, base64: CONTENT.toString('base64') })).etag;
});

test('Range and If-Range answers for a 100-byte file', async () => {
  // [request headers, status, first byte, last byte (inclusive) or null for no body]
  const cases = [
    [{}, 200, 0, 99],
    [{ Range: 'bytes=10-19' }, 206, 10, 19],
    [{ Range: 'bytes=0-0' }, 206, 0, 0],
    [{ Range: 'bytes=90-' }, 206, 90, 99],
    [{ Range: 'bytes=-5' }, 206, 95, 99],
    [{ Range: 'bytes=-500' }, 206, 0, 99],
    [{ Range: 'bytes=95-1000' }, 206, 95, 99],
    [{ Range: 'Bytes = 3 - 4' }, 206, 3, 4],
    [{ Range: 'bytes=100-' }, 416, null, null],
    [{ Range: 'bytes=-0' }, 416, null, null],
    [{ Range: 'bytes=5-2' }, 200, 0, 99],
    [{ Range: 'bytes=0-1,5-6' }, 200, 0, 99],
    [{ Range: 'items=0-5' }, 200, 0, 99],
    [{ Range: 'bytes=10-', 'If-Range': () => etag }, 206, 10, 99],
    [{ Range: 'bytes=10-', 'If-Range': '"another"' }, 200, 0, 99],
    [{ Range: 'bytes=10-', 'If-Range': () => `W/${etag}` }, 200, 0, 99],
    [{ Range: 'bytes=10-', 'If-Range': 'Wed, 21 Oct 2015 07:28:00 GMT' }, 200, 0, 99],
    [{ 'If-Range': () => etag }, 200, 0, 99],
  ];
  for (const [given, status, first, last] of cases) {
    const headers = Object.fromEntries(Object.entries(given).map(([k, v]) => [k, typeof v === 'function' ? v() : v]));
    const label = JSON.stringify(headers);
    const res = await svc.request('GET', FILE, { headers });
    assert.equal(res.status, status, label);
    assert.equal(res.headers.etag, etag, label);
    assert.equal(res.headers['accept-ranges'], 'bytes', label);
    if (status === 416) {
      assert.equal(res.headers['content-range'], 'bytes */100', label);
      assert.equal(res.body.length, 0, label);
      continue;
    }
    assert.deepEqual(res.body, CONTENT.subarray(first, last + 1), label);
    assert.equal(res.headers['content-length'], String(last - first + 1), label);
    assert.equal(res.headers['content-range'], status === 206 ? `bytes ${first}-${last}/100` : undefined, label);
  }
});

test('HEAD answers the headers of GET without a body', async () => {
  const whole = await svc.request('HEAD', FILE);
  assert.equal(whole.status, 200);
  assert.equal(whole.headers['content-length'], '100');
  assert.equal(whole.headers.etag, etag);
  assert.equal(whole.body.length, 0);
  const part = await svc.request('HEAD', FILE, { headers: { Range: 'bytes=10-19' } });
  assert.equal(part.status, 206);
  assert.equal(part.headers['content-length'], '10');
  assert.equal(part.headers['content-range'], 'bytes 10-19/100');
  assert.equal(part.body.length, 0);
});

test('the ETag is strong, stable for the same bytes and different for other bytes', async () => {
  assert.match(etag, /^"[0-9a-f]{32}"$/);
  assert.equal((await svc.request('GET', FILE)).headers.etag, etag);
  const same = await svc.publish({ path: '/t/copy.bin', base64: CONTENT.toString('base64') });
  assert.equal(same.etag, etag);
  const changed = Buffer.from(CONTENT);
  changed[50] ^= 1;
  const other = await svc.publish({ path: FILE, base64: changed.toString('base64') });
  assert.notEqual(other.etag, etag);
  // A resumed download holding the old tag gets the whole new file.
  const res = await svc.request('GET', FILE, { headers: { Range: 'bytes=50-', 'If-Range': etag } });
  assert.equal(res.status, 200);
  assert.deepEqual(res.body, changed);
});

test('an empty file: whole answer with no bytes, any range not satisfiable', async () => {
  await svc.publish({ path: '/t/empty', text: '' });
  const whole = await svc.request('GET', '/t/empty');
  assert.equal(whole.status, 200);
  assert.equal(whole.headers['content-length'], '0');
  for (const range of ['bytes=0-', 'bytes=-1']) {
    const res = await svc.request('GET', '/t/empty', { headers: { Range: range } });
    assert.equal(res.status, 416, range);
    assert.equal(res.headers['content-range'], 'bytes */0', range);
  }
});
