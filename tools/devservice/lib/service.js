'use strict';
// The stand-in web service: routes, documents, test controls and the listening server.
// Everything runs on Node's single event loop; no request handler blocks.

const http = require('node:http');
const https = require('node:https');
const { JsonSyntaxError, parseJsonBytes, stringify, toPlain } = require('./json');
const { ensureStateDir, loadOrCreateSigningKey, loadOrCreateCertificate, signDocument, KEY_ID, KEEP_KEY_ID } = require('./keys');
const { ReleaseTree, loadDemoProgram, sha256Hex } = require('./releases');
const { suiteOf } = require('./catalog');
const { FaultTable, RequestLog, BadRequest } = require('./faults');
const { serveResource, strongEtag, sendJson } = require('./serve');
const { UiApi, ApiFailure } = require('./api');
const { LauncherFeed } = require('./launcher');
const { AppsApi } = require('./apps');

const HOST = '127.0.0.1';
const BODY_LIMIT = 64 * 1024 * 1024;
const CONTROL_PATHS = ['/__control', '/__log', '/__sign', '/__publish'];
// Origins whose pages may call the /api endpoints: the launcher's own scheme and the
// development and preview servers of the interface. More come from --cors-origin.
const DEFAULT_CORS_ORIGINS = ['orvane-ui://app', 'http://localhost:5173', 'http://127.0.0.1:5173', 'http://localhost:4173', 'http://127.0.0.1:4173'];
const CORS_HEADERS = 'Accept, Authorization, Content-Type, Idempotency-Key';
const PUBLISH_KEYS = new Set(['path', 'query', 'text', 'base64', 'json', 'sign', 'contentType']);

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > BODY_LIMIT) {
        reject(new HttpError(413, `the request body is larger than ${BODY_LIMIT} bytes`));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

async function readJsonBody(req) {
  const bytes = await readBody(req);
  try {
    return parseJsonBytes(bytes);
  } catch (err) {
    if (err instanceof JsonSyntaxError) throw new HttpError(400, `the body is not JSON: ${err.message}`);
    throw err;
  }
}

// Secrets sent to the sign-in endpoints never reach the request log.
const SECRET_KEYS = new Set(['password', 'newPassword', 'current', 'new', 'token', 'refreshToken', 'code', 'code_verifier', 'limitTicket']);
// The same secrets in a query (a reset link's token) are hidden in the log too.
function redactedQuery(params) {
  const out = new URLSearchParams();
  for (const [k, v] of params) out.append(k, SECRET_KEYS.has(k) ? '[hidden]' : v);
  return out.toString();
}
function redacted(value) {
  if (value === null || typeof value !== 'object') return value;
  if (Array.isArray(value)) return value.map(redacted);
  return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, SECRET_KEYS.has(k) ? '[hidden]' : redacted(v)]));
}

function encodePath(path) {
  return path.split('/').map(encodeURIComponent).join('/');
}

function jsonResource(value) {
  const body = Buffer.from(stringify(value, 2) + '\n', 'utf8');
  return { body, etag: strongEtag(body), contentType: 'application/json' };
}

function sameQuery(a, b) {
  const norm = (q) => (q === null ? null : JSON.stringify(Object.entries(q).sort()));
  return norm(a) === norm(b);
}

class Service {
  constructor(tree, signing, ui, corsOrigins, launcher) {
    this.tree = tree;
    this.launcher = launcher;
    this.signing = signing;
    this.ui = ui;
    this.corsOrigins = new Set(corsOrigins);
    this.faults = new FaultTable();
    this.log = new RequestLog();
    this.published = [];
    this.base = null;
  }

  async handle(req, res) {
    let url;
    let path;
    try {
      url = new URL(req.url, `http://${HOST}`);
      path = decodeURIComponent(url.pathname);
    } catch {
      sendJson(res, 400, { error: 'the request address cannot be read' });
      return;
    }
    if (path.startsWith('/__')) {
      await this.handleControl(req, res, path, url);
      return;
    }
    if (path === '/auth/launcher' || path === '/signup') {
      await this.handleSite(req, res, path, url);
      return;
    }
    const feed = req.method === 'GET' ? this.launcher.answer(path) : null;
    if (path.startsWith('/api/') && feed === null) {
      await this.handleApi(req, res, path, url);
      return;
    }

    const entry = this.log.start(req, path, url.search.slice(1));
    const finish = (status, value, headers) => {
      entry.status = status;
      entry.done = true;
      sendJson(res, status, value, headers);
    };
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      finish(405, { error: `${req.method} is not served here; use GET or HEAD` }, { Allow: 'GET, HEAD' });
      return;
    }
    const effects = this.faults.take(path);
    if (effects.status !== undefined) {
      finish(effects.status, { error: `injected status ${effects.status}` });
      return;
    }
    if (feed !== null) {
      if (feed.status === 204) {
        entry.status = 204;
        entry.done = true;
        res.writeHead(204, { 'Cache-Control': 'no-store' });
        res.end();
      } else {
        finish(feed.status, feed.json, { 'Cache-Control': 'no-store' });
      }
      return;
    }
    if (effects.redirectTo !== undefined) {
      finish(302, { redirect: effects.redirectTo }, { Location: effects.redirectTo });
      return;
    }
    const found = this.resolve(path, url.searchParams);
    if (found.error) {
      finish(found.status, { error: found.error });
      return;
    }
    serveResource(req, res, found.resource, effects, entry);
  }

  corsHeaders(req) {
    const origin = req.headers.origin;
    if (origin === undefined || !this.corsOrigins.has(origin)) return {};
    return { 'Access-Control-Allow-Origin': origin, Vary: 'Origin', 'Access-Control-Expose-Headers': 'Retry-After' };
  }

  // The interface's endpoints: CORS, the fault table (statuses with their bodies, stallMs as a
  // delay before answering, null for never), the request log, then the answer.
  async handleApi(req, res, path, url) {
    const cors = this.corsHeaders(req);
    if (req.method === 'OPTIONS') {
      const headers = { ...cors, 'Content-Length': 0 };
      if (cors['Access-Control-Allow-Origin']) {
        headers['Access-Control-Allow-Methods'] = 'GET, POST, PUT, PATCH, DELETE';
        headers['Access-Control-Allow-Headers'] = CORS_HEADERS;
        headers['Access-Control-Max-Age'] = '600';
      }
      res.writeHead(204, headers);
      res.end();
      return;
    }
    const entry = this.log.start(req, path, redactedQuery(url.searchParams));
    entry.bearer = /^Bearer \S+$/.test(req.headers.authorization ?? '');
    entry.idempotencyKey = req.headers['idempotency-key'] ?? null;
    entry.origin = req.headers.origin ?? null;
    const finish = (status, value, headers = {}) => {
      entry.status = status;
      entry.done = true;
      if (status === 204) {
        res.writeHead(204, { ...cors, 'Cache-Control': 'no-store', ...headers });
        res.end();
        return;
      }
      sendJson(res, status, value, { ...cors, ...headers });
    };
    let body = null;
    try {
      const bytes = await readBody(req);
      if (bytes.length > 0) body = JSON.parse(bytes.toString('utf8'));
    } catch (err) {
      finish(err instanceof HttpError ? err.status : 400, { code: 'BAD_REQUEST', message: `the body is not JSON: ${err.message}` });
      return;
    }
    entry.body = redacted(body);
    const effects = this.faults.take(path);
    if (effects.stallMs !== undefined) {
      if (effects.stallMs === null) return; // never answers; the connection stays open
      await new Promise((resolve) => setTimeout(resolve, effects.stallMs));
    }
    if (effects.status !== undefined) {
      const headers = effects.retryAfter !== undefined ? { 'Retry-After': String(effects.retryAfter) } : {};
      finish(effects.status, effects.body ?? { message: `injected status ${effects.status}` }, headers);
      return;
    }
    try {
      const answer = this.ui.handle(req.method, path, url.searchParams, req.headers, body);
      // What a real service would e-mail (a sign-up code) is shown in the log instead.
      if (answer.mail) entry.mail = answer.mail;
      finish(answer.status, answer.body);
    } catch (err) {
      if (err instanceof ApiFailure) {
        const wait = err.extra?.retryAfter;
        finish(err.status, { code: err.code, message: err.message, ...err.extra }, Number.isSafeInteger(wait) && wait > 0 ? { 'Retry-After': String(wait) } : {});
      }
      else finish(500, { code: 'SERVER_ERROR', message: err.message });
    }
  }

  // The product site's browser sign-in and sign-up pages: a form on GET, sign-in (or a new
  // account) and a redirect to the launcher's link on POST (form fields; those in the address
  // count too).
  async handleSite(req, res, path, url) {
    const entry = this.log.start(req, path, redactedQuery(url.searchParams));
    const params = new URLSearchParams(url.searchParams);
    try {
      if (req.method === 'POST') for (const [k, v] of new URLSearchParams((await readBody(req)).toString('utf8'))) params.set(k, v);
    } catch (err) {
      entry.status = 400;
      entry.done = true;
      sendJson(res, err instanceof HttpError ? err.status : 400, { error: err.message });
      return;
    }
    if (req.method === 'POST') entry.body = redacted(Object.fromEntries(params));
    const answer = this.ui.account.sitePage(path === '/signup' ? 'signup' : 'signin', req.method, params);
    entry.status = answer.status;
    entry.done = true;
    const body = Buffer.from(answer.html, 'utf8');
    res.writeHead(answer.status, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': body.length, 'Cache-Control': 'no-store', ...answer.headers });
    res.end(body);
  }

  // The resource at a path: a published one first, then the release tree.
  resolve(path, params) {
    const launcherPackage = this.launcher.resource(path);
    if (launcherPackage !== null) return { resource: launcherPackage };
    for (let i = this.published.length - 1; i >= 0; i--) {
      const p = this.published[i];
      if (p.path === path && (p.query === null || Object.entries(p.query).every(([k, v]) => params.get(k) === v))) {
        return { resource: p.resource };
      }
    }
    let m = /^\/apps\/([^/]+)\/releases\.json$/.exec(path);
    if (m) {
      const doc = this.tree.releasesDoc(m[1], this.base);
      if (!doc) return { status: 404, error: `no release catalogue for ${m[1]}` };
      return { resource: jsonResource(signDocument(doc, this.signing.privateKey)) };
    }
    m = /^\/apps\/([^/]+)\/bundle$/.exec(path);
    if (m) {
      const query = {};
      for (const name of ['channel', 'os', 'arch']) {
        query[name] = params.get(name);
        if (query[name] === null) return { status: 400, error: `the query parameter ${name} is missing` };
      }
      const doc = this.tree.bundleDoc(m[1], query, this.base);
      if (!doc) return { status: 404, error: `no bundle for ${m[1]} on channel ${query.channel}, os ${query.os}, arch ${query.arch}` };
      return { resource: jsonResource(signDocument(doc, this.signing.privateKey)) };
    }
    const body = this.tree.files.get(path);
    if (body) return { resource: { body, etag: strongEtag(body), contentType: 'application/octet-stream' } };
    return { status: 404, error: `nothing is served at ${path}` };
  }

  async handleControl(req, res, path, url) {
    try {
      const route = `${req.method} ${path}`;
      if (route === 'POST /__control') {
        sendJson(res, 200, this.control(toPlain(await readJsonBody(req))));
      } else if (route === 'GET /__control') {
        sendJson(res, 200, this.snapshot());
      } else if (route === 'GET /__log') {
        sendJson(res, 200, { requests: this.log.list(url.searchParams.get('path') ?? undefined) });
      } else if (route === 'POST /__sign') {
        const doc = await readJsonBody(req);
        if (!(doc instanceof Map)) throw new HttpError(400, 'the document must be a JSON object');
        const param = url.searchParams.get('keyId');
        const keyId = param === null ? KEY_ID : param === '-' ? KEEP_KEY_ID : param;
        const body = Buffer.from(stringify(signDocument(doc, this.signing.privateKey, keyId)) + '\n', 'utf8');
        res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': body.length, 'Cache-Control': 'no-store' });
        res.end(body);
      } else if (route === 'POST /__publish') {
        sendJson(res, 200, this.publish(await readJsonBody(req)));
      } else if (CONTROL_PATHS.includes(path)) {
        const allow = path === '/__log' ? 'GET' : path === '/__control' ? 'GET, POST' : 'POST';
        throw new HttpError(405, `${req.method} is not accepted at ${path}; use ${allow}`);
      } else {
        throw new HttpError(404, `no control endpoint ${path}; there are ${CONTROL_PATHS.join(', ')}`);
      }
    } catch (err) {
      const status = err instanceof HttpError ? err.status : err instanceof BadRequest ? 400 : 500;
      const headers = status === 413 ? { Connection: 'close' } : {};
      if (!res.headersSent) sendJson(res, status, { error: err.message }, headers);
    }
  }

  control(spec) {
    if (spec === null || typeof spec !== 'object' || Array.isArray(spec) || typeof spec.op !== 'string') {
      throw new BadRequest('the control request must be a JSON object with a text member "op"');
    }
    switch (spec.op) {
      case 'reset':
        this.faults.clear();
        this.log.clear();
        this.published = [];
        this.tree.resetPins();
        this.ui.reset();
        this.appsApi.reset();
        this.launcher.reset();
        return { ok: true };
      case 'addUser':
      case 'authCode':
      case 'revokeSessions':
      case 'expireAccessTokens':
      case 'catalog':
      case 'uiConfig':
        try {
          if (spec.op === 'addUser') return this.ui.addUser(spec);
          if (spec.op === 'authCode') return this.ui.authCode(spec);
          if (spec.op === 'revokeSessions') return this.ui.revokeSessions(spec);
          if (spec.op === 'expireAccessTokens') return this.ui.expireAccessTokens();
          if (spec.op === 'catalog') return this.ui.setCatalog(spec.json);
          return this.ui.configure(spec);
        } catch (err) {
          throw new BadRequest(err.message);
        }
      case 'pushNotification':
      case 'usage':
      case 'reportStatus':
      case 'reports':
        return this.accountServicesControl(spec);
      case 'fault':
        return { id: this.faults.add(spec) };
      case 'clearFaults':
        if (spec.path !== undefined && spec.path !== null && typeof spec.path !== 'string') {
          throw new BadRequest('path must be a URL path, or null for the global faults');
        }
        this.faults.clear(spec.path);
        return { ok: true };
      case 'clearLog':
        this.log.clear();
        return { ok: true };
      case 'closeIdleConnections':
        // As a server that ends kept-alive connections after a while does.
        if (this.server) this.server.closeIdleConnections();
        return { ok: true };
      case 'launcherRelease':
        return this.launcher.publish(spec, this.base);
      case 'release': {
        if (typeof spec.app !== 'string') throw new BadRequest('release needs "app", an application id');
        if (spec.version !== null && typeof spec.version !== 'string') {
          throw new BadRequest('release needs "version", a version text, or null to offer every version');
        }
        try {
          this.tree.pinLatest(spec.app, spec.version);
        } catch (err) {
          throw new BadRequest(err.message);
        }
        return { app: spec.app, latest: this.tree.latestVersion(spec.app) };
      }
      default:
        throw new BadRequest(`unknown op ${JSON.stringify(spec.op)}; known: reset, fault, clearFaults, clearLog, closeIdleConnections, release, launcherRelease, addUser, authCode, revokeSessions, expireAccessTokens, catalog, uiConfig, pushNotification, usage, reportStatus, reports`);
    }
  }

  // Test controls of the account's services: push a notification or change the usage of the
  // user named by "email", set a report's status (with a reply), list every report received.
  accountServicesControl(spec) {
    const services = this.ui.services;
    try {
      if (spec.op === 'reportStatus') return services.setReportStatus(spec);
      if (spec.op === 'reports') return { reports: services.allReports() };
      const user = this.ui.userByEmail(spec.email);
      if (!user) throw new Error(`no user ${JSON.stringify(spec.email)}`);
      if (spec.op === 'pushNotification') return services.pushNotification(user, spec.notification);
      return services.setUsage(user, spec);
    } catch (err) {
      throw new BadRequest(err.message);
    }
  }

  snapshot() {
    const latest = {};
    for (const id of this.tree.apps.keys()) latest[id] = this.tree.latestVersion(id);
    return {
      faults: this.faults.list(),
      latest,
      published: this.published.map((p) => ({ path: p.path, query: p.query, size: p.resource.body.length, etag: p.resource.etag })),
    };
  }

  publish(spec) {
    if (!(spec instanceof Map)) throw new BadRequest('the publish request must be a JSON object');
    for (const key of spec.keys()) {
      if (!PUBLISH_KEYS.has(key)) throw new BadRequest(`unknown publish field ${JSON.stringify(key)}; known: ${[...PUBLISH_KEYS].join(', ')}`);
    }
    const path = spec.get('path');
    if (typeof path !== 'string' || !path.startsWith('/') || path.startsWith('/__')) {
      throw new BadRequest('path must be a URL path beginning with "/" and not with "/__"');
    }
    let query = spec.get('query') ?? null;
    if (query !== null) {
      if (!(query instanceof Map) || [...query.values()].some((v) => typeof v !== 'string')) {
        throw new BadRequest('query must be an object of text values');
      }
      query = Object.fromEntries(query);
    }
    const given = ['text', 'base64', 'json'].filter((k) => spec.has(k));
    if (given.length !== 1) throw new BadRequest('give exactly one of text, base64 and json');
    const sign = spec.get('sign') ?? false;
    if (typeof sign !== 'boolean') throw new BadRequest('sign must be true or false');
    if (sign && given[0] !== 'json') throw new BadRequest('sign goes with json only');

    let resource;
    if (given[0] === 'json') {
      let value = spec.get('json');
      if (sign) {
        if (!(value instanceof Map)) throw new BadRequest('a signed document must be a JSON object');
        value = signDocument(value, this.signing.privateKey);
      }
      resource = jsonResource(value);
    } else if (given[0] === 'text') {
      if (typeof spec.get('text') !== 'string') throw new BadRequest('text must be a JSON string');
      const body = Buffer.from(spec.get('text'), 'utf8');
      resource = { body, etag: strongEtag(body), contentType: 'application/octet-stream' };
    } else {
      const text = spec.get('base64');
      if (typeof text !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(text.replace(/\s+/g, '')) || text.replace(/\s+/g, '').length % 4 !== 0) {
        throw new BadRequest('base64 must be standard base64 text with padding');
      }
      const body = Buffer.from(text, 'base64');
      resource = { body, etag: strongEtag(body), contentType: 'application/octet-stream' };
    }
    const contentType = spec.get('contentType');
    if (contentType !== undefined) {
      if (typeof contentType !== 'string' || !/^[\x20-\x7e]+$/.test(contentType)) throw new BadRequest('contentType must be a header value');
      resource.contentType = contentType;
    }

    this.published = this.published.filter((p) => !(p.path === path && sameQuery(p.query, query)));
    this.published.push({ path, query, resource });
    const search = query === null ? '' : '?' + new URLSearchParams(query).toString();
    return {
      path,
      url: this.base + encodePath(path) + search,
      size: resource.body.length,
      sha256: sha256Hex(resource.body),
      etag: resource.etag,
    };
  }
}

// Starts the service on 127.0.0.1. Returns { base, keyId, publicKey, caFile, updateKey,
// demoAccount, service, close }; demoAccount ({ email, password }) only when asked for.
async function startService({ stateDir, demoDir = null, plainHttp = false, port = 0, corsOrigins = [], demoAccount = null, suiteSeed = null }) {
  ensureStateDir(stateDir);
  const signing = loadOrCreateSigningKey(stateDir);
  const tls = plainHttp ? null : loadOrCreateCertificate(stateDir);
  const suite = suiteOf(suiteSeed);
  const ui = new UiApi(stateDir, suite, suiteSeed !== null);
  const account = demoAccount ? ui.demoAccount(demoAccount) : null;
  const launcher = new LauncherFeed(stateDir);
  const tree = new ReleaseTree(loadDemoProgram(demoDir), suite);
  const service = new Service(tree, signing, ui, [...DEFAULT_CORS_ORIGINS, ...corsOrigins], launcher);
  service.appsApi = new AppsApi(stateDir, tree, ui, () => service.base);
  ui.areas.push(service.appsApi);

  const handler = (req, res) => {
    service.handle(req, res).catch((err) => {
      if (!res.headersSent) sendJson(res, 500, { error: err.message });
      else res.destroy();
    });
  };
  const server = plainHttp ? http.createServer(handler) : https.createServer({ key: tls.key, cert: tls.cert }, handler);
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, HOST, () => {
      server.off('error', reject);
      resolve();
    });
  });
  service.server = server;
  const scheme = plainHttp ? 'http' : 'https';
  service.base = `${scheme}://${HOST}:${server.address().port}`;
  return {
    base: service.base,
    keyId: signing.keyId,
    publicKey: signing.publicKey,
    caFile: tls ? tls.certFile : null,
    updateKey: launcher.key ? launcher.key.publicKey : null,
    demoAccount: account,
    suite,
    service,
    close: () =>
      new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      }),
  };
}

module.exports = { startService };
