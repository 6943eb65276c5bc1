'use strict';
// The store's endpoints of the stand-in service: application details, the
// release histories the pages read (built from the same release tree the launcher installs
// from), the office releases, the coming-soon watch list and the install reports. Watches and
// reports are kept in "apps-state.json" in the state folder.

const path = require('node:path');

const { ApiFailure, readStateFile, writeStateFile } = require('./api');
const { OFFICE_SUFFIXES } = require('./catalog');

const STATE_FILE = 'apps-state.json';
const INSTALL_KINDS = new Set(['install', 'update', 'repair', 'uninstall']);
const ID_RE = /^[a-z0-9][a-z0-9._-]{0,63}$/;

// What the detail pages show beyond the catalogue entry, by the suite application's role.
const DETAILS = {
  notes: {
    description: 'Notes giữ mọi ghi chú của bạn ở một nơi: viết nhanh, gắn thẻ, tìm lại trong tích tắc.\nHoạt động không cần mạng và đồng bộ khi có mạng.',
    screenshots: [{ caption: 'Danh sách ghi chú' }, { caption: 'Soạn ghi chú' }],
    system: { os: 'Debian 12 trở lên', gpu: 'Không yêu cầu', languages: ['Tiếng Việt', 'English', 'Deutsch'] },
    docs: 'https://orvane.example/docs/notes',
  },
  sketch: {
    description: 'Sketch giúp bạn vẽ sơ đồ, phác thảo ý tưởng và xuất ra ảnh hoặc PDF.',
    screenshots: [{ caption: 'Bảng vẽ' }],
    system: { os: 'Debian 12 trở lên', gpu: 'OpenGL 3.3', languages: ['Tiếng Việt', 'English'] },
    docs: 'https://orvane.example/docs/sketch',
  },
};

class AppsApi {
  constructor(stateDir, tree, ui, base) {
    this.file = path.join(stateDir, STATE_FILE);
    this.tree = tree;
    this.ui = ui;
    this.base = base;
    this.state = this.load();
  }

  load() {
    const v = readStateFile(this.file);
    const isObject = (x) => x !== null && typeof x === 'object' && !Array.isArray(x);
    return { watch: isObject(v?.watch) ? v.watch : {}, installs: Array.isArray(v?.installs) ? v.installs : [] };
  }

  save() {
    writeStateFile(this.file, this.state);
  }

  reset() {
    this.state = { watch: {}, installs: [] };
    this.save();
  }

  // The reports received so far, oldest first (for tests).
  installReports() {
    return this.state.installs;
  }

  // One release of the tree as the pages read it: sizes, flags and notes; no download address.
  pageRelease(app, v) {
    const size = app.kind === 'bundle' ? v.files.reduce((n, f) => n + f.body.length, 0) : v.installer.body.length;
    const installedSize = app.kind === 'bundle' ? size : v.installer.installedSize;
    return { version: v.version, date: v.date, channel: 'stable', notes: v.notes, requiresClose: true, securityFix: false, revoked: false, installer: { size, installedSize } };
  }

  releases(appId) {
    const app = this.tree.apps.get(appId);
    if (!app) throw new ApiFailure(404, 'NOT_FOUND', `no releases for ${appId}`);
    const list = this.tree.offeredVersions(app).map((v) => this.pageRelease(app, v)).reverse();
    return { latest: this.tree.latestVersion(appId), releases: list };
  }

  bundle(appId) {
    const app = this.tree.apps.get(appId);
    if (!app || app.kind !== 'bundle') throw new ApiFailure(404, 'NOT_FOUND', `no bundle for ${appId}`);
    const doc = this.tree.bundleDoc(appId, { channel: 'stable', os: 'linux', arch: 'x86_64' }, this.base());
    return { version: doc.version, published: doc.published, channel: doc.channel, notes: doc.notes, totalSize: doc.totalSize };
  }

  detail(appId) {
    const entry = (this.ui.state.catalog?.apps ?? []).find((a) => a?.id === appId);
    if (!entry) throw new ApiFailure(404, 'NOT_FOUND', `no application ${appId}`);
    const role = Object.keys(this.tree.suite).find((r) => this.tree.suite[r].id === appId);
    const extra = DETAILS[role] ?? { description: entry.summary ?? '', screenshots: [], system: {} };
    const offered = this.tree.apps.get(appId);
    const size = offered ? this.pageRelease(offered, offered.versions.get(this.tree.latestVersion(appId))).installer.installedSize : null;
    return { id: appId, name: entry.name, ...extra, system: { size, version: offered ? this.tree.latestVersion(appId) : entry.latest ?? null, ...extra.system } };
  }

  office() {
    return {
      apps: OFFICE_SUFFIXES.map((suffix) => {
        const id = `office-${suffix}`;
        const app = this.tree.apps.get(id);
        const r = this.pageRelease(app, app.versions.get(this.tree.latestVersion(id)));
        return { id, suffix, version: r.version, size: r.installer.size, installedSize: r.installer.installedSize };
      }),
    };
  }

  // The catalogue as served: each application of the release tree names the newest version the
  // tree offers now, so publishing a release shows on the store's cards.
  catalogView(catalog) {
    if (!Array.isArray(catalog?.apps)) return catalog;
    const apps = catalog.apps.map((a) => (a && this.tree.apps.has(a.id) ? { ...a, latest: this.tree.latestVersion(a.id) } : a));
    return { ...catalog, apps };
  }

  // Answers { status, body } for the store's paths, or null for a path it does not serve.
  handle(method, urlPath, params, headers, body) {
    let m;
    if (method === 'GET' && urlPath === '/api/office/releases.json') return ok(this.office());
    if (method === 'GET' && (m = /^\/api\/apps\/([^/]+)\/(bundle|releases\.json|detail\.json)$/.exec(urlPath))) {
      const id = m[1];
      if (m[2] === 'bundle') return ok(this.bundle(id));
      if (m[2] === 'releases.json') return ok(this.releases(id));
      return ok(this.detail(id));
    }
    if (method === 'GET' && urlPath === '/api/me/watch') {
      const { user } = this.ui.authorise(headers);
      return ok({ topics: this.state.watch[user.id] ?? [] });
    }
    if ((method === 'PUT' || method === 'DELETE') && (m = /^\/api\/me\/watch\/([^/]+)$/.exec(urlPath))) {
      const { user } = this.ui.authorise(headers);
      const id = m[1];
      if (!ID_RE.test(id)) throw new ApiFailure(400, 'BAD_REQUEST', 'the watch id is not an application id');
      const list = new Set(this.state.watch[user.id] ?? []);
      if (method === 'PUT') list.add(id);
      else list.delete(id);
      this.state.watch[user.id] = [...list];
      this.save();
      return { status: 204, body: null };
    }
    if (method === 'POST' && urlPath === '/api/me/installs') {
      const { user } = this.ui.authorise(headers);
      const appId = body?.appId;
      if (typeof appId !== 'string' || !ID_RE.test(appId)) throw new ApiFailure(400, 'BAD_REQUEST', 'appId must be an application id');
      if (!INSTALL_KINDS.has(body.kind)) throw new ApiFailure(400, 'BAD_REQUEST', 'kind must be install, update, repair or uninstall');
      if (typeof body.ok !== 'boolean') throw new ApiFailure(400, 'BAD_REQUEST', 'ok must be true or false');
      const report = { userId: user.id, appId, kind: body.kind, ok: body.ok, at: new Date().toISOString() };
      for (const key of ['from', 'to', 'errorCode']) if (typeof body[key] === 'string') report[key] = body[key].slice(0, 64);
      this.state.installs = [...this.state.installs, report].slice(-500);
      this.save();
      return { status: 204, body: null };
    }
    return null;
  }
}

const ok = (body) => ({ status: 200, body });

module.exports = { AppsApi };
