'use strict';
// The service's state folder: the development Ed25519 signing key and the self-signed TLS
// certificate, both made at first start and reused afterwards. Two servers starting at once on
// the same folder end up with the same key and certificate: each makes its own candidate and
// only the first one to be put in place is kept.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { canonicalBytes } = require('./json');

const KEY_ID = 'dev-1';
const SIGNING_KEY_FILE = 'signing-key.pem';
const TLS_DIR = 'tls';

function ensureStateDir(dir) {
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  if (!fs.statSync(dir).isDirectory()) throw new Error(`state folder ${dir} is not a folder`);
}

function loadSigningKey(file) {
  let key;
  try {
    key = crypto.createPrivateKey(fs.readFileSync(file));
  } catch (err) {
    throw new Error(`signing key ${file} cannot be read: ${err.message}`);
  }
  if (key.asymmetricKeyType !== 'ed25519') {
    throw new Error(`signing key ${file} is a ${key.asymmetricKeyType} key, not Ed25519`);
  }
  return key;
}

// Returns { keyId, privateKey, publicKey } where publicKey is the standard base64 text of the
// raw 32-byte public key (44 characters), as the launcher takes it.
function loadOrCreateSigningKey(stateDir) {
  const file = path.join(stateDir, SIGNING_KEY_FILE);
  if (!fs.existsSync(file)) {
    const { privateKey } = crypto.generateKeyPairSync('ed25519');
    const pem = privateKey.export({ type: 'pkcs8', format: 'pem' });
    const candidate = `${file}.new-${process.pid}`;
    fs.writeFileSync(candidate, pem, { mode: 0o600, flag: 'wx' });
    try {
      fs.linkSync(candidate, file);
    } catch (err) {
      if (err.code !== 'EEXIST') throw err;
    } finally {
      fs.rmSync(candidate, { force: true });
    }
  }
  const privateKey = loadSigningKey(file);
  const jwk = crypto.createPublicKey(privateKey).export({ format: 'jwk' });
  const publicKey = Buffer.from(jwk.x, 'base64url').toString('base64');
  return { keyId: KEY_ID, privateKey, publicKey };
}

// Returns { certFile, keyFile, cert, key } for a certificate of 127.0.0.1 and localhost.
function loadOrCreateCertificate(stateDir) {
  const dir = path.join(stateDir, TLS_DIR);
  const certFile = path.join(dir, 'cert.pem');
  const keyFile = path.join(dir, 'key.pem');
  if (!fs.existsSync(dir)) {
    const candidate = fs.mkdtempSync(path.join(stateDir, '.tls-'));
    try {
      makeCertificate(candidate);
      try {
        fs.renameSync(candidate, dir);
      } catch (err) {
        if (err.code !== 'ENOTEMPTY' && err.code !== 'EEXIST') throw err;
      }
    } finally {
      fs.rmSync(candidate, { recursive: true, force: true });
    }
  }
  let cert;
  let key;
  try {
    cert = fs.readFileSync(certFile);
    key = fs.readFileSync(keyFile);
  } catch (err) {
    throw new Error(`certificate folder ${dir} is incomplete (${err.message}); remove it to make a new one`);
  }
  return { certFile, keyFile, cert, key };
}

function makeCertificate(dir) {
  const args = [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem'),
    '-days', '3650', '-subj', '/CN=orvane devservice',
    '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost',
  ];
  try {
    execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (err) {
    const detail = err.code === 'ENOENT' ? 'the openssl command is not installed' : String(err.stderr || err.message).trim();
    throw new Error(`cannot make the TLS certificate: ${detail}`);
  }
  fs.chmodSync(path.join(dir, 'key.pem'), 0o600);
}

// Passed as keyId to signDocument: the document's own "keyId" member, or its absence, stays.
const KEEP_KEY_ID = Symbol('keep keyId');

// Signs a document: a copy of it without "signature", with "keyId" set to keyId (left as the
// document has it for KEEP_KEY_ID), gets the base64 Ed25519 signature of its canonical bytes as
// its last member "signature". Returns a Map.
function signDocument(doc, privateKey, keyId = KEY_ID) {
  const out = new Map(doc instanceof Map ? doc : Object.entries(doc));
  out.delete('signature');
  if (keyId !== KEEP_KEY_ID) {
    out.delete('keyId');
    out.set('keyId', keyId);
  }
  const signature = crypto.sign(null, canonicalBytes(out), privateKey);
  out.set('signature', signature.toString('base64'));
  return out;
}

module.exports = {
  KEY_ID,
  KEEP_KEY_ID,
  ensureStateDir,
  loadOrCreateSigningKey,
  loadOrCreateCertificate,
  signDocument,
};
