'use strict';
// Answers GET and HEAD for one in-memory resource as HTTP/1.1 says for a single byte range
// (Range, If-Range with a strong ETag comparison, 200/206/416), with the injected faults of
// the request applied to the bytes, the headers and the pace of sending.

const crypto = require('node:crypto');

const CHUNK = 64 * 1024;
const TICK_MS = 50;

function strongEtag(body) {
  return '"' + crypto.createHash('sha256').update(body).digest('hex').slice(0, 32) + '"';
}

// Reads a Range header against a representation of `size` bytes: { kind: 'none' } when the
// header is absent, not a single byte range or not valid (the whole representation is sent),
// { kind: 'unsatisfiable' }, or { kind: 'range', start, end } with end inclusive.
function parseRange(header, size) {
  if (header === undefined) return { kind: 'none' };
  const m = /^\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*$/i.exec(header);
  if (!m || (m[1] === '' && m[2] === '')) return { kind: 'none' };
  if (m[1] === '') {
    const suffix = Number(m[2]);
    if (suffix === 0 || size === 0) return { kind: 'unsatisfiable' };
    return { kind: 'range', start: Math.max(0, size - suffix), end: size - 1 };
  }
  const start = Number(m[1]);
  const last = m[2] === '' ? Infinity : Number(m[2]);
  if (last < start) return { kind: 'none' };
  if (start >= size) return { kind: 'unsatisfiable' };
  return { kind: 'range', start, end: Math.min(last, size - 1) };
}

// If-Range holds when it is a strong entity tag equal to the current one. A weak tag or a date
// never holds (the service sends no Last-Modified), so the whole representation is sent.
function ifRangeHolds(value, etag) {
  const v = value.trim();
  return v.startsWith('"') && v === etag;
}

function representation(body, effects) {
  let bytes = body;
  if (effects.flipByteAt !== undefined && effects.flipByteAt < bytes.length) {
    bytes = Buffer.from(bytes);
    bytes[effects.flipByteAt] ^= 0xff;
  }
  if (effects.appendBytes) bytes = Buffer.concat([bytes, Buffer.alloc(effects.appendBytes, 0x58)]);
  return bytes;
}

function currentEtag(etag, effects) {
  if (effects.etag !== undefined) return effects.etag;
  if (effects.changeEtag) return etag.replace(/"$/, '-changed"');
  return etag;
}

// Sends `resource` ({ body, etag, contentType }) for req with the fault effects; `entry` is the
// request's log entry, updated with the status and the body bytes sent.
function serveResource(req, res, resource, effects, entry) {
  const body = representation(resource.body, effects);
  const etag = currentEtag(resource.etag, effects);
  const size = body.length;

  let range = effects.ignoreRange ? { kind: 'none' } : parseRange(req.headers.range, size);
  const ifRange = req.headers['if-range'];
  if (range.kind !== 'none' && ifRange !== undefined && !ifRangeHolds(ifRange, etag)) range = { kind: 'none' };

  const headers = {
    'Content-Type': resource.contentType,
    'Accept-Ranges': 'bytes',
    ETag: etag,
    'Cache-Control': 'no-store',
  };
  if (range.kind === 'unsatisfiable') {
    headers['Content-Range'] = `bytes */${size}`;
    headers['Content-Length'] = 0;
    entry.status = 416;
    res.writeHead(416, headers);
    res.end();
    entry.done = true;
    return;
  }
  let slice = body;
  let status = 200;
  if (range.kind === 'range') {
    status = 206;
    slice = body.subarray(range.start, range.end + 1);
    const shift = effects.contentRangeShift ?? 0;
    headers['Content-Range'] = `bytes ${range.start + shift}-${range.end + shift}/${size}`;
  }
  headers['Content-Length'] = slice.length;
  entry.status = status;
  res.writeHead(status, headers);
  if (req.method === 'HEAD') {
    res.end();
    entry.done = true;
    return;
  }
  sendBody(res, slice, effects, entry);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Writes the body, paced and cut as the effects say: throttle (bytes per second), stallAfter
// bytes then a pause of stallMs (null: for ever), dropAfter bytes then the connection is closed.
async function sendBody(res, data, effects, entry) {
  const { dropAfter, throttle, stallAfter, stallMs } = effects;
  if (dropAfter === undefined && throttle === undefined && stallAfter === undefined) {
    res.end(data, () => {
      entry.bytes = data.length;
      entry.done = true;
    });
    return;
  }
  res.flushHeaders(); // the status line and headers go out even when no body byte follows
  res.on('error', () => {}); // a client that goes away mid-body is no fault of the service
  let closed = false;
  res.on('close', () => {
    closed = true;
  });
  const write = (chunk) =>
    new Promise((resolve) => {
      res.write(chunk, () => resolve());
    });

  const limit = dropAfter !== undefined ? Math.min(dropAfter, data.length) : data.length;
  const perTick = throttle !== undefined ? Math.max(1, Math.floor((throttle * TICK_MS) / 1000)) : CHUNK;
  let sent = 0;
  let stallDone = stallAfter === undefined;
  while (!closed) {
    if (!stallDone && sent >= stallAfter) {
      stallDone = true;
      if (stallMs === null) return; // keep the connection open and send nothing more
      await sleep(stallMs);
      continue;
    }
    if (sent >= limit) break;
    let end = Math.min(limit, sent + perTick);
    if (!stallDone) end = Math.min(end, stallAfter);
    const n = end - sent;
    await write(data.subarray(sent, end));
    entry.bytes += n;
    sent = end;
    if (throttle !== undefined) await sleep((n * 1000) / throttle);
  }
  if (closed) return;
  if (limit < data.length) {
    // Cut the response short: close the connection after the bytes above have gone out.
    const socket = res.socket;
    socket.end();
    setTimeout(() => socket.destroy(), 2000).unref();
    return;
  }
  res.end(() => {
    entry.done = true;
  });
}

function sendJson(res, status, value, extraHeaders = {}) {
  const body = Buffer.from(JSON.stringify(value) + '\n', 'utf8');
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': body.length, 'Cache-Control': 'no-store', ...extraHeaders });
  res.end(body);
}

module.exports = { serveResource, parseRange, ifRangeHolds, strongEtag, sendJson };
