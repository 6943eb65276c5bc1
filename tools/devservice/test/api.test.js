'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startDevservice } = require('../client');

const APP_ORIGIN = 'orvane-ui://app';
const DEVICE = { id: 'dev_0123456789abcdef0123456789', name: 'desk', os: '10', launcher: '0.1.9' };
let svc;
test.before(async () => {
  svc = await startDevservice({ extraArgs: ['--cors-origin', 'http://127.0.0.1:9999'] });
});
test.after(() => svc.stop());
test.beforeEach(async () => {
  await svc.reset();
  await svc.control({ op: 'addUser', email: 'an@example.test', password: 'correct horse 1', name: 'An' });
});

async function api(method, urlPath, { body, token, headers = {} } = {}) {
  const h = { Origin: APP_ORIGIN, ...headers };
  if (body !== undefined) h['Content-Type'] = 'application/json';
  if (token) h.Authorization = 'Bearer ' + token;
  const res = await svc.request(method, urlPath, { headers: h, body: body === undefined ? null : JSON.stringify(body) });
  const text = res.body.toString('utf8');
  return { status: res.status, headers: res.headers, json: text ? JSON.parse(text) : null };
}

const login = (extra = {}) => api('POST', '/api/auth/login', { body: { email: 'an@example.test', password: 'correct horse 1', device: DEVICE, ...extra } });

test('CORS: the app scheme and given origins are allowed, others get no allow header', async () => {
  for (const origin of [APP_ORIGIN, 'http://127.0.0.1:4173', 'http://127.0.0.1:9999']) {
    const pre = await svc.request('OPTIONS', '/api/auth/login', { headers: { Origin: origin, 'Access-Control-Request-Method': 'POST' } });
    assert.equal(pre.status, 204, origin);
    assert.equal(pre.headers['access-control-allow-origin'], origin);
    assert.match(pre.headers['access-control-allow-headers'], /Authorization/);
    assert.match(pre.headers['access-control-allow-headers'], /Idempotency-Key/);
  }
  const foreign = await svc.request('GET', '/api/health', { headers: { Origin: 'https://evil.example' } });
  assert.equal(foreign.status, 200);
  assert.equal(foreign.headers['access-control-allow-origin'], undefined);
});

test('sign-in, profile, refresh with rotation, reuse detection and sign-out', async () => {
  const signedIn = await login();
  assert.equal(signedIn.status, 200);
  assert.equal(signedIn.headers['access-control-allow-origin'], APP_ORIGIN);
  const { accessToken, refreshToken, user } = signedIn.json;
  assert.deepEqual(user, { id: user.id, name: 'An', email: 'an@example.test' });

  const me = await api('GET', '/api/me', { token: accessToken });
  assert.equal(me.status, 200);
  assert.equal(me.json.email, 'an@example.test');
  assert.equal((await api('GET', '/api/me')).json.code, 'UNAUTHENTICATED');

  const r1 = await api('POST', '/api/auth/refresh', { body: { refreshToken, deviceId: DEVICE.id } });
  assert.equal(r1.status, 200);
  assert.notEqual(r1.json.refreshToken, refreshToken);
  assert.equal((await api('GET', '/api/me', { token: r1.json.accessToken })).status, 200);

  const reused = await api('POST', '/api/auth/refresh', { body: { refreshToken, deviceId: DEVICE.id } });
  assert.deepEqual([reused.status, reused.json.code], [401, 'REFRESH_REUSED']);
  // Reuse ends the whole session, so the rotated token is dead too.
  const after = await api('POST', '/api/auth/refresh', { body: { refreshToken: r1.json.refreshToken } });
  assert.deepEqual([after.status, after.json.code], [401, 'SESSION_REVOKED']);

  const again = await login();
  assert.equal((await api('POST', '/api/auth/logout', { body: { refreshToken: again.json.refreshToken } })).status, 204);
  assert.equal((await api('GET', '/api/me', { token: again.json.accessToken })).status, 401);
});

test('sign-in errors: wrong password, missing fields, device limit and its completion', async () => {
  const bad = await login({ password: 'wrong' });
  assert.deepEqual([bad.status, bad.json.code], [401, 'BAD_CREDENTIALS']);
  const missing = await api('POST', '/api/auth/login', { body: { email: 'an@example.test' } });
  assert.deepEqual([missing.status, missing.json.code], [400, 'BAD_REQUEST']);
  const notJson = await svc.request('POST', '/api/auth/login', { headers: { 'Content-Type': 'application/json' }, body: '{' });
  assert.equal(notJson.status, 400);

  await login({ device: { ...DEVICE, id: 'dev_a' } });
  await login({ device: { ...DEVICE, id: 'dev_b' } });
  const third = await login({ device: { ...DEVICE, id: 'dev_c' } });
  assert.deepEqual([third.status, third.json.code], [409, 'DEVICE_LIMIT']);
  assert.deepEqual(third.json.devices.map((d) => d.id).sort(), ['dev_a', 'dev_b']);
  const done = await api('POST', '/api/auth/login/complete', { body: { limitTicket: third.json.limitTicket, releaseDeviceId: 'dev_a' } });
  assert.equal(done.status, 200);
  assert.equal(done.json.releasedDeviceId, 'dev_a');
  const reuse = await api('POST', '/api/auth/login/complete', { body: { limitTicket: third.json.limitTicket, releaseDeviceId: 'dev_b' } });
  assert.equal(reuse.json.code, 'TICKET_EXPIRED');
});

test('code exchange checks the S256 verifier once', async () => {
  const verifier = crypto.randomBytes(32).toString('base64url');
  const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
  const { code } = await svc.control({ op: 'authCode', email: 'an@example.test', codeChallenge: challenge });
  const wrong = await api('POST', '/api/auth/token', { body: { code, code_verifier: 'x' + verifier, device: DEVICE } });
  assert.equal(wrong.json.code, 'BAD_CODE');
  const { code: code2 } = await svc.control({ op: 'authCode', email: 'an@example.test', codeChallenge: challenge });
  const right = await api('POST', '/api/auth/token', { body: { code: code2, code_verifier: verifier, device: DEVICE } });
  assert.equal(right.status, 200);
  assert.equal((await api('POST', '/api/auth/token', { body: { code: code2, code_verifier: verifier, device: DEVICE } })).json.code, 'BAD_CODE');
});

test('devices, launch tokens and the catalogue', async () => {
  const { accessToken } = (await login()).json;
  const devices = await api('GET', `/api/me/devices?deviceId=${DEVICE.id}&name=desk&os=10&launcher=0.1.9`, { token: accessToken });
  assert.deepEqual(devices.json.devices.map((d) => [d.id, d.current, d.active]), [[DEVICE.id, true, true]]);
  const token = await api('POST', '/api/launcher/get-launch-token', { token: accessToken, body: { app_id: 'orvane-demo-notes' } });
  assert.equal(token.status, 200);
  assert.match(token.json.token, /^lt_/);
  assert.equal(token.json.expiresIn, 30);
  assert.equal((await api('POST', '/api/launcher/get-launch-token', { body: { app_id: 'x' } })).status, 401);
  const catalog = await api('GET', '/api/catalog.json');
  assert.ok(catalog.json.apps.some((a) => a.id === 'orvane-demo-notes'));
  await svc.control({ op: 'catalog', json: { apps: [{ id: 'only', name: 'Only' }] } });
  assert.deepEqual((await api('GET', '/api/catalog.json')).json, { apps: [{ id: 'only', name: 'Only' }] });
  assert.equal((await api('POST', `/api/me/devices/${DEVICE.id}/signout`, { token: accessToken })).status, 204);
  assert.equal((await api('GET', '/api/me', { token: accessToken })).status, 401);
});

test('launch tokens: one redemption, within their time, for their application and session', async () => {
  const { accessToken, user } = (await login()).json;
  const issue = async (appId = 'orvane-demo-notes') =>
    (await api('POST', '/api/launcher/get-launch-token', { token: accessToken, body: { app_id: appId } })).json;
  const redeem = (token, appId = 'orvane-demo-notes') =>
    api('POST', '/api/launcher/redeem-launch-token', { body: { token, app_id: appId } });
  const refused = async (token, appId, why) => {
    const r = await redeem(token, appId);
    assert.deepEqual([r.status, r.json.code], [401, 'LAUNCH_TOKEN_INVALID'], why);
    assert.match(r.json.message, why);
  };

  const first = await issue();
  assert.equal(first.expiresIn, 30);
  const ok = await redeem(first.token);
  assert.equal(ok.status, 200);
  assert.deepEqual(ok.json, { appId: 'orvane-demo-notes', user: { id: user.id, name: 'An', email: 'an@example.test' } });
  // A copy read off the command line is worth nothing once the application has redeemed it.
  await refused(first.token, 'orvane-demo-notes', /unknown or was used/);
  await refused('lt_' + 'x'.repeat(32), 'orvane-demo-notes', /unknown or was used/);
  assert.ok(!JSON.stringify(await svc.requests()).includes(first.token), 'the request log hides launch tokens');

  // Another application's token is refused, and burnt.
  const other = await issue('orvane-demo-sketch');
  await refused(other.token, 'orvane-demo-notes', /another application/);
  await refused(other.token, 'orvane-demo-sketch', /unknown or was used/);

  // An expired one, and one whose session has ended since.
  await svc.control({ op: 'uiConfig', launchTokenTtl: 0 });
  const stale = await issue();
  assert.equal(stale.expiresIn, 0);
  await refused(stale.token, 'orvane-demo-notes', /has expired/);
  await svc.control({ op: 'uiConfig', launchTokenTtl: 30 });
  const orphan = await issue();
  assert.equal((await api('POST', '/api/me/signout-all', { token: accessToken })).status, 204);
  await refused(orphan.token, 'orvane-demo-notes', /session that has ended/);
});

test('scripted failures carry their body and Retry-After; the log keeps keys but no secrets', async () => {
  await svc.fault({ path: '/api/auth/refresh', statuses: [401], body: { code: 'SESSION_REVOKED' } });
  await svc.fault({ path: '/api/health', statuses: [429], retryAfter: 7 });
  const r = await api('POST', '/api/auth/refresh', { body: { refreshToken: 'secret-value' } });
  assert.deepEqual([r.status, r.json], [401, { code: 'SESSION_REVOKED' }]);
  const h = await api('GET', '/api/health');
  assert.deepEqual([h.status, h.headers['retry-after']], [429, '7']);
  assert.equal((await api('GET', '/api/health')).status, 200);

  await api('POST', '/api/launcher/get-launch-token', { headers: { 'Idempotency-Key': 'k-1' }, body: { app_id: 'a' } });
  const log = await svc.requests();
  const refresh = log.find((e) => e.path === '/api/auth/refresh');
  assert.equal(refresh.body.refreshToken, '[hidden]');
  assert.ok(!JSON.stringify(log).includes('secret-value'));
  const launch = log.find((e) => e.path === '/api/launcher/get-launch-token');
  assert.deepEqual([launch.idempotencyKey, launch.bearer, launch.origin, launch.status], ['k-1', false, APP_ORIGIN, 401]);
});

test('users and sessions survive a restart through the state file', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'devservice-api-'));
  try {
    let other = await startDevservice({ stateDir: dir });
    await other.control({ op: 'addUser', email: 'bo@example.test', password: 'pw12345678' });
    const first = await other.request('POST', '/api/auth/login', {
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: 'bo@example.test', password: 'pw12345678', device: DEVICE }),
    });
    const { refreshToken } = JSON.parse(first.body);
    await other.stop();
    const stored = fs.readFileSync(path.join(dir, 'ui-state.json'), 'utf8');
    assert.ok(!stored.includes('pw12345678') && !stored.includes(refreshToken), 'no password or token in the clear');
    other = await startDevservice({ stateDir: dir });
    const res = await other.request('POST', '/api/auth/refresh', { headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ refreshToken }) });
    assert.equal(res.status, 200);
    await other.stop();
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('demo account: a fresh password at every start, kept only as a hash', async () => {
  const stateDir = fs.mkdtempSync(path.join(os.tmpdir(), 'devservice-demo-'));
  const loginAs = (s, email, password) =>
    s.request('POST', '/api/auth/login', {
      headers: { Origin: APP_ORIGIN, 'Content-Type': 'application/json' },
      body: JSON.stringify({ email, password, device: DEVICE }),
    });
  const passwords = [];
  try {
    for (let start = 0; start < 2; start++) {
      const s = await startDevservice({ stateDir, extraArgs: ['--demo-account', 'Demo@Orvane.Example'] });
      try {
        const { email, password } = s.demoAccount;
        assert.equal(email, 'demo@orvane.example');
        assert.match(password, /^[A-Za-z0-9_-]{16}$/);
        passwords.push(password);
        assert.equal((await loginAs(s, email, password)).status, 200);
        if (start === 1) assert.equal((await loginAs(s, email, passwords[0])).status, 401, 'the last start\'s password is gone');
        const stored = fs.readFileSync(path.join(stateDir, 'ui-state.json'), 'utf8');
        assert.ok(!stored.includes(password), 'the password is not stored in the clear');
        assert.equal(JSON.parse(stored).users.filter((u) => u.email === email).length, 1);
      } finally {
        await s.stop();
      }
    }
    assert.notEqual(passwords[0], passwords[1]);
  } finally {
    fs.rmSync(stateDir, { recursive: true, force: true });
  }
});

test('demo account: a text that is no e-mail address stops the start with a clear error', async () => {
  await assert.rejects(startDevservice({ extraArgs: ['--demo-account', 'demo'] }), /--demo-account: "demo" is not an e-mail address/);
});

test('sign-up: the e-mail code from the request log verifies the account and signs in; every refusal names its field', async () => {
  const form = {
    fullName: '  Trần   Bình ',
    email: 'binh@example.test',
    phone: { country: 'VN', e164: '+84912345678' },
    password: 'good pass 12',
    consents: { terms: true, privacy: true, marketing: false },
    locale: 'vi-VN',
    timezone: 'Asia/Ho_Chi_Minh',
    device: DEVICE,
  };
  const signup = (body, key = crypto.randomUUID()) => api('POST', '/api/auth/signup', { body, headers: { 'Idempotency-Key': key } });

  const refusals = [
    [{ email: 'an@example.test' }, 409, 'EMAIL_TAKEN', 'email'],
    [{ phone: { country: 'VN', e164: '0912345678' } }, 400, 'PHONE_INVALID', 'phone'],
    [{ password: 'abcdefghij' }, 400, 'PASSWORD_WEAK', 'password'],
    [{ password: 'binh' }, 400, 'PASSWORD_WEAK', 'password'],
    [{ consents: { terms: true, privacy: false } }, 400, 'CONSENT_REQUIRED', undefined],
  ];
  for (const [change, status, code, field] of refusals) {
    const r = await signup({ ...form, ...change });
    assert.equal(r.status, status, code);
    assert.equal(r.json.code, code);
    assert.equal(r.json.field, field);
  }

  const key = crypto.randomUUID();
  const first = await signup(form, key);
  assert.equal(first.status, 200);
  assert.deepEqual(first.json, { nextStep: 'verify_email', email: 'binh@example.test' });
  // The same key and request gets the same answer and no second account; another request is refused.
  assert.deepEqual((await signup(form, key)).json, first.json);
  assert.equal((await signup({ ...form, fullName: 'Other Name' }, key)).json.code, 'IDEMPOTENCY_MISMATCH');
  const log = await svc.requests('/api/auth/signup');
  const mailed = log.filter((e) => e.mail);
  assert.equal(mailed.length, 1);
  assert.equal(mailed[0].mail.to, 'binh@example.test');
  assert.match(mailed[0].mail.code, /^\d{6}$/);
  assert.equal(mailed[0].body.password, '[hidden]');

  const signin = await api('POST', '/api/auth/login', { body: { email: form.email, password: form.password, device: DEVICE } });
  assert.equal(signin.json.code, 'EMAIL_NOT_VERIFIED');
  const resend = await api('POST', '/api/auth/email/verify/send', { body: { email: form.email } });
  assert.equal(resend.json.code, 'RESEND_TOO_SOON');
  assert.ok(resend.json.retryAfter > 0 && resend.json.retryAfter <= 60);
  assert.equal((await api('POST', '/api/auth/email/verify/send', { body: { email: 'nobody@example.test' } })).status, 204);

  const code = mailed[0].mail.code;
  const wrong = code === '000000' ? '111111' : '000000';
  const bad = await api('POST', '/api/auth/email/verify', { body: { email: form.email, code: wrong, device: DEVICE } });
  assert.equal(bad.json.code, 'CODE_INVALID');
  assert.equal((await svc.requests('/api/auth/email/verify'))[0].body.code, '[hidden]');
  const good = await api('POST', '/api/auth/email/verify', { body: { email: form.email, code, device: DEVICE } });
  assert.equal(good.status, 200);
  assert.equal(good.json.verified, true);
  assert.equal(good.json.user.name, 'Trần Bình');
  assert.ok(good.json.accessToken && good.json.refreshToken);
  assert.equal((await api('POST', '/api/auth/email/verify', { body: { email: form.email, code } })).json.code, 'CODE_INVALID');
  assert.equal((await api('POST', '/api/auth/login', { body: { email: form.email, password: form.password, device: DEVICE } })).status, 200);
});

test('sign-up: wrong codes run out after five tries; a closed region refuses sign-up', async () => {
  const form = { fullName: 'Lê Chi', email: 'chi@example.test', phone: { country: 'VN', e164: '+84987654321' }, password: 'good pass 12', consents: { terms: true, privacy: true }, device: DEVICE };
  assert.equal((await api('POST', '/api/auth/signup', { body: form })).status, 200);
  const code = (await svc.requests('/api/auth/signup')).find((e) => e.mail).mail.code;
  const wrong = code === '000000' ? '111111' : '000000';
  for (let i = 0; i < 5; i++) assert.equal((await api('POST', '/api/auth/email/verify', { body: { email: form.email, code: wrong } })).json.code, 'CODE_INVALID');
  assert.equal((await api('POST', '/api/auth/email/verify', { body: { email: form.email, code } })).json.code, 'ATTEMPTS_EXCEEDED');

  await svc.control({ op: 'uiConfig', signupClosed: true });
  const closed = await api('POST', '/api/auth/signup', { body: { ...form, email: 'dung@example.test' } });
  assert.deepEqual([closed.status, closed.json.code], [403, 'SIGNUP_CLOSED']);
});
