'use strict';
// The stand-in's account endpoints: forgotten password and reset link, e-mail, phone and
// password changes, signing out everywhere, device swaps, and the site's browser sign-in page.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { EMAIL, PASSWORD, request, useService } = require('../test-support');

const DEVICE = { id: 'dev_0123456789abcdef0123456789', name: 'desk', os: '10', launcher: '0.1.9' };
const OTHER = { id: 'dev_ffffffffffffffffffffffffff', name: 'laptop', os: '11', launcher: '0.1.9' };
const THIRD = { id: 'dev_eeeeeeeeeeeeeeeeeeeeeeeeee', name: 'office', os: '11', launcher: '0.1.9' };
const shared = useService();

const api = (method, urlPath, options) => request(shared.svc, method, urlPath, options);

const login = (device = DEVICE, password = PASSWORD) => api('POST', '/api/auth/login', { body: { email: EMAIL, password, device } });
const lastMail = async (urlPath) => (await shared.svc.requests(urlPath)).filter((e) => e.mail).at(-1)?.mail;

test('forgotten password: the mailed link is checked, refuses weak and reused passwords, ends every session and is used once', async () => {
  const session = (await login()).json;
  assert.equal((await api('POST', '/api/auth/password/forgot', { body: { email: 'nobody@example.test' } })).status, 204);
  assert.equal((await api('POST', '/api/auth/password/forgot', { body: { email: EMAIL } })).status, 204);
  const again = await api('POST', '/api/auth/password/forgot', { body: { email: EMAIL } });
  assert.equal(again.json.code, 'RATE_LIMITED');
  assert.ok(again.json.retryAfter > 0);

  const mail = await lastMail('/api/auth/password/forgot');
  assert.equal(mail.to, EMAIL);
  const token = /^orvane:\/\/reset\?token=([A-Za-z0-9_-]+)$/.exec(mail.link)[1];
  const check = await api('GET', `/api/auth/password/reset/check?token=${token}`);
  assert.deepEqual([check.status, check.json.email], [200, EMAIL]);
  assert.equal((await shared.svc.requests('/api/auth/password/reset/check'))[0].query, 'token=%5Bhidden%5D', 'the token stays out of the log');

  const cases = [
    ['not-a-token', 'Strong pass 99', 400, 'LINK_INVALID'],
    [token, 'short1', 400, 'PASSWORD_WEAK'],
    [token, PASSWORD, 400, 'PASSWORD_REUSED'],
  ];
  for (const [t, newPassword, status, code] of cases) {
    const r = await api('POST', '/api/auth/password/reset', { body: { token: t, newPassword } });
    assert.deepEqual([r.status, r.json.code], [status, code], newPassword);
  }
  assert.equal((await api('POST', '/api/auth/password/reset', { body: { token, newPassword: 'Strong pass 99' } })).status, 204);
  assert.equal((await api('GET', '/api/auth/password/reset/check?token=' + token)).json.code, 'LINK_INVALID', 'used up');
  assert.equal((await api('POST', '/api/auth/refresh', { body: { refreshToken: session.refreshToken } })).json.code, 'SESSION_REVOKED');
  assert.equal((await login()).json.code, 'BAD_CREDENTIALS');
  assert.equal((await login(DEVICE, 'Strong pass 99')).status, 200);
});

test('e-mail and phone changes: a code by e-mail, wrong codes counted, the change applied once confirmed', async () => {
  const { accessToken } = (await login()).json;
  const taken = await api('POST', '/api/me/email/change', { token: accessToken, body: { newEmail: EMAIL } });
  assert.deepEqual([taken.status, taken.json.code], [409, 'EMAIL_TAKEN']);
  assert.equal((await api('POST', '/api/me/email/change', { token: accessToken, body: { newEmail: 'new@example.test' } })).status, 200);
  const mail = await lastMail('/api/me/email/change');
  assert.equal(mail.to, 'new@example.test');
  const wrong = mail.code === '000000' ? '111111' : '000000';
  assert.equal((await api('POST', '/api/me/email/confirm', { token: accessToken, body: { code: wrong } })).json.code, 'CODE_INVALID');
  assert.equal((await api('POST', '/api/me/email/verify/resend', { token: accessToken })).json.code, 'RESEND_TOO_SOON');
  const confirmed = await api('POST', '/api/me/email/confirm', { token: accessToken, body: { code: mail.code } });
  assert.deepEqual([confirmed.status, confirmed.json.email], [200, 'new@example.test']);

  const badPassword = await api('POST', '/api/me/phone/change', { token: accessToken, body: { countryCode: 'VN', number: '+84912345678', password: 'nope' } });
  assert.equal(badPassword.json.code, 'BAD_CREDENTIALS');
  const badNumber = await api('POST', '/api/me/phone/change', { token: accessToken, body: { countryCode: 'VN', number: '0912', password: PASSWORD } });
  assert.equal(badNumber.json.code, 'PHONE_INVALID');
  assert.equal((await api('POST', '/api/me/phone/change', { token: accessToken, body: { countryCode: 'VN', number: '+84912345678', password: PASSWORD } })).status, 200);
  const phoneMail = await lastMail('/api/me/phone/change');
  assert.equal(phoneMail.to, 'new@example.test', 'the phone code goes to the account e-mail');
  const phone = await api('POST', '/api/me/phone/confirm', { token: accessToken, body: { code: phoneMail.code } });
  assert.deepEqual(phone.json.phone, { country: 'VN', e164: '+84912345678' });
  const patched = await api('PATCH', '/api/me', { token: accessToken, body: { name: '  An   Binh ', language: 'en', country: 'us' } });
  assert.deepEqual([patched.json.name, patched.json.language, patched.json.country], ['An Binh', 'en', 'US']);
  assert.equal((await api('PATCH', '/api/me', { token: accessToken, body: { name: '<b>' } })).status, 400);
});

test('password change keeps the asking computer signed in; signing out everywhere ends every session', async () => {
  const here = (await login(DEVICE)).json;
  const there = (await login(OTHER)).json;
  const cases = [
    [{ current: 'nope', new: 'Another pass 2' }, 'BAD_CREDENTIALS'],
    [{ current: PASSWORD, new: 'weakweak' }, 'PASSWORD_WEAK'],
    [{ current: PASSWORD, new: PASSWORD }, 'PASSWORD_REUSED'],
  ];
  for (const [body, code] of cases) assert.equal((await api('POST', '/api/me/password', { token: here.accessToken, body: { ...body, deviceId: DEVICE.id } })).json.code, code);
  assert.equal((await api('POST', '/api/me/password', { token: here.accessToken, body: { current: PASSWORD, new: 'Another pass 2', deviceId: DEVICE.id } })).status, 204);
  assert.equal((await api('GET', '/api/me', { token: here.accessToken })).status, 200);
  assert.equal((await api('GET', '/api/me', { token: there.accessToken })).status, 401);

  assert.equal((await api('POST', '/api/me/signout-all', { token: here.accessToken })).status, 204);
  assert.equal((await api('POST', '/api/auth/refresh', { body: { refreshToken: here.refreshToken } })).json.code, 'SESSION_REVOKED');
});

test('device limit: a released device refreshes the list; swaps run out with the date they come back', async () => {
  await shared.svc.control({ op: 'uiConfig', maxDevices: 1, swapLimit: 1, swapDays: 30 });
  await login(DEVICE);
  const limited = await login(OTHER);
  assert.equal(limited.json.code, 'DEVICE_LIMIT');
  const done = await api('POST', '/api/auth/login/complete', { body: { limitTicket: limited.json.limitTicket, releaseDeviceId: DEVICE.id } });
  assert.deepEqual([done.status, done.json.releasedDeviceId], [200, DEVICE.id]);

  const third = await login(THIRD);
  const released = await api('POST', '/api/auth/login/complete', { body: { limitTicket: third.json.limitTicket, releaseDeviceId: DEVICE.id } });
  assert.equal(released.json.code, 'DEVICE_ALREADY_RELEASED');
  assert.deepEqual(released.json.devices.map((d) => d.id), [OTHER.id]);
  const swap = await api('POST', '/api/auth/login/complete', { body: { limitTicket: third.json.limitTicket, releaseDeviceId: OTHER.id } });
  assert.deepEqual([swap.status, swap.json.code, swap.json.limit, swap.json.days], [409, 'SWAP_LIMIT', 1, 30]);
  assert.ok(Date.parse(swap.json.until) > Date.now() + 29 * 86_400_000);
});

test('the site sign-in page: a form, then a redirect to the launcher link whose code the S256 verifier exchanges', async () => {
  const verifier = crypto.randomBytes(32).toString('base64url');
  const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
  const state = crypto.randomBytes(16).toString('base64url');
  const q = new URLSearchParams({ state, challenge, method: 'S256', device: 'desk <b>', v: '0.1.9' });
  const form = await shared.svc.request('GET', '/auth/launcher?' + q);
  assert.equal(form.status, 200);
  assert.match(form.headers['content-type'], /^text\/html/);
  const html = form.body.toString('utf8');
  assert.match(html, /desk &lt;b&gt;/);
  assert.match(html, new RegExp(`name="state" value="${state}"`));

  const post = (fields) =>
    shared.svc.request('POST', '/auth/launcher', { headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: new URLSearchParams(fields).toString() });
  const fields = Object.fromEntries(q);
  assert.equal((await post({ ...fields, email: EMAIL, password: 'wrong' })).status, 401);
  assert.equal((await shared.svc.request('GET', '/auth/launcher?' + new URLSearchParams({ ...fields, method: 'plain' }))).status, 400);
  const signedIn = await post({ ...fields, email: EMAIL, password: PASSWORD });
  assert.equal(signedIn.status, 302);
  const link = new URL(signedIn.headers.location.replace('orvane://', 'https://'));
  assert.equal(link.host, 'auth');
  assert.equal(link.searchParams.get('state'), state);
  const log = await shared.svc.requests('/auth/launcher');
  assert.equal(log.at(-1).body.password, '[hidden]');

  const exchanged = await api('POST', '/api/auth/token', { body: { code: link.searchParams.get('code'), code_verifier: verifier, device: DEVICE } });
  assert.deepEqual([exchanged.status, exchanged.json.user.email], [200, EMAIL]);
});

test('the site sign-up page: a new account returns through the same link; foreign redirects and taken addresses are refused', async () => {
  const verifier = crypto.randomBytes(32).toString('base64url');
  const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
  const state = crypto.randomBytes(16).toString('base64url');
  const fields = { client: 'launcher', state, challenge, method: 'S256', redirect: 'orvane://auth' };
  assert.equal((await shared.svc.request('GET', '/signup?' + new URLSearchParams(fields))).status, 200);
  assert.equal((await shared.svc.request('GET', '/signup?' + new URLSearchParams({ ...fields, redirect: 'https://evil.example/' }))).status, 400);
  const post = (extra) =>
    shared.svc.request('POST', '/signup', { headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: new URLSearchParams({ ...fields, ...extra }).toString() });
  const account = { fullName: 'Chi Lê', email: 'chi@example.test', password: 'Chi pass 2026', terms: 'on' };
  const cases = [
    [{ ...account, terms: '' }, 400],
    [{ ...account, password: 'weak' }, 400],
    [{ ...account, email: EMAIL }, 409],
  ];
  for (const [extra, status] of cases) assert.equal((await post(extra)).status, status, JSON.stringify(extra));
  const made = await post(account);
  assert.equal(made.status, 302);
  const link = new URL(made.headers.location.replace('orvane://', 'https://'));
  assert.equal(link.searchParams.get('state'), state);
  const exchanged = await api('POST', '/api/auth/token', { body: { code: link.searchParams.get('code'), code_verifier: verifier, device: DEVICE } });
  assert.deepEqual([exchanged.status, exchanged.json.user.email, exchanged.json.user.name], [200, 'chi@example.test', 'Chi Lê']);
});
