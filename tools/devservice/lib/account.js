'use strict';
// The account endpoints of the stand-in beyond sign-in: the forgotten password and its reset
// link, changes of e-mail, phone and password with their codes, signing out everywhere, and the
// product site's browser sign-in page ("/auth/launcher"), which signs a person in and sends the
// browser on to the launcher's "orvane://auth" link. What a real service would e-mail (codes,
// reset links) goes into the answer's `mail`, which the request log shows. The site's sign-up
// page ("/signup") makes an account the same way and returns through the same link.

const crypto = require('node:crypto');
const { ApiFailure, hashPassword, passwordMatches } = require('./api');

const RESET_TTL_MS = 30 * 60_000;
const CHANGE_TTL_MS = 10 * 60_000;
const CODE_ATTEMPTS = 5;
const RESEND_GAP_MS = 60_000;
const FORGOT_GAP_MS = 60_000;
const EMAIL = /^[^\s@]+@[^\s@.]+(\.[^\s@.]+)+$/;

const tokenHash = (token) => crypto.createHash('sha256').update(token, 'utf8').digest('hex');
const sixDigits = () => String(crypto.randomInt(0, 1_000_000)).padStart(6, '0');

function text(body, key, max = 1024) {
  const v = body?.[key];
  if (typeof v !== 'string' || v === '' || v.length > max) throw new ApiFailure(400, 'BAD_REQUEST', `${key} must be text of 1 to ${max} characters`);
  return v;
}

function sameCode(given, expected) {
  const a = Buffer.from(String(given).padEnd(16, ' ').slice(0, 16));
  const b = Buffer.from(expected.padEnd(16, ' '));
  return crypto.timingSafeEqual(a, b);
}

// The stand-in's password rule: 8 to 128 characters with a letter and a digit, not the e-mail's
// name part.
function weakPassword(password, email) {
  return password.length < 8 || password.length > 128 || !/\p{L}/u.test(password) || !/\d/.test(password) || password.toLowerCase() === String(email).split('@')[0];
}

const escapeHtml = (s) => String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

class AccountApi {
  constructor(ui) {
    this.ui = ui;
    this.clear();
  }

  clear() {
    this.resets = new Map(); // reset-token hash -> { userId, expiresAt }
    this.forgotAt = new Map(); // e-mail -> time of the last reset mail
    this.changes = new Map(); // user id -> { kind, value, code, expiresAt, sentAt, attempts }
  }

  // Answers { status, body, mail? } for the paths of this module, or null for others.
  handle(method, urlPath, params, headers, body) {
    switch (`${method} ${urlPath}`) {
      case 'POST /api/auth/password/forgot':
        return this.forgot(body);
      case 'GET /api/auth/password/reset/check':
        return ok(this.checkReset(params.get('token')));
      case 'POST /api/auth/password/reset':
        return this.resetPassword(body);
      case 'POST /api/me/email/change':
        return this.startChange(this.ui.authorise(headers).user, 'email', body);
      case 'POST /api/me/email/verify/resend':
        return this.resendChange(this.ui.authorise(headers).user);
      case 'POST /api/me/email/confirm':
        return ok(this.confirmChange(this.ui.authorise(headers).user, 'email', body));
      case 'POST /api/me/phone/change':
        return this.startChange(this.ui.authorise(headers).user, 'phone', body);
      case 'POST /api/me/phone/confirm':
        return ok(this.confirmChange(this.ui.authorise(headers).user, 'phone', body));
      case 'POST /api/me/password':
        return this.changePassword(this.ui.authorise(headers), body);
      case 'POST /api/me/signout-all':
        return this.signOutAll(this.ui.authorise(headers).user);
      default:
        return null;
    }
  }

  // Always 204, whether the account exists or not; a second request for the same address within
  // a minute is refused so a mailbox cannot be flooded.
  forgot(body) {
    const email = text(body, 'email', 254).trim().toLowerCase();
    const last = this.forgotAt.get(email);
    if (last !== undefined && Date.now() - last < FORGOT_GAP_MS) {
      throw new ApiFailure(429, 'RATE_LIMITED', 'wait before asking for another link', { retryAfter: Math.ceil((last + FORGOT_GAP_MS - Date.now()) / 1000) });
    }
    this.forgotAt.set(email, Date.now());
    const user = this.ui.userByEmail(email);
    if (!user) return { status: 204, body: null };
    const token = crypto.randomBytes(24).toString('base64url');
    this.resets.set(tokenHash(token), { userId: user.id, expiresAt: Date.now() + RESET_TTL_MS });
    return { status: 204, body: null, mail: { to: user.email, subject: 'reset password', link: `orvane://reset?token=${token}` } };
  }

  resetEntry(token) {
    if (typeof token !== 'string' || token === '' || token.length > 256) throw new ApiFailure(400, 'LINK_INVALID', 'this link is not valid');
    const entry = this.resets.get(tokenHash(token));
    if (!entry) throw new ApiFailure(400, 'LINK_INVALID', 'this link is not valid');
    if (entry.expiresAt <= Date.now()) {
      this.resets.delete(tokenHash(token));
      throw new ApiFailure(400, 'LINK_INVALID', 'this link has expired');
    }
    const user = this.ui.state.users.find((u) => u.id === entry.userId);
    if (!user) throw new ApiFailure(400, 'LINK_INVALID', 'this link is not valid');
    return user;
  }

  checkReset(token) {
    const user = this.resetEntry(token);
    return { valid: true, email: user.email };
  }

  // A new password through the link: it ends every session of the account.
  resetPassword(body) {
    const token = text(body, 'token', 256);
    const password = text(body, 'newPassword', 128);
    const user = this.resetEntry(token);
    if (weakPassword(password, user.email)) throw new ApiFailure(400, 'PASSWORD_WEAK', 'choose a stronger password');
    if (passwordMatches(password, user.passwordHash)) throw new ApiFailure(400, 'PASSWORD_REUSED', 'choose a password you have not used');
    user.passwordHash = hashPassword(password);
    this.resets.delete(tokenHash(token));
    for (const s of this.ui.state.sessions) if (s.userId === user.id && !s.revoked) s.revoked = 'session';
    this.ui.dropAccessOfRevoked();
    this.ui.save();
    return { status: 204, body: null };
  }

  // E-mail change: a code to the new address. Phone change: the current password, then a code
  // to the account's e-mail.
  startChange(user, kind, body) {
    let value;
    if (kind === 'email') {
      value = text(body, 'newEmail', 254).trim().toLowerCase();
      if (!EMAIL.test(value)) throw new ApiFailure(400, 'EMAIL_INVALID', 'newEmail is not an e-mail address', { field: 'email' });
      if (this.ui.userByEmail(value)) throw new ApiFailure(409, 'EMAIL_TAKEN', 'an account with this e-mail exists', { field: 'email' });
    } else {
      const country = text(body, 'countryCode', 2).toUpperCase();
      const number = text(body, 'number', 32);
      const password = text(body, 'password', 128);
      if (!passwordMatches(password, user.passwordHash)) throw new ApiFailure(403, 'BAD_CREDENTIALS', 'the password is wrong', { field: 'password' });
      if (!/^[A-Z]{2}$/.test(country) || !/^\+[1-9]\d{7,14}$/.test(number)) throw new ApiFailure(400, 'PHONE_INVALID', 'the phone number is not E.164', { field: 'phone' });
      value = { country, e164: number };
    }
    const code = sixDigits();
    this.changes.set(user.id, { kind, value, code, expiresAt: Date.now() + CHANGE_TTL_MS, sentAt: Date.now(), attempts: 0 });
    const to = kind === 'email' ? value : user.email;
    return { status: 200, body: { sent: true, expiresIn: CHANGE_TTL_MS / 1000 }, mail: { to, subject: `confirm ${kind} change`, code } };
  }

  resendChange(user) {
    const entry = this.changes.get(user.id);
    if (!entry || entry.kind !== 'email') throw new ApiFailure(400, 'CODE_INVALID', 'no change is waiting for a code');
    if (Date.now() - entry.sentAt < RESEND_GAP_MS) {
      throw new ApiFailure(429, 'RESEND_TOO_SOON', 'wait before asking for another code', { retryAfter: Math.ceil((entry.sentAt + RESEND_GAP_MS - Date.now()) / 1000) });
    }
    Object.assign(entry, { code: sixDigits(), sentAt: Date.now(), expiresAt: Date.now() + CHANGE_TTL_MS, attempts: 0 });
    return { status: 200, body: { sent: true, expiresIn: CHANGE_TTL_MS / 1000 }, mail: { to: entry.value, subject: 'confirm email change', code: entry.code } };
  }

  confirmChange(user, kind, body) {
    const code = text(body, 'code', 16);
    const entry = this.changes.get(user.id);
    if (!entry || entry.kind !== kind) throw new ApiFailure(400, 'CODE_INVALID', 'the code is wrong');
    if (entry.expiresAt <= Date.now()) throw new ApiFailure(400, 'CODE_EXPIRED', 'the code has expired');
    if (entry.attempts >= CODE_ATTEMPTS) throw new ApiFailure(429, 'ATTEMPTS_EXCEEDED', 'too many wrong codes; start again');
    if (!sameCode(code, entry.code)) {
      entry.attempts++;
      throw new ApiFailure(400, 'CODE_INVALID', 'the code is wrong');
    }
    this.changes.delete(user.id);
    if (kind === 'email') {
      if (this.ui.userByEmail(entry.value)) throw new ApiFailure(409, 'EMAIL_TAKEN', 'an account with this e-mail exists', { field: 'email' });
      user.email = entry.value;
    } else {
      user.phone = entry.value;
    }
    this.ui.save();
    return this.ui.profile(user);
  }

  // Other computers must sign in again; the one that asked keeps its session.
  changePassword({ user, session }, body) {
    const current = text(body, 'current', 128);
    const next = text(body, 'new', 128);
    if (!passwordMatches(current, user.passwordHash)) throw new ApiFailure(403, 'BAD_CREDENTIALS', 'the current password is wrong', { field: 'current' });
    if (weakPassword(next, user.email)) throw new ApiFailure(400, 'PASSWORD_WEAK', 'choose a stronger password', { field: 'new' });
    if (next === current) throw new ApiFailure(400, 'PASSWORD_REUSED', 'choose a password you have not used', { field: 'new' });
    user.passwordHash = hashPassword(next);
    const keep = typeof body?.deviceId === 'string' && body.deviceId !== '' ? body.deviceId : session.deviceId;
    for (const s of this.ui.state.sessions) if (s.userId === user.id && !s.revoked && s.deviceId !== keep) s.revoked = 'session';
    this.ui.dropAccessOfRevoked();
    this.ui.save();
    return { status: 204, body: null };
  }

  signOutAll(user) {
    for (const s of this.ui.state.sessions) if (s.userId === user.id && !s.revoked) s.revoked = 'session';
    this.ui.dropAccessOfRevoked();
    this.ui.save();
    return { status: 204, body: null };
  }

  // ---- the product site's browser sign-in and sign-up pages --------------------------------

  // GET shows the form; POST (form fields) signs in, or makes a new account, and answers 302 to
  // "orvane://auth" with a one-time code bound to the page's S256 challenge. `kind` is "signin"
  // ("/auth/launcher") or "signup" ("/signup"). Answers { status, headers, html }.
  sitePage(kind, method, params) {
    const q = Object.fromEntries(FIELDS[kind].map((k) => [k, params.get(k) ?? '']));
    const valid =
      q.method === 'S256' &&
      /^[A-Za-z0-9_-]{16,128}$/.test(q.state) &&
      /^[A-Za-z0-9_-]{43}$/.test(q.challenge) &&
      (kind === 'signin' || (q.client === 'launcher' && q.redirect === 'orvane://auth'));
    if (!valid) return page(400, '<p>This link is not valid. Start again from the launcher.</p>');
    if (method === 'GET') return page(200, form(kind, q, ''));
    if (method !== 'POST') return page(405, '<p>Use the form.</p>');
    const email = (params.get('email') ?? '').trim().toLowerCase();
    const password = params.get('password') ?? '';
    let user;
    if (kind === 'signin') {
      user = this.ui.userByEmail(email);
      if (!user || !passwordMatches(password, user.passwordHash)) return page(401, form(kind, q, 'Wrong e-mail or password.'));
      if (user.emailVerified === false) return page(403, form(kind, q, 'Confirm your e-mail address first.'));
    } else {
      const fullName = (params.get('fullName') ?? '').replace(/\s+/g, ' ').trim();
      if ([...fullName].length < 2 || [...fullName].length > 80 || /[\u0000-\u001f<>]/.test(fullName)) return page(400, form(kind, q, 'Enter a name of 2 to 80 characters.'));
      if (!EMAIL.test(email)) return page(400, form(kind, q, 'Enter an e-mail address.'));
      if (weakPassword(password, email)) return page(400, form(kind, q, 'Choose a stronger password.'));
      if (params.get('terms') !== 'on') return page(400, form(kind, q, 'Accept the terms and the privacy policy.'));
      if (this.ui.userByEmail(email)) return page(409, form(kind, q, 'An account with this e-mail exists; sign in instead.'));
      // The site confirms the address itself before this step; the stand-in takes it as confirmed.
      this.ui.addUser({ email, password, name: fullName });
      user = this.ui.userByEmail(email);
    }
    const { code } = this.ui.authCode({ email: user.email, codeChallenge: q.challenge });
    const link = `orvane://auth?code=${encodeURIComponent(code)}&state=${encodeURIComponent(q.state)}`;
    return { ...page(302, `<p>Done. <a href="${escapeHtml(link)}">Return to the launcher</a>.</p>`), headers: { Location: link } };
  }
}

const FIELDS = {
  signin: ['state', 'challenge', 'method', 'device', 'v'],
  signup: ['client', 'state', 'challenge', 'method', 'redirect'],
};

function form(kind, q, error) {
  const hidden = FIELDS[kind].map((k) => `<input type="hidden" name="${k}" value="${escapeHtml(q[k])}">`).join('');
  const fields =
    kind === 'signin'
      ? '<label>E-mail <input name="email" type="email" autocomplete="username"></label>\n<label>Password <input name="password" type="password" autocomplete="current-password"></label>'
      : '<label>Full name <input name="fullName" autocomplete="name"></label>\n<label>E-mail <input name="email" type="email" autocomplete="email"></label>\n' +
        '<label>Password <input name="password" type="password" autocomplete="new-password"></label>\n<label><input name="terms" type="checkbox"> I accept the terms and the privacy policy</label>';
  const title = kind === 'signin' ? 'Sign in to the launcher' : 'Create an account';
  const device = kind === 'signin' && q.device ? `<p>Computer: ${escapeHtml(q.device)}</p>` : '';
  return `<h1>${title}</h1>${device}${error ? `<p role="alert">${escapeHtml(error)}</p>` : ''}
<form method="post" action="${kind === 'signin' ? '/auth/launcher' : '/signup'}">${hidden}
${fields}
<button type="submit">${title}</button></form>`;
}

function page(status, body) {
  return { status, headers: {}, html: `<!doctype html><html><head><meta charset="utf-8"><title>Sign in</title></head><body>${body}</body></html>\n` };
}

const ok = (body) => ({ status: 200, body });

module.exports = { AccountApi };
