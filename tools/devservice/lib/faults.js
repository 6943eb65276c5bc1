'use strict';
// Faults that tests inject into the service's answers, and the log of the requests it served.
//
// A fault entry applies to one path (exact match, without the query) or, without a path, to
// every path. For each request the entries of the path come first, then the global ones, newer
// before older; when several set the same effect the first one wins.

const EFFECTS = {
  dropAfter: 'count',
  throttle: 'positive',
  stallAfter: 'count',
  stallMs: 'countOrNull',
  flipByteAt: 'count',
  appendBytes: 'count',
  ignoreRange: 'boolean',
  etag: 'etag',
  changeEtag: 'boolean',
  contentRangeShift: 'integer',
  redirectTo: 'location',
};
const KEYS = new Set(['op', 'path', 'times', 'statuses', 'body', 'retryAfter', ...Object.keys(EFFECTS)]);

class BadRequest extends Error {}

function checkValue(name, kind, v) {
  const isInt = Number.isSafeInteger(v);
  const ok = {
    count: isInt && v >= 0,
    positive: isInt && v > 0,
    countOrNull: v === null || (isInt && v >= 0),
    integer: isInt,
    boolean: typeof v === 'boolean',
    etag: typeof v === 'string' && /^[\x21-\x7e]+$/.test(v),
    location: typeof v === 'string' && /^[a-z][a-z0-9+.-]*:[\x21-\x7e]+$/i.test(v),
  }[kind];
  if (!ok) {
    const want = {
      count: 'a whole number of 0 or more',
      positive: 'a whole number above 0',
      countOrNull: 'a whole number of 0 or more, or null',
      integer: 'a whole number',
      boolean: 'true or false',
      etag: 'a header value of visible ASCII characters',
      location: 'an absolute address of visible ASCII characters',
    }[kind];
    throw new BadRequest(`${name} must be ${want}`);
  }
}

function parseStatuses(v) {
  const list = typeof v === 'string' ? v.split(',').map((s) => (s.trim() === '' ? NaN : Number(s))) : v;
  if (!Array.isArray(list) || list.length === 0) {
    throw new BadRequest('statuses must be a non-empty list of HTTP statuses, as an array or as "503,503,200"');
  }
  for (const s of list) {
    if (!Number.isInteger(s) || s < 200 || s > 599) {
      throw new BadRequest(`statuses: ${JSON.stringify(s)} is not an HTTP status from 200 to 599`);
    }
  }
  return list;
}

class FaultTable {
  constructor() {
    this.entries = [];
    this.nextId = 1;
  }

  // Checks a fault request ({path?, times?, statuses?, effects...}) and adds it; returns its id.
  add(spec) {
    for (const key of Object.keys(spec)) {
      if (!KEYS.has(key)) throw new BadRequest(`unknown fault field ${JSON.stringify(key)}; known: ${[...KEYS].filter((k) => k !== 'op').join(', ')}`);
    }
    const entry = { id: this.nextId, path: null, times: null, statuses: null, effects: {} };
    if (spec.path !== undefined) {
      if (typeof spec.path !== 'string' || !spec.path.startsWith('/')) throw new BadRequest('path must be a URL path beginning with "/"');
      entry.path = spec.path;
    }
    if (spec.times !== undefined) {
      checkValue('times', 'positive', spec.times);
      entry.times = spec.times;
    }
    if (spec.statuses !== undefined) entry.statuses = parseStatuses(spec.statuses);
    if (spec.body !== undefined) {
      if (spec.body === null || typeof spec.body !== 'object' || Array.isArray(spec.body)) throw new BadRequest('body must be a JSON object');
      if (!entry.statuses) throw new BadRequest('body goes with statuses');
      entry.body = spec.body;
    }
    if (spec.retryAfter !== undefined) {
      checkValue('retryAfter', 'positive', spec.retryAfter);
      if (!entry.statuses) throw new BadRequest('retryAfter goes with statuses');
      entry.retryAfter = spec.retryAfter;
    }
    for (const [name, kind] of Object.entries(EFFECTS)) {
      if (spec[name] === undefined) continue;
      checkValue(name, kind, spec[name]);
      entry.effects[name] = spec[name];
    }
    if (entry.effects.stallMs !== undefined && entry.effects.stallAfter === undefined) entry.effects.stallAfter = 0;
    if (entry.effects.stallAfter !== undefined && entry.effects.stallMs === undefined) entry.effects.stallMs = null;
    if (entry.effects.contentRangeShift === 0) delete entry.effects.contentRangeShift;
    if (!entry.statuses && Object.keys(entry.effects).length === 0) {
      throw new BadRequest(`a fault needs statuses or at least one of ${Object.keys(EFFECTS).join(', ')}`);
    }
    this.nextId++;
    this.entries.push(entry);
    return entry.id;
  }

  // Removes the faults of one path, the global ones (path null), or all (path undefined).
  clear(path) {
    this.entries = path === undefined ? [] : this.entries.filter((e) => e.path !== path);
  }

  list() {
    return this.entries.map((e) => ({
      id: e.id,
      path: e.path,
      times: e.times,
      statuses: e.statuses,
      ...(e.body !== undefined ? { body: e.body } : {}),
      ...(e.retryAfter !== undefined ? { retryAfter: e.retryAfter } : {}),
      ...e.effects,
    }));
  }

  // The faults for one request, used up as they apply: { status, body?, retryAfter? } when a
  // status script answers it, else the merged effects (possibly none).
  take(path) {
    const matching = [
      ...this.entries.filter((e) => e.path === path).reverse(),
      ...this.entries.filter((e) => e.path === null).reverse(),
    ];
    const used = new Set();
    const scripted = matching.find((e) => e.statuses && e.statuses.length > 0);
    if (scripted) {
      const status = scripted.statuses.shift();
      used.add(scripted);
      if (status !== 200) {
        this.useUp(used);
        const answer = { status };
        if (scripted.body !== undefined) answer.body = scripted.body;
        if (scripted.retryAfter !== undefined) answer.retryAfter = scripted.retryAfter;
        return answer;
      }
    }
    const effects = {};
    for (const e of matching) {
      if (e.statuses && e !== scripted) continue; // a script's other effects go with its 200s
      const names = Object.keys(e.effects);
      if (names.length === 0) continue;
      used.add(e);
      for (const name of names) if (!(name in effects)) effects[name] = e.effects[name];
    }
    this.useUp(used);
    return effects;
  }

  useUp(used) {
    for (const e of used) if (e.times !== null) e.times--;
    this.entries = this.entries.filter((e) => !(e.times === 0 || (e.statuses && e.statuses.length === 0)));
  }
}

// The requests served, oldest first, bounded so that a long run does not grow without end.
class RequestLog {
  constructor(limit = 10000) {
    this.limit = limit;
    this.entries = [];
    this.nextSeq = 1;
    // Each connection's number, in the order of their first requests.
    this.connections = new WeakMap();
    this.nextConnection = 1;
  }

  connectionOf(socket) {
    if (!this.connections.has(socket)) this.connections.set(socket, this.nextConnection++);
    return this.connections.get(socket);
  }

  start(req, path, query) {
    const entry = {
      seq: this.nextSeq++,
      connection: this.connectionOf(req.socket),
      time: new Date().toISOString(),
      method: req.method,
      path,
      query,
      range: req.headers.range ?? null,
      ifRange: req.headers['if-range'] ?? null,
      status: null,
      bytes: 0,
      done: false,
    };
    this.entries.push(entry);
    if (this.entries.length > this.limit) this.entries.splice(0, this.entries.length - this.limit);
    return entry;
  }

  list(path) {
    return path === undefined ? this.entries : this.entries.filter((e) => e.path === path);
  }

  clear() {
    this.entries = [];
  }
}

module.exports = { FaultTable, RequestLog, BadRequest };
