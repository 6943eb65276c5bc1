'use strict';
// Test-side handle of the stand-in service: starts server.js as a child process, talks to it
// over HTTP(S) with its certificate, and checks signed documents on its own (a separate
// canonical writer from the server's, so the two check each other).

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const SERVER = path.join(__dirname, 'server.js');

// Canonical JSON of a value from JSON.parse: members sorted by their UTF-8 bytes, no blanks.
// JSON.stringify escapes strings exactly as the canonical form asks for valid text.
function canonicalJson(v) {
  if (Array.isArray(v)) return '[' + v.map(canonicalJson).join(',') + ']';
  if (v !== null && typeof v === 'object') {
    const keys = Object.keys(v).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    return '{' + keys.map((k) => JSON.stringify(k) + ':' + canonicalJson(v[k])).join(',') + '}';
  }
  if (typeof v === 'number' && !Number.isSafeInteger(v)) throw new Error(`no canonical form here for the number ${v}`);
  return JSON.stringify(v);
}

function publicKeyFromBase64(text) {
  return crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: Buffer.from(text, 'base64').toString('base64url') }, format: 'jwk' });
}

// True when `signature` of the parsed document is a valid Ed25519 signature, by the key given
// as base64 text, over the canonical bytes of the document without "signature".
function verifySignedDocument(doc, publicKeyBase64) {
  if (doc === null || typeof doc !== 'object' || Array.isArray(doc) || typeof doc.signature !== 'string') return false;
  const { signature, ...content } = doc;
  return crypto.verify(null, Buffer.from(canonicalJson(content), 'utf8'), publicKeyFromBase64(publicKeyBase64), Buffer.from(signature, 'base64'));
}

class Devservice {
  constructor(info, child, stateDir, ownStateDir) {
    Object.assign(this, info);
    this.child = child;
    this.stateDir = stateDir;
    this.ownStateDir = ownStateDir;
    this.ca = info.caFile ? fs.readFileSync(info.caFile) : null;
  }

  // One request on a fresh connection. Resolves { status, headers, body } once the response
  // has ended, or { status, headers, body, aborted: true } when the connection was cut.
  request(method, urlPath, { headers = {}, body = null } = {}) {
    const url = new URL(urlPath, this.base);
    const lib = url.protocol === 'https:' ? https : http;
    return new Promise((resolve, reject) => {
      const req = lib.request(url, { method, headers, ca: this.ca, agent: false }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        const done = (aborted) => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks), aborted });
        res.on('end', () => done(!res.complete));
        res.on('error', () => done(true));
        res.on('aborted', () => done(true));
        res.on('close', () => done(!res.complete));
      });
      req.on('error', reject);
      req.end(body);
    });
  }

  async postJson(urlPath, value, raw = false) {
    const res = await this.request('POST', urlPath, {
      headers: { 'Content-Type': 'application/json' },
      body: typeof value === 'string' ? value : JSON.stringify(value),
    });
    const text = res.body.toString('utf8');
    if (res.status !== 200) {
      const err = new Error(`POST ${urlPath}: HTTP ${res.status}: ${text.trim()}`);
      err.status = res.status;
      err.body = text;
      throw err;
    }
    return raw ? text : JSON.parse(text);
  }

  control(spec) {
    return this.postJson('/__control', spec);
  }

  reset() {
    return this.control({ op: 'reset' });
  }

  fault(spec) {
    return this.control({ op: 'fault', ...spec });
  }

  publish(spec) {
    return this.postJson('/__publish', spec);
  }

  // Signs a document (an object or JSON text); keyId as for /__sign. Returns the signed text.
  sign(doc, keyId) {
    const query = keyId === undefined ? '' : `?keyId=${encodeURIComponent(keyId)}`;
    return this.postJson('/__sign' + query, doc, true);
  }

  async requests(urlPath) {
    const query = urlPath === undefined ? '' : `?path=${encodeURIComponent(urlPath)}`;
    const res = await this.request('GET', '/__log' + query);
    return JSON.parse(res.body.toString('utf8')).requests;
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const exited = new Promise((resolve) => this.child.once('exit', resolve));
      this.child.kill('SIGTERM');
      await exited;
    }
    if (this.ownStateDir) fs.rmSync(this.stateDir, { recursive: true, force: true });
  }
}

// Starts a server on a free port; without stateDir it gets a new one, removed by stop().
async function startDevservice({ http: plainHttp = false, stateDir, demoDir, extraArgs = [] } = {}) {
  const ownStateDir = stateDir === undefined;
  const dir = ownStateDir ? fs.mkdtempSync(path.join(os.tmpdir(), 'devservice-')) : stateDir;
  const args = [SERVER, '--port', '0', '--state-dir', dir, ...(plainHttp ? ['--http'] : []), ...(demoDir ? ['--demo-dir', demoDir] : []), ...extraArgs];
  const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (c) => (stderr += c));
  const info = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (c) => {
      out += c;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve(JSON.parse(out.slice(0, nl)));
    });
    child.once('exit', (code) => reject(new Error(`devservice exited with ${code}: ${stderr.trim()}`)));
  });
  return new Devservice(info, child, dir, ownStateDir);
}

module.exports = { startDevservice, verifySignedDocument, canonicalJson, publicKeyFromBase64 };
