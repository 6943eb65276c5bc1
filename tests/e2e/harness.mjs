// Shared set-up of the browser tests: a static server for the built interface, the stand-in
// service allowing that server's origin, the interface built against the service, and a fresh
// Chromium profile per test.

import { execFileSync } from 'node:child_process';
import { after, before, beforeEach } from 'node:test';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '..', '..');
const { startDevservice } = require(path.join(ROOT, 'tools/devservice/client.js'));

export const CHROMIUM = process.env.E2E_CHROMIUM || '/usr/bin/chromium';
export const ARTIFACTS = process.env.E2E_ARTIFACTS || path.join(ROOT, 'build', 'e2e');
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.json': 'application/json' };

function staticServer(dir) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let file = path.normalize(path.join(dir(), decodeURIComponent(url.pathname)));
    if (!file.startsWith(dir())) {
      res.writeHead(403).end();
      return;
    }
    if (url.pathname.endsWith('/')) file = path.join(file, 'index.html');
    fs.readFile(file, (err, body) => {
      if (err) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' });
      res.end(body);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

/** The user every test file's stand-in holds at the start of each test. */
export const EMAIL = 'an@example.test';
export const PASSWORD = 'correct horse 1';

/** The test file's stack (see `useStack`), set once its `before` hook has run. */
export let stack;

/**
 * Starts the stack before the test file's tests and stops it after them, and before each test
 * resets the stand-in to hold only the user EMAIL. Call it once at the top of a test file.
 * `suiteSeed`: the stand-in names the suite's applications by that word (`--suite-seed`), so
 * the file's tests read the ids and names from `stack.svc.suite`.
 */
export function useStack(options = {}) {
  before(async () => {
    stack = await startStack(options);
  });
  after(async () => {
    await stack?.stop();
  });
  beforeEach(async () => {
    await stack.svc.reset();
    await stack.svc.control({ op: 'addUser', email: EMAIL, password: PASSWORD, name: 'Nguyễn An' });
  });
}

/** Starts everything once for a test file; `stop()` ends it. */
export async function startStack({ suiteSeed = null } = {}) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-e2e-'));
  const outDir = path.join(work, 'dist');
  const server = await staticServer(() => outDir);
  const origin = `http://127.0.0.1:${server.address().port}`;
  const svc = await startDevservice({ extraArgs: ['--cors-origin', origin, ...(suiteSeed ? ['--suite-seed', suiteSeed] : [])] });
  execFileSync(process.execPath, [path.join(ROOT, 'ui/node_modules/vite/bin/vite.js'), 'build', '--outDir', outDir, '--emptyOutDir', '--logLevel', 'warn'], {
    cwd: path.join(ROOT, 'ui'),
    env: { ...process.env, VITE_API_BASE: svc.base },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return {
    svc,
    origin,
    async stop() {
      await svc.stop();
      await new Promise((r) => server.close(r));
      fs.rmSync(work, { recursive: true, force: true });
    },
  };
}

/**
 * A fresh browser with an empty profile. `seed` is written to the simulator's local storage
 * before any page script runs (its data, and the test flag that installs its handle).
 */
export async function openBrowser(stack, { data, manualJobs = true } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-e2e-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    ignoreHTTPSErrors: true,
    viewport: { width: 1200, height: 800 },
    locale: 'vi-VN',
  });
  await context.addInitScript(
    ({ data, manualJobs }) => {
      if (sessionStorage.getItem('e2e.seeded')) return;
      sessionStorage.setItem('e2e.seeded', '1');
      localStorage.setItem('orvane.webplatform.test.v1', JSON.stringify({ manualJobs }));
      if (data) localStorage.setItem('orvane.webplatform.v1', JSON.stringify(data));
    },
    { data: data ?? null, manualJobs },
  );
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  return {
    page,
    errors,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** A word for `--suite-seed` that no run has used before: ids no code can know. */
export const randomSeed = () => 's' + Math.random().toString(36).slice(2, 10);

/** Simulator data with the first run done. */
export function seededData(extra = {}) {
  return {
    settings: { 'firstrun.done': true, 'consent.terms': { version: '2026-10-15', acceptedAt: '2026-10-20T08:00:00Z' }, ...(extra.settings ?? {}) },
    store: {},
    installed: extra.installed ?? [],
    updates: extra.updates ?? [],
    jobs: [],
    outbox: [],
    deviceId: 'dev_0123456789abcdef0123456789',
    pendingDeepLink: extra.pendingDeepLink ?? null,
  };
}

export const installedApp = (id, name) => ({
  id,
  name,
  version: '1.0.0',
  channel: 'stable',
  installPath: `/opt/orvane/${id}`,
  exePath: `/opt/orvane/${id}/${id}`,
  installedSizeBytes: 1000,
  installedAt: '2026-10-20T08:00:00Z',
  running: false,
  requiresClose: false,
});

/** The simulator's call log in the page. */
export const simCalls = (page, command) => page.evaluate((c) => window.__orvaneSim.calls(c), command);
export const sim = (page, fn, arg) => page.evaluate(fn, arg);

export async function signIn(page, email, password) {
  await page.waitForSelector('form input[name=email]');
  await page.fill('input[name=email]', email);
  await page.fill('input[name=password]', password);
  await page.click('button[type=submit]');
}

export const hashOf = (page) => page.evaluate(() => location.hash);

export const waitHash = (page, re) => page.waitForFunction((src) => new RegExp(src).test(location.hash), re.source);

/** A fresh browser at a guarded route: sent to sign-in, signed in there, back at the route. */
export async function openSignedIn(stack, route, { data = seededData(), email, password }) {
  const browser = await openBrowser(stack, { data });
  const { page } = browser;
  await page.goto(`${stack.origin}/#${route}`);
  await waitHash(page, /^#\/signin/);
  await signIn(page, email, password);
  await waitHash(page, new RegExp('^#' + route.replace(/[?/]/g, (c) => '\\' + c)));
  return browser;
}

/**
 * One browser at a time for a test file's tests: `at(route, data)` opens it signed in as EMAIL
 * at the route and gives its page; `close()` (after each test) closes it; `errors` are the
 * page's uncaught errors.
 */
export function browserSlot() {
  let browser = null;
  return {
    async at(route, data = seededData()) {
      browser = await openSignedIn(stack, route, { data, email: EMAIL, password: PASSWORD });
      return browser.page;
    },
    get errors() {
      return browser?.errors ?? [];
    },
    async close() {
      await browser?.close();
      browser = null;
    },
  };
}

/** The simulator's newest job of a target. */
export const jobOf = (page, target) => page.evaluate((id) => window.__orvaneSim.data().jobs.filter((j) => j.targetId === id).at(-1), target);

/** Steps the simulator's newest job of a target until it is in `state`; that job. */
export async function stepUntil(page, target, state, max = 40) {
  for (let i = 0; i < max; i++) {
    const job = await jobOf(page, target);
    if (job?.state === state) return job;
    await page.evaluate((id) => window.__orvaneSim.step(id), job.jobId);
  }
  throw new Error(`${target} never reached ${state}`);
}

/** Waits until `probe` answers truthy, asking every 50 ms, for at most `ms`. */
export async function until(probe, ms = 10_000) {
  const end = Date.now() + ms;
  while (!(await probe())) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + probe);
    await new Promise((r) => setTimeout(r, 50));
  }
}
