'use strict';
// The interface's endpoints of the stand-in service (/api/...): health, sign-up and its e-mail
// code, sign-in and its session tokens, the account and its devices, launch tokens and the
// catalogue. The codes a real service would e-mail go into the answer's `mail`, which the request
// log shows. Users,
// sessions, devices and the catalogue live in one JSON file in the state folder; access
// tokens live in memory only (a restart makes clients refresh).

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { defaultCatalog, suiteOf } = require('./catalog');
const { AccountServices, ACCOUNT_PLAN } = require('./services');
const { handleDaily, checkBases } = require('./daily');

const STATE_FILE = 'ui-state.json';
const ACCESS_TTL_S = 900;
const TICKET_TTL_MS = 10 * 60_000;
const CODE_TTL_MS = 5 * 60_000;
const MAIL_CODE_TTL_MS = 10 * 60_000;
const MAIL_CODE_ATTEMPTS = 5;
const RESEND_GAP_MS = 60_000;
const PHONE_ACCOUNTS_MAX = 3;

class ApiFailure extends Error {
  constructor(status, code, message, extra = {}) {
    super(message);
    this.status = status;
    this.code = code;
    this.extra = extra;
  }
}

const randomToken = (bytes = 32) => crypto.randomBytes(bytes).toString('base64url');
const tokenHash = (token) => crypto.createHash('sha256').update(token, 'utf8').digest('hex');

function hashPassword(password) {
  const salt = crypto.randomBytes(16);
  const hash = crypto.scryptSync(password, salt, 32);
  return `scrypt$${salt.toString('base64')}$${hash.toString('base64')}`;
}

function passwordMatches(password, stored) {
  const [kind, salt, hash] = String(stored).split('$');
  if (kind !== 'scrypt' || !salt || !hash) return false;
  const expected = Buffer.from(hash, 'base64');
  const actual = crypto.scryptSync(password, Buffer.from(salt, 'base64'), expected.length);
  return crypto.timingSafeEqual(expected, actual);
}

function emptyState(suite) {
  return { users: [], sessions: [], devices: {}, catalog: defaultCatalog(suite) };
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function text(body, key, { optional = false, max = 1024 } = {}) {
  const v = body?.[key];
  if (v === undefined || v === null) {
    if (optional) return undefined;
    throw new ApiFailure(400, 'BAD_REQUEST', `${key} is missing`);
  }
  if (typeof v !== 'string' || v.length > max) throw new ApiFailure(400, 'BAD_REQUEST', `${key} must be text of at most ${max} characters`);
  return v;
}

function deviceOf(body) {
  const d = body?.device;
  if (!isObject(d) || typeof d.id !== 'string' || d.id === '' || d.id.length > 128) {
    throw new ApiFailure(400, 'BAD_REQUEST', 'device must be an object with a text id');
  }
  return { id: d.id, name: typeof d.name === 'string' ? d.name.slice(0, 80) : '', os: typeof d.os === 'string' ? d.os : '', launcher: typeof d.launcher === 'string' ? d.launcher : '' };
}

// A JSON state file of the service: its value, or null when it does not exist yet.
function readStateFile(file) {
  let raw;
  try {
    raw = fs.readFileSync(file, 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    throw new Error(`${file} cannot be read: ${err.message}`);
  }
  try {
    return JSON.parse(raw);
  } catch (err) {
    throw new Error(`${file} is not JSON (${err.message}); fix or remove it`);
  }
}

// Replaces a state file whole (a temporary file renamed over it), readable by its owner only.
function writeStateFile(file, value) {
  const tmp = `${file}.tmp-${process.pid}`;
  fs.writeFileSync(tmp, JSON.stringify(value, null, 2) + '\n', { mode: 0o600 });
  fs.renameSync(tmp, file);
}

class UiApi {
  // `suite`: the ids and names of the suite's demo applications (catalog.js `suiteOf`); with a
  // seed the catalogue stored by an earlier run gives way to the seed's.
  constructor(stateDir, suite = suiteOf(), seeded = false) {
    this.file = path.join(stateDir, STATE_FILE);
    this.suite = suite;
    this.state = this.load();
    if (seeded) this.state.catalog = defaultCatalog(suite);
    this.access = new Map(); // access-token hash -> { sessionId, expiresAt }
    this.tickets = new Map(); // limit ticket -> { userId, device, expiresAt }
    this.codes = new Map(); // auth code -> { userId, challenge, expiresAt }
    this.mailCodes = new Map(); // user id -> { code, expiresAt, sentAt, attempts }
    this.signups = new Map(); // idempotency key -> { request, answer }
    // Endpoint modules of other areas, asked in order before a path counts as unknown.
    this.areas = [];
    this.config = defaultConfig();
    this.swaps = new Map(); // user id -> times (ms) of devices released at sign-in
    // Forgotten passwords, account changes and the site's sign-in page (loaded here: it builds on this module).
    const { AccountApi } = require('./account');
    this.account = new AccountApi(this);
    this.services = new AccountServices(suite);
  }

  load() {
    const v = readStateFile(this.file);
    const s = emptyState(this.suite);
    if (v === null) return s;
    if (Array.isArray(v.users)) s.users = v.users;
    if (Array.isArray(v.sessions)) s.sessions = v.sessions;
    if (isObject(v.devices)) s.devices = v.devices;
    if (isObject(v.catalog)) s.catalog = v.catalog;
    return s;
  }

  save() {
    writeStateFile(this.file, this.state);
  }

  reset() {
    this.state = emptyState(this.suite);
    this.access.clear();
    this.tickets.clear();
    this.codes.clear();
    this.mailCodes.clear();
    this.signups.clear();
    this.swaps.clear();
    this.account.clear();
    this.services.reset();
    this.config = defaultConfig();
    this.save();
  }

  // ---- controls for tests ----------------------------------------------------------------

  addUser(spec) {
    const email = String(spec.email ?? '').trim().toLowerCase();
    if (!/^[^\s@]+@[^\s@]+$/.test(email)) throw new Error('addUser needs "email", an e-mail address');
    if (typeof spec.password !== 'string' || spec.password === '') throw new Error('addUser needs "password", a non-empty text');
    if (this.state.users.some((u) => u.email === email)) throw new Error(`a user ${email} exists already`);
    const user = { id: 'u_' + randomToken(9), email, name: typeof spec.name === 'string' ? spec.name : email.split('@')[0], language: 'vi', passwordHash: hashPassword(spec.password) };
    this.state.users.push(user);
    this.save();
    return { id: user.id, email: user.email, name: user.name };
  }

  // The account a developer signs in with: made when missing, given a fresh random password at
  // every start (kept only as its hash; the caller shows it once). Returns { email, password }.
  demoAccount(email) {
    const address = String(email ?? '').trim().toLowerCase();
    if (!/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(address)) throw new Error(`--demo-account: ${JSON.stringify(email)} is not an e-mail address`);
    const password = randomToken(12);
    const user = this.userByEmail(address);
    if (user) {
      user.passwordHash = hashPassword(password);
      this.save();
    } else {
      this.addUser({ email: address, password, name: 'Demo' });
    }
    return { email: address, password };
  }

  authCode(spec) {
    const user = this.userByEmail(spec.email);
    if (!user) throw new Error(`no user ${JSON.stringify(spec.email)}`);
    if (typeof spec.codeChallenge !== 'string' || spec.codeChallenge === '') throw new Error('authCode needs "codeChallenge", the S256 challenge');
    const code = randomToken(18);
    this.codes.set(code, { userId: user.id, challenge: spec.codeChallenge, expiresAt: Date.now() + CODE_TTL_MS });
    return { code };
  }

  expireAccessTokens() {
    this.access.clear();
    return { ok: true };
  }

  revokeSessions(spec) {
    const user = this.userByEmail(spec.email);
    if (!user) throw new Error(`no user ${JSON.stringify(spec.email)}`);
    const reason = spec.reason === 'device' ? 'device' : 'session';
    for (const s of this.state.sessions) if (s.userId === user.id && !s.revoked) s.revoked = reason;
    this.dropAccessOfRevoked();
    this.save();
    return { ok: true };
  }

  setCatalog(json) {
    if (!isObject(json)) throw new Error('catalog needs "json", an object');
    this.state.catalog = json;
    this.save();
    return { ok: true };
  }

  configure(spec) {
    for (const key of ['maxDevices', 'accessTtl', 'swapLimit', 'swapDays']) {
      if (spec[key] !== undefined) {
        if (!Number.isSafeInteger(spec[key]) || spec[key] < 1) throw new Error(`${key} must be a whole number above 0`);
        this.config[key] = spec[key];
      }
    }
    if (spec.signupClosed !== undefined) {
      if (typeof spec.signupClosed !== 'boolean') throw new Error('signupClosed must be true or false');
      this.config.signupClosed = spec.signupClosed;
    }
    if (spec.handoffBases !== undefined) this.config.handoffBases = checkBases(spec.handoffBases);
    if (spec.rotateRefresh !== undefined) {
      if (typeof spec.rotateRefresh !== 'boolean') throw new Error('rotateRefresh must be true or false');
      this.config.rotateRefresh = spec.rotateRefresh;
    }
    return { ...this.config };
  }

  // ---- helpers ---------------------------------------------------------------------------

  userByEmail(email) {
    const e = String(email ?? '').trim().toLowerCase();
    return this.state.users.find((u) => u.email === e) ?? null;
  }

  profile(user) {
    return { id: user.id, name: user.name, email: user.email, language: user.language ?? 'vi', country: user.country ?? 'VN', phone: user.phone ?? null, plan: { ...ACCOUNT_PLAN } };
  }

  dropAccessOfRevoked() {
    const live = new Set(this.state.sessions.filter((s) => !s.revoked).map((s) => s.id));
    for (const [k, v] of this.access) if (!live.has(v.sessionId)) this.access.delete(k);
  }

  rememberDevice(userId, device) {
    const list = (this.state.devices[userId] ??= {});
    list[device.id] = { ...(list[device.id] ?? {}), ...device, lastSeenAt: new Date().toISOString() };
  }

  activeDeviceIds(userId) {
    return new Set(this.state.sessions.filter((s) => s.userId === userId && !s.revoked).map((s) => s.deviceId));
  }

  issue(user, device) {
    const refreshToken = randomToken();
    const session = { id: 's_' + randomToken(9), userId: user.id, deviceId: device.id, refreshHash: tokenHash(refreshToken), previousHashes: [], revoked: null, createdAt: new Date().toISOString() };
    this.state.sessions.push(session);
    this.rememberDevice(user.id, device);
    this.save();
    return { accessToken: this.newAccess(session), refreshToken, expiresIn: this.config.accessTtl, user: { id: user.id, name: user.name, email: user.email } };
  }

  newAccess(session) {
    const token = randomToken();
    this.access.set(tokenHash(token), { sessionId: session.id, expiresAt: Date.now() + this.config.accessTtl * 1000 });
    return token;
  }

  // The signed-in user of a request, or a 401.
  authorise(headers) {
    const m = /^Bearer (\S+)$/.exec(headers.authorization ?? '');
    const entry = m ? this.access.get(tokenHash(m[1])) : undefined;
    if (!entry || entry.expiresAt <= Date.now()) throw new ApiFailure(401, 'UNAUTHENTICATED', 'sign in again');
    const session = this.state.sessions.find((s) => s.id === entry.sessionId && !s.revoked);
    const user = session && this.state.users.find((u) => u.id === session.userId);
    if (!user) throw new ApiFailure(401, 'UNAUTHENTICATED', 'sign in again');
    return { user, session };
  }

  // What the account's services need of the sign-in side.
  servicesContext(headers) {
    return {
      user: () => this.authorise(headers).user,
      maybeUser: () => (headers.authorization === undefined ? null : this.authorise(headers).user),
      fail: (status, code, message, extra) => new ApiFailure(status, code, message, extra),
    };
  }

  // ---- requests --------------------------------------------------------------------------

  // Answers { status, body } for one request; `body` is the parsed JSON body or null.
  handle(method, urlPath, params, headers, body) {
    const route = `${method} ${urlPath}`;
    let m;
    switch (route) {
      case 'GET /api/health':
        return ok({ status: 'ok', time: new Date().toISOString() });
      case 'GET /api/catalog.json':
        return ok(this.areas.reduce((catalog, area) => (area.catalogView ? area.catalogView(catalog) : catalog), this.state.catalog));
      case 'POST /api/auth/signup':
        return this.signup(body, headers['idempotency-key']);
      case 'POST /api/auth/email/verify/send':
        return this.resendMailCode(body);
      case 'POST /api/auth/email/verify':
        return ok(this.verifyEmail(body));
      case 'POST /api/auth/login':
        return ok(this.login(body));
      case 'POST /api/auth/login/complete':
        return ok(this.loginComplete(body));
      case 'POST /api/auth/token':
        return ok(this.exchange(body));
      case 'POST /api/auth/refresh':
        return ok(this.refresh(body));
      case 'POST /api/auth/logout':
        this.logout(body);
        return { status: 204, body: null };
      case 'GET /api/me':
        return ok(this.profile(this.authorise(headers).user));
      case 'PATCH /api/me': {
        const { user } = this.authorise(headers);
        const name = text(body, 'name', { optional: true, max: 80 });
        const language = text(body, 'language', { optional: true, max: 16 });
        const country = text(body, 'country', { optional: true, max: 2 });
        if (name !== undefined) {
          const clean = name.replace(/\s+/g, ' ').trim();
          if ([...clean].length < 2 || /[\u0000-\u001f<>]/.test(clean)) throw new ApiFailure(400, 'BAD_REQUEST', 'name must be 2 to 80 characters without < or >', { field: 'name' });
          user.name = clean;
        }
        if (language !== undefined) user.language = language;
        if (country !== undefined) user.country = country.toUpperCase();
        this.save();
        return ok(this.profile(user));
      }
      case 'GET /api/me/devices': {
        const { user, session } = this.authorise(headers);
        const deviceId = params.get('deviceId');
        if (deviceId) {
          this.rememberDevice(user.id, { id: deviceId, name: params.get('name') ?? '', os: params.get('os') ?? '', launcher: params.get('launcher') ?? '' });
          this.save();
        }
        const active = this.activeDeviceIds(user.id);
        const devices = Object.values(this.state.devices[user.id] ?? {}).map((d) => ({ ...d, active: active.has(d.id), current: d.id === (deviceId ?? session.deviceId) }));
        return ok({ devices });
      }
      case 'POST /api/launcher/get-launch-token': {
        this.authorise(headers);
        text(body, 'app_id', { max: 64 });
        return ok({ token: 'lt_' + randomToken(24), expiresIn: 30 });
      }
      default: {
        const answer = this.account.handle(method, urlPath, params, headers, body);
        if (answer) return answer;
        break;
      }
    }
    const daily = handleDaily(this, ApiFailure, method, urlPath, headers, body);
    if (daily) return daily;
    if ((m = /^POST \/api\/me\/devices\/([^/]+)\/signout$/.exec(route))) {
      const { user } = this.authorise(headers);
      const id = m[1];
      if (!this.state.devices[user.id]?.[id]) throw new ApiFailure(404, 'NOT_FOUND', `no device ${id}`);
      for (const s of this.state.sessions) if (s.userId === user.id && s.deviceId === id && !s.revoked) s.revoked = 'device';
      this.dropAccessOfRevoked();
      this.save();
      return { status: 204, body: null };
    }
    for (const area of this.areas) {
      const answer = area.handle(method, urlPath, params, headers, body);
      if (answer) return answer;
    }
    const served = this.services.handle(method, urlPath, params, headers, body, this.servicesContext(headers));
    if (served) return served;
    throw new ApiFailure(404, 'NOT_FOUND', `nothing is served at ${method} ${urlPath}`);
  }

  login(body) {
    const email = text(body, 'email', { max: 254 });
    const password = text(body, 'password', { max: 128 });
    const device = deviceOf(body);
    const user = this.userByEmail(email);
    if (!user || !passwordMatches(password, user.passwordHash)) throw new ApiFailure(401, 'BAD_CREDENTIALS', 'wrong e-mail or password');
    if (user.emailVerified === false) throw new ApiFailure(403, 'EMAIL_NOT_VERIFIED', 'confirm the e-mail address first');
    const active = this.activeDeviceIds(user.id);
    if (!active.has(device.id) && active.size >= this.config.maxDevices) {
      const limitTicket = randomToken(18);
      this.tickets.set(limitTicket, { userId: user.id, device, expiresAt: Date.now() + TICKET_TTL_MS });
      const devices = Object.values(this.state.devices[user.id] ?? {}).filter((d) => active.has(d.id));
      throw new ApiFailure(409, 'DEVICE_LIMIT', `the account is in use on ${active.size} computers`, { limitTicket, limit: this.config.maxDevices, devices });
    }
    return this.issue(user, device);
  }

  loginComplete(body) {
    const ticket = text(body, 'limitTicket', { max: 256 });
    const release = text(body, 'releaseDeviceId', { max: 128 });
    const t = this.tickets.get(ticket);
    if (!t || t.expiresAt <= Date.now()) {
      this.tickets.delete(ticket);
      throw new ApiFailure(410, 'TICKET_EXPIRED', 'the sign-in took too long; sign in again');
    }
    const active = this.activeDeviceIds(t.userId);
    if (!active.has(release)) {
      const devices = Object.values(this.state.devices[t.userId] ?? {}).filter((d) => active.has(d.id));
      throw new ApiFailure(409, 'DEVICE_ALREADY_RELEASED', 'that computer is signed out already', { limitTicket: ticket, limit: this.config.maxDevices, devices });
    }
    // Releasing a computer at sign-in is a swap; an account has a few of them in a period.
    const since = Date.now() - this.config.swapDays * 86_400_000;
    const swaps = (this.swaps.get(t.userId) ?? []).filter((at) => at > since);
    if (swaps.length >= this.config.swapLimit) {
      const until = new Date(swaps[0] + this.config.swapDays * 86_400_000).toISOString();
      throw new ApiFailure(409, 'SWAP_LIMIT', `the account may swap computers ${this.config.swapLimit} times in ${this.config.swapDays} days`, { limit: this.config.swapLimit, days: this.config.swapDays, until });
    }
    this.swaps.set(t.userId, [...swaps, Date.now()]);
    for (const s of this.state.sessions) if (s.userId === t.userId && s.deviceId === release && !s.revoked) s.revoked = 'device';
    this.dropAccessOfRevoked();
    this.tickets.delete(ticket);
    const user = this.state.users.find((u) => u.id === t.userId);
    return { ...this.issue(user, t.device), releasedDeviceId: release };
  }

  exchange(body) {
    const code = text(body, 'code', { max: 256 });
    const verifier = text(body, 'code_verifier', { max: 256 });
    const device = deviceOf(body);
    const entry = this.codes.get(code);
    if (!entry) throw new ApiFailure(400, 'BAD_CODE', 'unknown code');
    this.codes.delete(code);
    if (entry.expiresAt <= Date.now()) throw new ApiFailure(400, 'CODE_EXPIRED', 'the code has expired');
    const challenge = crypto.createHash('sha256').update(verifier, 'utf8').digest('base64url');
    if (challenge !== entry.challenge) throw new ApiFailure(400, 'BAD_CODE', 'the code verifier does not match');
    const user = this.state.users.find((u) => u.id === entry.userId);
    return this.issue(user, device);
  }

  // A new account, unverified until its e-mail code comes back. The same idempotency key with
  // the same request gets the first answer again; with another request it is refused.
  signup(body, key) {
    const request = JSON.stringify(body ?? null);
    if (typeof key === 'string' && key !== '') {
      const seen = this.signups.get(key);
      if (seen) {
        if (seen.request !== request) throw new ApiFailure(422, 'IDEMPOTENCY_MISMATCH', 'this idempotency key was used for another request');
        return { status: seen.answer.status, body: seen.answer.body }; // no second e-mail
      }
    }
    const fullName = text(body, 'fullName', { max: 80 }).replace(/\s+/g, ' ').trim();
    if ([...fullName].length < 2 || /[\u0000-\u001f<>]/.test(fullName)) throw new ApiFailure(400, 'BAD_REQUEST', 'fullName must be 2 to 80 characters without < or >');
    const email = text(body, 'email', { max: 254 }).trim().toLowerCase();
    if (!/^[^\s@]+@[^\s@.]+(\.[^\s@.]+)+$/.test(email)) throw new ApiFailure(400, 'BAD_REQUEST', 'email is not an e-mail address');
    const password = text(body, 'password', { max: 128 });
    const phone = body?.phone;
    if (!isObject(phone) || typeof phone.country !== 'string' || typeof phone.e164 !== 'string') throw new ApiFailure(400, 'BAD_REQUEST', 'phone must be { country, e164 }');
    const consents = body?.consents;
    if (!isObject(consents) || consents.terms !== true || consents.privacy !== true) throw new ApiFailure(400, 'CONSENT_REQUIRED', 'the terms and the privacy policy must be accepted');
    deviceOf(body);
    if (this.config.signupClosed) throw new ApiFailure(403, 'SIGNUP_CLOSED', 'sign-up is closed in this region');
    if (this.userByEmail(email)) throw new ApiFailure(409, 'EMAIL_TAKEN', 'an account with this e-mail exists', { field: 'email' });
    if (!/^\+[1-9]\d{7,14}$/.test(phone.e164)) throw new ApiFailure(400, 'PHONE_INVALID', 'the phone number is not E.164', { field: 'phone' });
    if (this.state.users.filter((u) => u.phone?.e164 === phone.e164).length >= PHONE_ACCOUNTS_MAX) {
      throw new ApiFailure(409, 'PHONE_LIMIT', 'too many accounts use this phone number', { field: 'phone' });
    }
    if (password.length < 8 || !/\p{L}/u.test(password) || !/\d/.test(password) || password.toLowerCase() === email.split('@')[0]) {
      throw new ApiFailure(400, 'PASSWORD_WEAK', 'choose a stronger password', { field: 'password' });
    }
    const user = { id: 'u_' + randomToken(9), email, name: fullName, language: String(body.locale ?? 'vi').slice(0, 2), phone: { country: phone.country, e164: phone.e164 }, passwordHash: hashPassword(password), emailVerified: false, marketing: consents.marketing === true };
    this.state.users.push(user);
    this.save();
    const answer = { status: 200, body: { nextStep: 'verify_email', email }, mail: this.newMailCode(user) };
    if (typeof key === 'string' && key !== '') this.signups.set(key, { request, answer });
    return answer;
  }

  newMailCode(user) {
    const code = String(crypto.randomInt(0, 1_000_000)).padStart(6, '0');
    this.mailCodes.set(user.id, { code, expiresAt: Date.now() + MAIL_CODE_TTL_MS, sentAt: Date.now(), attempts: 0 });
    return { to: user.email, subject: 'verify e-mail', code };
  }

  // Always 204 for an address that needs no code, so answers do not tell which accounts exist.
  resendMailCode(body) {
    const user = this.userByEmail(text(body, 'email', { max: 254 }));
    if (!user || user.emailVerified !== false) return { status: 204, body: null };
    const last = this.mailCodes.get(user.id);
    if (last && Date.now() - last.sentAt < RESEND_GAP_MS) {
      throw new ApiFailure(429, 'RESEND_TOO_SOON', 'wait before asking for another code', { retryAfter: Math.ceil((last.sentAt + RESEND_GAP_MS - Date.now()) / 1000) });
    }
    return { status: 204, body: null, mail: this.newMailCode(user) };
  }

  // The e-mail code: confirms the address and, with a device record, signs in.
  verifyEmail(body) {
    const user = this.userByEmail(text(body, 'email', { max: 254 }));
    const code = text(body, 'code', { max: 16 });
    const entry = user ? this.mailCodes.get(user.id) : undefined;
    if (!user || !entry) throw new ApiFailure(400, 'CODE_INVALID', 'the code is wrong');
    if (entry.expiresAt <= Date.now()) throw new ApiFailure(400, 'CODE_EXPIRED', 'the code has expired');
    if (entry.attempts >= MAIL_CODE_ATTEMPTS) throw new ApiFailure(429, 'ATTEMPTS_EXCEEDED', 'too many wrong codes; ask for a new one');
    const a = Buffer.from(code.padEnd(16, ' '));
    const b = Buffer.from(entry.code.padEnd(16, ' '));
    if (!crypto.timingSafeEqual(a, b)) {
      entry.attempts++;
      throw new ApiFailure(400, 'CODE_INVALID', 'the code is wrong');
    }
    this.mailCodes.delete(user.id);
    user.emailVerified = true;
    this.save();
    return body?.device === undefined ? { verified: true } : { verified: true, ...this.issue(user, deviceOf(body)) };
  }

  refresh(body) {
    const token = text(body, 'refreshToken', { max: 512 });
    const h = tokenHash(token);
    const reused = this.state.sessions.find((s) => s.previousHashes.includes(h));
    if (reused) {
      reused.revoked = 'reuse';
      this.dropAccessOfRevoked();
      this.save();
      throw new ApiFailure(401, 'REFRESH_REUSED', 'this refresh token was used before');
    }
    const session = this.state.sessions.find((s) => s.refreshHash === h);
    if (!session) throw new ApiFailure(401, 'UNAUTHENTICATED', 'unknown refresh token');
    if (session.revoked) {
      const code = session.revoked === 'device' ? 'DEVICE_REVOKED' : 'SESSION_REVOKED';
      throw new ApiFailure(401, code, 'this session was ended');
    }
    const answer = { accessToken: this.newAccess(session), expiresIn: this.config.accessTtl };
    if (this.config.rotateRefresh) {
      const next = randomToken();
      session.previousHashes = [...session.previousHashes, session.refreshHash].slice(-20);
      session.refreshHash = tokenHash(next);
      answer.refreshToken = next;
      this.save();
    }
    return answer;
  }

  logout(body) {
    const token = text(body, 'refreshToken', { max: 512 });
    const session = this.state.sessions.find((s) => s.refreshHash === tokenHash(token));
    if (session && !session.revoked) {
      session.revoked = 'logout';
      this.dropAccessOfRevoked();
      this.save();
    }
  }
}

const ok = (body) => ({ status: 200, body });

function defaultConfig() {
  return { maxDevices: 2, rotateRefresh: true, accessTtl: ACCESS_TTL_S, swapLimit: 3, swapDays: 30 };
}

module.exports = { UiApi, ApiFailure, readStateFile, writeStateFile, STATE_FILE, hashPassword, passwordMatches };
