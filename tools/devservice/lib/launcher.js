'use strict';
// The launcher's own update feed: a minisign key made at first start (with Debian's `minisign`
// program), packages published by the control op `launcherRelease` and signed with that key, and
// the two feed addresses, which answer 204 while nothing newer than the asking version is offered.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { strongEtag } = require('./serve');
const { sha256Hex } = require('./releases');
const { BadRequest } = require('./faults');

const FEED_PATH = '/releases/launcher/latest.json';
const API_FEED = /^\/api\/launcher\/([^/]+)\/([^/]+)\/([^/]+)$/;

// The key pair in <stateDir>/launcher-update; null when minisign is not installed. A new pair
// is made in a folder of its own and renamed into place, so servers starting together on one
// state folder agree on one key.
function loadOrCreateUpdateKey(stateDir) {
  const dir = path.join(stateDir, 'launcher-update');
  const files = (d) => ({ pub: path.join(d, 'key.pub'), sec: path.join(d, 'key.sec') });
  if (!fs.existsSync(files(dir).pub)) {
    const fresh = fs.mkdtempSync(path.join(stateDir, '.launcher-update-'));
    try {
      execFileSync('minisign', ['-G', '-W', '-f', '-p', files(fresh).pub, '-s', files(fresh).sec], { stdio: 'ignore' });
      fs.chmodSync(files(fresh).sec, 0o600);
      fs.renameSync(fresh, dir);
    } catch (err) {
      fs.rmSync(fresh, { recursive: true, force: true });
      if (err.code !== 'ENOTEMPTY' && err.code !== 'EEXIST') return null; // no minisign
    }
  }
  return { ...files(dir), publicKey: fs.readFileSync(files(dir).pub).toString('base64') };
}

// Versions MAJOR.MINOR.PATCH[-pre]; the pre-release part only breaks ties (a release wins).
function compareVersions(a, b) {
  const split = (v) => {
    const [core, pre = null] = v.split(/-(.*)/s);
    return { nums: core.split('.').map((n) => Number.parseInt(n, 10) || 0), pre };
  };
  const x = split(a);
  const y = split(b);
  for (let i = 0; i < 3; i++) if ((x.nums[i] ?? 0) !== (y.nums[i] ?? 0)) return (x.nums[i] ?? 0) - (y.nums[i] ?? 0);
  if (x.pre === y.pre) return 0;
  if (x.pre === null) return 1;
  if (y.pre === null) return -1;
  return x.pre < y.pre ? -1 : 1;
}

class LauncherFeed {
  constructor(stateDir) {
    this.key = loadOrCreateUpdateKey(stateDir);
    this.release = null;
  }

  reset() {
    this.release = null;
  }

  // {"op":"launcherRelease","version","file"|"base64","size"?:true,"comment"?,"legacy"?:false}
  // signs the package; answers {version, path, size, sha256, signature}.
  publish(spec, base) {
    if (this.key === null) throw new BadRequest('launcher releases need the minisign program');
    if (typeof spec.version !== 'string' || !/^[0-9A-Za-z.+-]+$/.test(spec.version)) {
      throw new BadRequest('launcherRelease needs "version", a version text');
    }
    let body;
    if (typeof spec.file === 'string') body = fs.readFileSync(spec.file);
    else if (typeof spec.base64 === 'string') body = Buffer.from(spec.base64, 'base64');
    else throw new BadRequest('launcherRelease needs "file" (a path) or "base64"');
    const name = `orvane-${spec.version}-linux-x86_64.tar.gz`;
    const comment = typeof spec.comment === 'string' ? spec.comment : `version:${spec.version} file:${name}`;
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'devservice-launcher-'));
    let signature;
    try {
      const file = path.join(work, name);
      fs.writeFileSync(file, body);
      const args = ['-S', ...(spec.legacy === true ? ['-l'] : []), '-s', this.key.sec, '-m', file, '-x', `${file}.minisig`, '-t', comment];
      execFileSync('minisign', args, { stdio: 'ignore' });
      signature = fs.readFileSync(`${file}.minisig`, 'utf8');
    } finally {
      fs.rmSync(work, { recursive: true, force: true });
    }
    const packagePath = `/releases/launcher/${name}`;
    this.release = {
      version: spec.version,
      packagePath,
      resource: { body, etag: strongEtag(body), contentType: 'application/gzip' },
      feed: {
        version: spec.version,
        url: base + packagePath,
        signature,
        ...(spec.size === false ? {} : { size: body.length }),
        notes: `orvane ${spec.version}`,
      },
    };
    return { version: spec.version, path: packagePath, size: body.length, sha256: sha256Hex(body), signature };
  }

  // The package's resource at its path, else null.
  resource(urlPath) {
    return this.release && urlPath === this.release.packagePath ? this.release.resource : null;
  }

  // The feed's answer for a GET of `urlPath`: {status, json?}, or null when the path is not a
  // feed address.
  answer(urlPath) {
    let current = null;
    if (urlPath !== FEED_PATH) {
      const m = API_FEED.exec(urlPath);
      if (!m) return null;
      if (m[1] !== 'linux') return { status: 204 };
      current = m[3];
    }
    if (this.release === null) return { status: 204 };
    if (current !== null && compareVersions(this.release.version, current) <= 0) return { status: 204 };
    return { status: 200, json: this.release.feed };
  }
}

module.exports = { LauncherFeed, compareVersions };
