'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const https = require('node:https');
const { startDevservice } = require('../client');

const SIZE = 10000;
const CONTENT = Buffer.from(Array.from({ length: SIZE }, (_, i) => (i * 7 + (i >> 8)) & 0xff));
const FILE = '/t/file.bin';
const OTHER = '/t/other.bin';

let svc;
let etag;
test.before(async () => {
  svc = await startDevservice();
});
test.after(() => svc.stop());
test.beforeEach(async () => {
  await svc.reset();
  etag = (await svc.publish({ path: FILE, base64: CONTENT.toString('base64') })).etag;
  await svc.publish({ path: OTHER, text: 'other file' });
});

// A GET whose body is read as it arrives, for faults that show only while the body flows.
function openStream(urlPath, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request(new URL(urlPath, svc.base), { headers, ca: svc.ca, agent: false }, (res) => {
      const stream = { req, res, chunks: [], ended: false, waiters: [] };
      stream.size = () => stream.chunks.reduce((n, c) => n + c.length, 0);
      const wake = () => stream.waiters.splice(0).forEach((w) => w());
      res.on('data', (c) => {
        stream.chunks.push(c);
        wake();
      });
      res.on('end', () => {
        stream.ended = true;
        wake();
      });
      res.on('close', wake);
      resolve(stream);
    });
    req.on('error', reject);
    req.end();
  });
}
async function waitFor(stream, condition) {
  while (!condition()) await new Promise((resolve) => stream.waiters.push(resolve));
}
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test('dropAfter cuts the body after N bytes and closes the connection', async () => {
  await svc.fault({ path: FILE, dropAfter: 1000 });
  const res = await svc.request('GET', FILE);
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-length'], String(SIZE));
  assert.ok(res.aborted);
  assert.deepEqual(res.body, CONTENT.subarray(0, 1000));

  const part = await svc.request('GET', FILE, { headers: { Range: 'bytes=5000-' } });
  assert.equal(part.status, 206);
  assert.ok(part.aborted);
  assert.deepEqual(part.body, CONTENT.subarray(5000, 6000));

  await svc.fault({ path: OTHER, dropAfter: 0 });
  const none = await svc.request('GET', OTHER);
  assert.ok(none.aborted);
  assert.equal(none.body.length, 0);

  const [entry] = await svc.requests(FILE);
  assert.equal(entry.bytes, 1000);
  assert.equal(entry.done, false);
});

test('throttle sends the whole body a little at a time', async () => {
  await svc.fault({ path: FILE, throttle: 10000 }); // 500 bytes every 50 ms: one second
  const stream = await openStream(FILE);
  await waitFor(stream, () => stream.chunks.length > 0);
  assert.ok(stream.size() < SIZE, 'the first bytes arrive before the rest is sent');
  await waitFor(stream, () => stream.ended);
  assert.deepEqual(Buffer.concat(stream.chunks), CONTENT);
  assert.ok(stream.chunks.length >= 2);

  // A client that goes away in the middle leaves the service serving.
  const left = await openStream(FILE);
  await waitFor(left, () => left.chunks.length > 0);
  left.req.destroy();
  await pause(200);
  await svc.control({ op: 'clearFaults' });
  assert.deepEqual((await svc.request('GET', FILE)).body, CONTENT);
});

test('stall stops sending after N bytes, for a while or for good', async () => {
  await svc.fault({ path: FILE, stallAfter: 100, times: 1 });
  const stuck = await openStream(FILE);
  await waitFor(stuck, () => stuck.size() >= 100);
  await pause(300);
  assert.equal(stuck.size(), 100);
  assert.equal(stuck.ended, false);
  const [entry] = await svc.requests(FILE);
  assert.equal(entry.bytes, 100);
  assert.equal(entry.done, false);
  stuck.req.destroy();

  await svc.fault({ path: FILE, stallAfter: 100, stallMs: 200 });
  const slowed = await openStream(FILE);
  await waitFor(slowed, () => slowed.ended);
  assert.deepEqual(Buffer.concat(slowed.chunks), CONTENT);
});

test('status scripts answer one status per request, then the path is served again', async () => {
  await svc.fault({ path: FILE, statuses: '503,503,200,404' });
  await svc.fault({ statuses: [500] }); // global, but the path's own script comes first
  const statuses = [];
  for (let i = 0; i < 5; i++) statuses.push((await svc.request('GET', FILE)).status);
  assert.deepEqual(statuses, [503, 503, 200, 404, 500]);
  const served = await svc.request('GET', FILE);
  assert.equal(served.status, 200);
  assert.deepEqual(served.body, CONTENT);
  assert.equal((await svc.request('GET', OTHER)).status, 200);

  await svc.fault({ statuses: [502] });
  assert.equal((await svc.request('GET', OTHER)).status, 502);
  const head = await svc.request('HEAD', OTHER);
  assert.equal(head.status, 200);
});

test('flipByteAt corrupts one byte of the file at its file offset, whatever the range', async () => {
  await svc.fault({ path: FILE, flipByteAt: 5000 });
  const expected = Buffer.from(CONTENT);
  expected[5000] ^= 0xff;
  const whole = await svc.request('GET', FILE);
  assert.deepEqual(whole.body, expected);
  assert.equal(whole.headers.etag, etag, 'the corrupted file keeps its tag');
  const part = await svc.request('GET', FILE, { headers: { Range: 'bytes=4990-5009' } });
  assert.deepEqual(part.body, expected.subarray(4990, 5010));
  const before = await svc.request('GET', FILE, { headers: { Range: 'bytes=0-99' } });
  assert.deepEqual(before.body, CONTENT.subarray(0, 100));
});

test('appendBytes sends more bytes than the file has, counted in Content-Length', async () => {
  await svc.fault({ path: FILE, appendBytes: 3 });
  const res = await svc.request('GET', FILE);
  assert.equal(res.headers['content-length'], String(SIZE + 3));
  assert.equal(res.body.length, SIZE + 3);
  assert.deepEqual(res.body.subarray(0, SIZE), CONTENT);
  assert.ok(!res.aborted);
});

test('redirectTo answers 302 with the address, also on a path that serves nothing', async () => {
  await svc.fault({ path: '/t/hop', redirectTo: svc.base + FILE });
  const res = await svc.request('GET', '/t/hop');
  assert.equal(res.status, 302);
  assert.equal(res.headers.location, svc.base + FILE);
  await assert.rejects(svc.fault({ path: '/t/hop', redirectTo: 'not an address' }));
});

test('ignoreRange answers 200 with the whole file to a range request', async () => {
  await svc.fault({ path: FILE, ignoreRange: true });
  const res = await svc.request('GET', FILE, { headers: { Range: 'bytes=100-', 'If-Range': etag } });
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-range'], undefined);
  assert.deepEqual(res.body, CONTENT);
});

test('a changed ETag makes a resume with the old tag restart from the beginning', async () => {
  await svc.fault({ path: FILE, changeEtag: true });
  const restarted = await svc.request('GET', FILE, { headers: { Range: 'bytes=100-', 'If-Range': etag } });
  assert.equal(restarted.status, 200);
  assert.notEqual(restarted.headers.etag, etag);
  assert.match(restarted.headers.etag, /^"[^"]+"$/);
  const resumed = await svc.request('GET', FILE, { headers: { Range: 'bytes=100-', 'If-Range': restarted.headers.etag } });
  assert.equal(resumed.status, 206);
  assert.deepEqual(resumed.body, CONTENT.subarray(100));

  await svc.fault({ path: OTHER, etag: '"fixed-tag"' });
  assert.equal((await svc.request('GET', OTHER)).headers.etag, '"fixed-tag"');
});

test('contentRangeShift misstates the range in Content-Range while the bytes stay right', async () => {
  for (const shift of [1, -1]) {
    await svc.control({ op: 'clearFaults' });
    await svc.fault({ path: FILE, contentRangeShift: shift });
    const res = await svc.request('GET', FILE, { headers: { Range: 'bytes=10-19' } });
    assert.equal(res.status, 206);
    assert.equal(res.headers['content-range'], `bytes ${10 + shift}-${19 + shift}/${SIZE}`);
    assert.deepEqual(res.body, CONTENT.subarray(10, 20));
  }
});

test('faults are scoped per path or global, can be limited in number, listed and cleared', async () => {
  const { id } = await svc.fault({ path: FILE, appendBytes: 1, times: 2 });
  await svc.fault({ ignoreRange: true });
  const sizes = [];
  for (let i = 0; i < 3; i++) sizes.push((await svc.request('GET', FILE)).body.length);
  assert.deepEqual(sizes, [SIZE + 1, SIZE + 1, SIZE]);
  assert.equal((await svc.request('GET', OTHER)).body.length, 'other file'.length);

  const state = JSON.parse((await svc.request('GET', '/__control')).body);
  assert.deepEqual(state.faults, [{ id: id + 1, path: null, times: null, statuses: null, ignoreRange: true }]);
  assert.equal((await svc.request('GET', OTHER, { headers: { Range: 'bytes=0-1' } })).status, 200);

  await svc.fault({ path: OTHER, dropAfter: 2 });
  await svc.control({ op: 'clearFaults', path: null });
  assert.equal((await svc.request('GET', FILE, { headers: { Range: 'bytes=0-1' } })).status, 206);
  assert.ok((await svc.request('GET', OTHER)).aborted, 'clearing the global faults keeps those of a path');
  await svc.control({ op: 'clearFaults', path: OTHER });
  assert.ok(!(await svc.request('GET', OTHER)).aborted);

  await svc.fault({ dropAfter: 1 });
  await svc.reset();
  assert.ok(!(await svc.request('GET', '/apps/orvane-demo-sketch/releases.json')).aborted);
  assert.equal((await svc.request('GET', FILE)).status, 404, 'reset also removes published files');
  assert.deepEqual(JSON.parse((await svc.request('GET', '/__control')).body).faults, []);
});

test('the request log records each request with its range headers, status and bytes sent', async () => {
  await svc.request('GET', `${FILE}?x=1`, { headers: { Range: 'bytes=0-9', 'If-Range': etag } });
  await svc.request('HEAD', OTHER);
  await svc.request('GET', '/nothing');
  const log = await svc.requests();
  assert.deepEqual(
    log.map(({ method, path, query, range, ifRange, status, bytes, done }) => ({ method, path, query, range, ifRange, status, bytes, done })),
    [
      { method: 'GET', path: FILE, query: 'x=1', range: 'bytes=0-9', ifRange: etag, status: 206, bytes: 10, done: true },
      { method: 'HEAD', path: OTHER, query: '', range: null, ifRange: null, status: 200, bytes: 0, done: true },
      { method: 'GET', path: '/nothing', query: '', range: null, ifRange: null, status: 404, bytes: 0, done: true },
    ],
  );
  assert.ok(log[0].seq < log[1].seq);
  assert.ok(!Number.isNaN(Date.parse(log[0].time)));
  assert.deepEqual((await svc.requests(OTHER)).map((e) => e.method), ['HEAD']);
  await svc.control({ op: 'clearLog' });
  assert.deepEqual(await svc.requests(), []);
});

test('bad control requests are refused with what is wrong', async () => {
  const cases = [
    [{ op: 'fault', path: FILE, dropAfter: -1 }, /dropAfter must be a whole number of 0 or more/],
    [{ op: 'fault', path: FILE, throttle: 0 }, /throttle must be a whole number above 0/],
    [{ op: 'fault', path: FILE, statuses: 'abc' }, /statuses: null is not an HTTP status/],
    [{ op: 'fault', path: FILE, statuses: [99] }, /99 is not an HTTP status from 200 to 599/],
    [{ op: 'fault', path: FILE, statuses: [] }, /statuses must be a non-empty list/],
    [{ op: 'fault', path: FILE }, /a fault needs statuses or at least one of/],
    [{ op: 'fault', path: 'file.bin', dropAfter: 1 }, /path must be a URL path/],
    [{ op: 'fault', dropafter: 1 }, /unknown fault field \\"dropafter\\"/],
    [{ op: 'fault', etag: 'two words' }, /etag must be a header value/],
    [{ op: 'explode' }, /unknown op \\"explode\\"; known: reset, fault/],
    [{ fault: true }, /a JSON object with a text member \\"op\\"/],
    ['[1,2', /the body is not JSON: unexpected end of input, expected ',' or '\]' at offset 4/],
  ];
  for (const [body, pattern] of cases) {
    await assert.rejects(svc.control(body), (err) => err.status === 400 && pattern.test(err.body), JSON.stringify(body));
  }
  assert.deepEqual(JSON.parse((await svc.request('GET', '/__control')).body).faults, []);
  assert.equal((await svc.request('GET', '/__nothing')).status, 404);
  assert.equal((await svc.request('GET', '/__sign')).status, 405);
});
