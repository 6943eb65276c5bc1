'use strict';
// The daily pages' endpoints of the stand-in service: the sign-in hand-off to the product's web
// sites (POST /api/auth/handoff) and the account's notification preferences
// (GET and PUT /api/me/notification-prefs), kept on the user in the service's state file.

const crypto = require('node:crypto');

// Where each web target's one-time sign-in address leads; tests may change them (uiConfig
// "handoffBases") to make the service answer with an address the launcher must not follow.
const HANDOFF_BASES = { orvane: 'https://orvane.example', halvix: 'https://halvix.example' };
const PREF_DEFAULTS = { news: true, promo: false, update: true, maintenance: true, credit: true, cloud: true, billing: true, marketingConsent: false };

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function checkBases(value) {
  if (!isObject(value)) throw new Error('handoffBases must be an object of target -> address');
  for (const [k, v] of Object.entries(value)) {
    if (!(k in HANDOFF_BASES)) throw new Error(`handoffBases: unknown target ${JSON.stringify(k)}`);
    if (typeof v !== 'string' || !/^[a-z]+:\/\/\S+$/i.test(v)) throw new Error(`handoffBases.${k} must be an absolute address`);
  }
  return { ...HANDOFF_BASES, ...value };
}

function prefsOf(user) {
  return { ...PREF_DEFAULTS, ...(isObject(user.notificationPrefs) ? user.notificationPrefs : {}) };
}

// Answers the daily endpoints, or null for a request that is not one of them. `api` is the
// UiApi: authorisation, state and saving are its own.
function handleDaily(api, ApiFailure, method, urlPath, headers, body) {
  const route = `${method} ${urlPath}`;
  switch (route) {
    case 'POST /api/auth/handoff': {
      api.authorise(headers);
      const target = body?.target;
      const next = body?.next;
      const bases = api.config.handoffBases ?? HANDOFF_BASES;
      if (typeof target !== 'string' || !(target in bases)) throw new ApiFailure(400, 'BAD_TARGET', `target must be one of ${Object.keys(bases).join(', ')}`);
      if (typeof next !== 'string' || !next.startsWith('/') || next.startsWith('//') || next.length > 2048) {
        throw new ApiFailure(400, 'BAD_REQUEST', 'next must be a path beginning with a single "/"');
      }
      if (typeof body?.deviceId !== 'string' || body.deviceId === '') throw new ApiFailure(400, 'BAD_REQUEST', 'deviceId is missing');
      const ticket = crypto.randomBytes(18).toString('base64url');
      return { status: 200, body: { url: `${bases[target]}/auth/handoff?ticket=${ticket}&next=${encodeURIComponent(next)}`, expiresIn: 60 } };
    }
    case 'GET /api/me/notification-prefs': {
      const { user } = api.authorise(headers);
      return { status: 200, body: prefsOf(user) };
    }
    case 'PUT /api/me/notification-prefs': {
      const { user } = api.authorise(headers);
      if (!isObject(body) || Object.keys(body).length === 0) throw new ApiFailure(400, 'BAD_REQUEST', 'send an object of preference -> true or false');
      for (const [k, v] of Object.entries(body)) {
        if (!(k in PREF_DEFAULTS)) throw new ApiFailure(400, 'BAD_REQUEST', `unknown preference ${JSON.stringify(k)}`);
        if (typeof v !== 'boolean') throw new ApiFailure(400, 'BAD_REQUEST', `${k} must be true or false`);
      }
      user.notificationPrefs = { ...prefsOf(user), ...body };
      api.save();
      return { status: 200, body: prefsOf(user) };
    }
    default:
      return null;
  }
}

module.exports = { handleDaily, checkBases, HANDOFF_BASES, PREF_DEFAULTS };
