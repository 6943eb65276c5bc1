'use strict';
// What the endpoint tests share: one stand-in per test file, reset before each test to hold one
// user, and a request helper that sends JSON and reads the answer.
const test = require('node:test');
const { startDevservice } = require('./client');

const EMAIL = 'an@example.test';
const PASSWORD = 'correct horse 1';

// Starts the stand-in before the file's tests and stops it after them; `shared.svc` is it.
function useService() {
  const shared = { svc: null };
  test.before(async () => {
    shared.svc = await startDevservice();
  });
  test.after(() => shared.svc.stop());
  test.beforeEach(async () => {
    await shared.svc.reset();
    await shared.svc.control({ op: 'addUser', email: EMAIL, password: PASSWORD, name: 'An' });
  });
  return shared;
}

// One request with an optional JSON body, bearer token and idempotency key. `json` is the parsed
// answer when it is JSON, its text otherwise, and null when it is empty.
async function request(svc, method, urlPath, { body, token, key, headers = {} } = {}) {
  const h = { ...headers };
  if (body !== undefined) h['Content-Type'] = 'application/json';
  if (token) h.Authorization = 'Bearer ' + token;
  if (key) h['Idempotency-Key'] = key;
  const res = await svc.request(method, urlPath, { headers: h, body: body === undefined ? null : JSON.stringify(body) });
  const text = res.body.toString('utf8');
  const isJson = /json/.test(res.headers['content-type'] ?? '');
  return { status: res.status, headers: res.headers, json: !text ? null : isJson ? JSON.parse(text) : text };
}

module.exports = { EMAIL, PASSWORD, request, useService };
