'use strict';
// The release tree of the demo applications: their files, installers, release catalogues and
// bundle manifests. Files are made once at start in memory; documents are built per request
// because their addresses carry the service's base address.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const OS = 'linux';
const ARCH = 'x86_64';
const CHANNELS = ['stable', 'beta'];
const TEMPLATES = path.join(__dirname, '..', 'templates');
const { OFFICE_SUFFIXES, suiteOf } = require('./catalog');

// Release metadata of the demo applications, oldest version first: the suite's notes (a bundle)
// and sketch (an installer) under the ids of `suite` (see catalog.js), and the office bundles.
function releaseApps(suite) {
  return [
    {
      id: suite.notes.id,
      role: 'notes',
      name: `Orvane Demo ${suite.notes.name}`,
      kind: 'bundle',
      versions: [
        { version: '1.0.0', date: '2025-01-15T10:00:00Z', notes: 'First release of the notes demo.' },
        { version: '1.1.0', date: '2025-03-02T10:00:00Z', notes: 'German texts; the help file is gone.' },
      ],
    },
    {
      id: suite.sketch.id,
      role: 'sketch',
      name: `Orvane Demo ${suite.sketch.name}`,
      kind: 'installer',
      versions: [
        { version: '1.0.0', date: '2025-01-20', notes: 'First release of the sketch demo.' },
        { version: '1.1.0', date: '2025-03-10', notes: 'Faster start.' },
      ],
    },
    // The office applications: small bundles, one per suffix.
    ...OFFICE_SUFFIXES.map((suffix) => ({
      id: `office-${suffix}`,
      name: `Orvane Office ${suffix}`,
      kind: 'bundle',
      versions: [{ version: '2.0.0', date: '2025-02-01T09:00:00Z', notes: `First offline release of the ${suffix} application.` }],
    })),
  ];
}

const SILENT_ARGS = '--silent';
const REPAIR_ARGS = '--silent --repair';
const MIN_LAUNCHER = '0.1.0';

function sha256Hex(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

// The demo program: orvane-demoapp from the build folder given, else the shell stand-in.
function loadDemoProgram(demoDir) {
  if (!demoDir) return fs.readFileSync(path.join(TEMPLATES, 'demo-program.sh'));
  const file = path.join(demoDir, 'orvane-demoapp');
  try {
    return fs.readFileSync(file);
  } catch (err) {
    throw new Error(`--demo-dir: cannot read ${file} (${err.code || err.message}); build the target orvane-demoapp first`);
  }
}

function notesFiles(app, version, program) {
  const files = [
    [`bin/${app.id}`, program],
    ['share/notes/VERSION', `${version}\n`],
    ['share/notes/lang/en.json', '{"title": "Notes", "empty": "No notes yet."}\n'],
  ];
  if (version === '1.0.0') {
    files.push(['share/notes/help.txt', 'Press Ctrl+N to start a new note.\n']);
  } else {
    files.push(['share/notes/lang/de.json', '{"title": "Notizen", "empty": "Noch keine Notizen."}\n']);
  }
  files.push(['README.txt', `${app.name} ${version}\nA demo application of the development release tree.\n`]);
  return files.map(([p, body]) => ({ path: p, body: Buffer.isBuffer(body) ? body : Buffer.from(body, 'utf8') }));
}

// The files of a bundle application other than the notes demo: its program and a version file.
function plainBundleFiles(appId, version, program) {
  return [
    { path: `bin/${appId}`, body: program },
    { path: 'VERSION', body: Buffer.from(`${version}\n`, 'utf8') },
  ];
}

function installerScript(app, version, program) {
  const base64 = program.toString('base64').replace(/.{1,76}/g, '$&\n').trimEnd();
  const fill = { APP_ID: app.id, APP_NAME: app.name, VERSION: version, CHANNEL: 'stable', PROGRAM_BASE64: base64 };
  const template = fs.readFileSync(path.join(TEMPLATES, 'installer.sh'), 'utf8');
  return Buffer.from(template.replace(/@([A-Z_0-9]+)@/g, (_, name) => fill[name]), 'utf8');
}

// The URL path of a file of the tree, each part percent-encoded.
function filePath(appId, version, relPath) {
  return '/files/' + [appId, version, ...relPath.split('/')].map(encodeURIComponent).join('/');
}

class ReleaseTree {
  // `suite`: the ids and names of the suite's demo applications (catalog.js `suiteOf`).
  constructor(program, suite = suiteOf()) {
    this.suite = suite;
    this.apps = new Map();
    this.files = new Map(); // decoded URL path -> Buffer
    for (const app of releaseApps(suite)) {
      const versions = new Map();
      for (const meta of app.versions) {
        const entry = { ...meta };
        if (app.kind === 'bundle') {
          entry.files = app.role === 'notes' ? notesFiles(app, meta.version, program) : plainBundleFiles(app.id, meta.version, program);
          entry.exe = `bin/${app.id}`;
          for (const f of entry.files) this.files.set(decodeURIComponent(filePath(app.id, meta.version, f.path)), f.body);
        } else {
          const body = installerScript(app, meta.version, program);
          const name = `${app.id}-${meta.version}-setup.sh`;
          entry.installer = { path: filePath(app.id, meta.version, name), body, installedSize: program.length + 4096 };
          this.files.set(decodeURIComponent(entry.installer.path), body);
        }
        versions.set(meta.version, entry);
      }
      this.apps.set(app.id, { ...app, versions });
    }
    this.latest = new Map();
  }

  // The newest version the service offers for an application (all of them unless pinned).
  latestVersion(appId) {
    const app = this.apps.get(appId);
    return this.latest.get(appId) ?? [...app.versions.keys()].at(-1);
  }

  // Offers versions up to and including `version` only; null offers all again.
  pinLatest(appId, version) {
    const app = this.apps.get(appId);
    if (!app) throw new Error(`unknown application ${JSON.stringify(appId)}; known: ${[...this.apps.keys()].join(', ')}`);
    if (version === null) {
      this.latest.delete(appId);
      return;
    }
    if (!app.versions.has(version)) {
      throw new Error(`${appId} has no version ${JSON.stringify(version)}; it has ${[...app.versions.keys()].join(', ')}`);
    }
    this.latest.set(appId, version);
  }

  resetPins() {
    this.latest.clear();
  }

  offeredVersions(app) {
    const all = [...app.versions.values()];
    const last = all.findIndex((v) => v.version === this.latestVersion(app.id));
    return all.slice(0, last + 1);
  }

  // The unsigned release catalogue of an installer application, or null.
  releasesDoc(appId, base) {
    const app = this.apps.get(appId);
    if (!app || app.kind !== 'installer') return null;
    return {
      app: app.id,
      releases: this.offeredVersions(app).map((v) => ({
        version: v.version,
        date: v.date,
        channel: 'stable',
        notes: v.notes,
        installer: {
          url: base + v.installer.path,
          sha256: sha256Hex(v.installer.body),
          size: v.installer.body.length,
          installedSize: v.installer.installedSize,
          silentArgs: SILENT_ARGS,
          repairArgs: REPAIR_ARGS,
        },
        requiresClose: true,
        minLauncher: MIN_LAUNCHER,
        securityFix: false,
      })),
    };
  }

  // The unsigned bundle manifest of a bundle application for a channel, or null when the
  // service has none for that application, channel, os and arch.
  bundleDoc(appId, { channel, os, arch }, base) {
    const app = this.apps.get(appId);
    if (!app || app.kind !== 'bundle' || !CHANNELS.includes(channel) || os !== OS || arch !== ARCH) return null;
    const v = app.versions.get(this.latestVersion(appId));
    const files = v.files.map((f) => ({
      path: f.path,
      size: f.body.length,
      sha256: sha256Hex(f.body),
      url: base + filePath(app.id, v.version, f.path),
    }));
    return {
      product: app.id,
      channel,
      os: OS,
      arch: ARCH,
      version: v.version,
      published: v.date,
      notes: v.notes,
      exe: v.exe,
      totalSize: files.reduce((sum, f) => sum + f.size, 0),
      files,
    };
  }
}

module.exports = { ReleaseTree, loadDemoProgram, sha256Hex, OS, ARCH, CHANNELS, SILENT_ARGS, REPAIR_ARGS };
