'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { startDevservice } = require('../client');

const SKETCH = 'orvane-demo-sketch';
const STAND_IN = fs.readFileSync(path.join(__dirname, '..', 'templates', 'demo-program.sh'));

let svc;
let tmp;
test.before(async () => {
  svc = await startDevservice();
});
test.after(() => svc.stop());
test.beforeEach(() => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'devservice-install-'));
});
test.afterEach(() => fs.rmSync(tmp, { recursive: true, force: true }));

async function downloadInstaller(service, version) {
  const catalogue = JSON.parse((await service.request('GET', `/apps/${SKETCH}/releases.json`)).body);
  const release = catalogue.releases.find((r) => r.version === version);
  const file = path.join(tmp, `${SKETCH}-${version}.exe`);
  fs.writeFileSync(file, (await service.request('GET', release.installer.url)).body, { mode: 0o700 });
  return { file, release };
}

function runInstaller(file, args) {
  return spawnSync(file, args, {
    encoding: 'utf8',
    timeout: 30000,
    env: { ...process.env, ORVANE_DEMO_INSTALL_ROOT: path.join(tmp, 'opt'), ORVANE_PROGRAMDATA_DIR: path.join(tmp, 'data') },
  });
}

const manifestFile = () => path.join(tmp, 'data', 'apps', `${SKETCH}.json`);

test('the installer puts the program, its manifest and an uninstaller in place, and updates them', async () => {
  const first = await downloadInstaller(svc, '1.0.0');
  const run = runInstaller(first.file, first.release.installer.silentArgs.split(' '));
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout, '', 'a silent run prints nothing');

  const dir = path.join(tmp, 'opt', SKETCH);
  const manifest = JSON.parse(fs.readFileSync(manifestFile(), 'utf8'));
  assert.deepEqual(Object.keys(manifest), ['id', 'name', 'version', 'exe', 'icon', 'installedAt', 'installDir', 'channel', 'requiresClose', 'singleInstance', 'uninstall', 'plugins']);
  assert.equal(manifest.id, SKETCH);
  assert.equal(manifest.version, '1.0.0');
  assert.equal(manifest.exe, path.join(dir, 'bin', SKETCH));
  assert.equal(manifest.installDir, dir);
  assert.match(manifest.installedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  assert.deepEqual(manifest.uninstall, { exe: path.join(dir, 'uninstall'), args: '--silent' });
  assert.deepEqual(fs.readFileSync(manifest.exe), STAND_IN);
  assert.equal(fs.statSync(manifest.exe).mode & 0o111, 0o111);
  assert.deepEqual(fs.readdirSync(path.join(tmp, 'data', 'apps')), [`${SKETCH}.json`], 'no temporary file left');

  // The repair arguments come as one piece of text; the installer splits them.
  const second = await downloadInstaller(svc, '1.1.0');
  const repair = runInstaller(second.file, [second.release.installer.repairArgs]);
  assert.equal(repair.status, 0, repair.stderr);
  assert.equal(JSON.parse(fs.readFileSync(manifestFile(), 'utf8')).version, '1.1.0');
  assert.equal(fs.readFileSync(path.join(dir, 'VERSION'), 'utf8'), '1.1.0\n');

  const uninstall = spawnSync(manifest.uninstall.exe, ['/S'], { encoding: 'utf8' });
  assert.equal(uninstall.status, 0, uninstall.stderr);
  assert.ok(!fs.existsSync(dir));
  assert.ok(!fs.existsSync(manifestFile()));
});

test('the installer refuses an unknown argument before it changes anything', async () => {
  const { file } = await downloadInstaller(svc, '1.0.0');
  const run = runInstaller(file, ['--silent', '--everywhere']);
  assert.equal(run.status, 2);
  assert.match(run.stderr, /orvane-demo-sketch installer: unknown argument: --everywhere/);
  assert.ok(!fs.existsSync(path.join(tmp, 'opt')));
  assert.ok(!fs.existsSync(path.join(tmp, 'data')));

  const loud = runInstaller(file, []);
  assert.equal(loud.status, 0, loud.stderr);
  assert.match(loud.stdout, /installing 1\.0\.0 into .*\n.*1\.0\.0 installed\n$/);
});

test('the stand-in program records its start and stops on SIGTERM or SIGINT', async () => {
  const program = path.join(tmp, 'program');
  fs.writeFileSync(program, STAND_IN, { mode: 0o755 });
  for (const signal of ['SIGTERM', 'SIGINT']) {
    const record = path.join(tmp, `record-${signal}`);
    const child = spawn(program, ['--from-launcher', 'two words', 'q"b\\s'], {
      cwd: tmp,
      env: { ...process.env, ORVANE_DEMOAPP_RECORD: record },
      stdio: 'ignore',
    });
    const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
    for (let i = 0; i < 400 && !(fs.existsSync(record) && fs.readFileSync(record, 'utf8').endsWith('\n')); i++) {
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
    const [start] = fs.readFileSync(record, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
    assert.deepEqual(start, { event: 'start', pid: child.pid, exe: program, cwd: tmp, args: ['--from-launcher', 'two words', 'q"b\\s'] });
    child.kill(signal);
    assert.equal(await exited, 0);
    const lines = fs.readFileSync(record, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
    assert.deepEqual(lines[1], { event: 'exit', pid: child.pid, reason: signal });
  }
});

test('with --demo-dir the bundle and the installer carry the built program', async () => {
  const demoDir = path.join(tmp, 'build');
  fs.mkdirSync(demoDir);
  const built = Buffer.concat([Buffer.from('\x7fELF'), Buffer.alloc(2000, 1)]);
  fs.writeFileSync(path.join(demoDir, 'orvane-demoapp'), built);
  const withBuild = await startDevservice({ demoDir });
  try {
    const bundle = JSON.parse((await withBuild.request('GET', '/apps/orvane-demo-notes/bundle?channel=stable&os=linux&arch=x86_64')).body);
    const exe = bundle.files.find((f) => f.path === bundle.exe);
    assert.deepEqual((await withBuild.request('GET', exe.url)).body, built);

    const { file } = await downloadInstaller(withBuild, '1.0.0');
    assert.equal(runInstaller(file, ['--silent']).status, 0);
    assert.deepEqual(fs.readFileSync(path.join(tmp, 'opt', SKETCH, 'bin', SKETCH)), built);
  } finally {
    await withBuild.stop();
  }
});
