'use strict';
// The account's services of the stand-in: usage (cloud and credit), cloud files and trash,
// credit settings and ledger, problem reports with statuses and replies, server notifications
// of every type and channel, and the public announcements. Each signed-in user gets seeded
// demo data on first use; everything lives in memory (a restart or a reset starts afresh).

const crypto = require('node:crypto');

const { suiteOf } = require('./catalog');

const MB = 1024 * 1024;
const GB = 1024 * MB;
const DAY_MS = 86_400_000;

// A report's subject: the launcher, web tools, cloud, credit, other, or an application by its id.
const REPORT_SUBJECT = /^[a-z0-9][a-z0-9._-]{0,63}$/;
const SEVERITIES = new Set(['minor', 'major', 'severe']);
const REPORT_STATUSES = new Set(['new', 'processing', 'needInfo', 'resolved', 'closed']);
const NOTI_TYPES = new Set(['urgent', 'update', 'account', 'news', 'promo', 'maintenance']);
const NOTI_CHANNELS = new Set(['inbox', 'toast', 'dialog', 'banner', 'windows']);
const ATTACH_TYPES = /\.(png|jpe?g|webp|gif|mp4|txt|log|zip)$/i;
const LOG_TEXT_MAX = 5 * MB;
const REPLY_MAX = 2000;
const RESOLVED_REPLY_MS = 14 * DAY_MS;
const LEDGER_KINDS = ['topup', 'plan_grant', 'refund', 'expire', 'adjust'];
const PACKS = [
  { id: 'pack-100', credits: 100, price: 49000 },
  { id: 'pack-500', credits: 500, price: 199000 },
  { id: 'pack-2000', credits: 2000, price: 699000 },
];
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const iso = (ms) => new Date(ms).toISOString();
const newId = (prefix) => prefix + crypto.randomBytes(6).toString('hex');

function seedNotifications(now, suite) {
  const at = (hours) => iso(now - hours * 3_600_000);
  const n = (seq, type, topic, title, body, hours, extra = {}) => ({
    id: `n_${seq}`,
    seq,
    type,
    topic,
    title,
    body,
    createdAt: at(hours),
    expiresAt: null,
    image: null,
    cta: null,
    read: false,
    channels: ['inbox'],
    marketing: false,
    securityFix: false,
    ...extra,
  });
  return [
    n(1, 'news', 'product', 'Chào mừng đến với orvane', 'Khám phá kho ứng dụng và công cụ AI.', 24 * 20, { read: true }),
    n(2, 'account', 'credit', 'Đã cộng 500 credit tháng này', 'Credit của gói tháng đã được cộng vào ví.', 24 * 9, { read: true }),
    n(3, 'update', 'app_update', `${suite.notes.name} 1.1.0 đã có`, 'Bản mới sửa lỗi đồng bộ.', 24 * 5, { channels: ['inbox', 'toast'] }),
    n(4, 'promo', 'sale', 'Giảm 30% gói credit', 'Ưu đãi đến hết tuần.', 24 * 3, { marketing: true }),
    n(5, 'maintenance', 'service', 'Bảo trì định kỳ', 'Dịch vụ tạm ngưng 30 phút lúc 02:00 Chủ nhật.', 30, { expiresAt: iso(now + 5 * DAY_MS) }),
    n(6, 'account', 'cloud', 'Bộ nhớ đám mây sắp đầy', 'Bạn đã dùng hơn 80% dung lượng.', 20, { channels: ['inbox', 'banner'] }),
    n(7, 'account', 'report', 'Báo cáo của bạn cần thêm thông tin', 'Đội hỗ trợ đã hỏi thêm về báo cáo của bạn.', 6, { cta: { label: 'Xem báo cáo', route: '/report' } }),
    n(8, 'news', 'app_launch', `${suite.studio.name} sắp ra mắt`, `Đăng ký để nhận tin khi ${suite.studio.name} có mặt.`, 2, { channels: ['inbox', 'dialog'] }),
  ];
}

// The plan every seeded account has: the profile and the usage snapshot both name it.
const ACCOUNT_PLAN = { name: 'Plus 20 GB' };

function seedAccount(user, now, suite) {
  const files = [];
  const apps = [suite.notes.id, suite.sketch.id, suite.board.id, 'other'];
  for (let i = 0; i < 14; i++) {
    files.push({
      id: `f_${i + 1}`,
      name: ['Kế hoạch quý.docx', 'Sơ đồ nhà.sketch', 'Ảnh chụp màn hình.png', 'Ghi chú họp.md', 'Báo giá.pdf'][i % 5].replace('.', ` ${i + 1}.`),
      size: (i + 1) * 3 * MB + 1234,
      app: apps[i % apps.length],
      modifiedAt: iso(now - i * 7 * 3_600_000),
    });
  }
  const ledger = [];
  let balance = 740;
  for (let i = 0; i < 24; i++) {
    const kind = LEDGER_KINDS[i % LEDGER_KINDS.length];
    const amount = kind === 'expire' ? -40 : kind === 'adjust' ? -5 : kind === 'plan_grant' ? 500 : kind === 'refund' ? 12 : 100;
    ledger.push({ id: `l_${24 - i}`, kind, amount, balanceAfter: balance, createdAt: iso(now - i * 2 * DAY_MS), note: '' });
    balance -= amount;
  }
  const daily = [];
  for (let d = 29; d >= 0; d--) {
    daily.push({ date: iso(now - d * DAY_MS).slice(0, 10), product: (d * 7) % 23, family: (d * 5) % 11 });
  }
  return {
    userId: user.id,
    cloud: {
      usedBytes: 0, // filled from the parts below
      quotaBytes: 20 * GB,
      baseQuotaBytes: 15 * GB,
      extraQuotaBytes: 5 * GB,
      byApp: [
        { app: suite.notes.id, bytes: 4 * GB, items: 812 },
        { app: suite.sketch.id, bytes: 3 * GB + 512 * MB, items: 96 },
        { app: suite.board.id, bytes: 1 * GB, items: 40 },
        { app: suite.studio.id, bytes: 2 * GB, items: 12 },
      ],
      unassignedBytes: 1 * GB + 300 * MB,
      plan: { ...ACCOUNT_PLAN },
    },
    trash: { items: 6, bytes: 700 * MB },
    files,
    credit: {
      balance: 740,
      granted: 500,
      purchased: 240,
      renewsAt: iso(now + 12 * DAY_MS),
      monthlyGrant: 500,
      settings: { lowThreshold: 50, autoTopup: { enabled: false, packId: null } },
      paymentMethod: true,
      daily,
      byTool: [
        { tool: 'img-compress', name: 'Nén ảnh', credits: 84 },
        { tool: 'pdf-merge', name: 'Gộp PDF', credits: 37 },
      ],
    },
    ledger,
    notifications: seedNotifications(now, suite),
    nextSeq: 9,
  };
}

class AccountServices {
  // `suite`: the ids and names of the suite's demo applications (catalog.js `suiteOf`).
  constructor(suite = suiteOf()) {
    this.suite = suite;
    this.reset();
  }

  reset() {
    this.accounts = new Map(); // user id -> account data
    this.reports = []; // every report, newest last
    this.reportKeys = new Map(); // idempotency key -> report
    this.counter = 100_000;
    const now = Date.now();
    this.announcements = [
      { id: 'a_1', seq: 1, type: 'news', topic: 'product', title: 'orvane cho Linux', body: 'Trình khởi chạy nay chạy trên máy tính Linux.', createdAt: iso(now - 3 * DAY_MS), expiresAt: null, channels: ['inbox'], read: false },
      { id: 'a_2', seq: 2, type: 'maintenance', topic: 'service', title: 'Bảo trì định kỳ', body: 'Dịch vụ tạm ngưng 30 phút lúc 02:00 Chủ nhật.', createdAt: iso(now - DAY_MS), expiresAt: iso(now + 5 * DAY_MS), channels: ['inbox'], read: false },
    ];
  }

  account(user) {
    let a = this.accounts.get(user.id);
    if (!a) {
      a = seedAccount(user, Date.now(), this.suite);
      this.accounts.set(user.id, a);
      this.seedReports(user);
    }
    return a;
  }

  seedReports(user) {
    const now = Date.now();
    const seeds = [
      [`${this.suite.notes.name} không đồng bộ khi mất mạng`, this.suite.notes.id, 'resolved', 'Đã sửa trong bản 1.1.0.', 9],
      ['Không mở được bản vẽ lớn', this.suite.sketch.id, 'needInfo', 'Bạn gửi giúp chúng tôi tệp bản vẽ được không?', 4],
      ['Trình khởi chạy chậm khi khởi động', 'launcher', 'processing', null, 1],
    ];
    for (const [title, app, status, reply, days] of seeds) {
      const at = iso(now - days * DAY_MS);
      this.reports.push({
        id: newId('r_'),
        code: `RP-${++this.counter}`,
        userId: user.id,
        clientId: null,
        payload: { app, title, description: title + ' — mô tả chi tiết của người dùng.', severity: 'major' },
        includeLog: false,
        log: null,
        attachments: [],
        status,
        replies: reply ? [{ from: 'support', text: reply, createdAt: at }] : [],
        createdAt: at,
        updatedAt: at,
        idempotencyKey: null,
      });
    }
  }

  // ---- controls for tests ----------------------------------------------------------------

  // { op: "pushNotification", email, notification: { type, title, ... } } -> the new item.
  pushNotification(user, spec) {
    const a = this.account(user);
    const given = isObject(spec) ? spec : {};
    if (!NOTI_TYPES.has(given.type)) throw new Error(`notification.type must be one of ${[...NOTI_TYPES].join(', ')}`);
    if (typeof given.title !== 'string' || given.title === '') throw new Error('notification.title must be a non-empty text');
    const channels = given.channels ?? ['inbox'];
    if (!Array.isArray(channels) || channels.some((c) => !NOTI_CHANNELS.has(c))) throw new Error(`notification.channels must name only ${[...NOTI_CHANNELS].join(', ')}`);
    const seq = a.nextSeq++;
    const item = {
      id: `n_${seq}`,
      seq,
      type: given.type,
      topic: typeof given.topic === 'string' ? given.topic : 'general',
      title: given.title,
      body: typeof given.body === 'string' ? given.body : '',
      createdAt: typeof given.createdAt === 'string' ? given.createdAt : iso(Date.now()),
      expiresAt: typeof given.expiresAt === 'string' ? given.expiresAt : null,
      image: typeof given.image === 'string' ? given.image : null,
      cta: isObject(given.cta) ? given.cta : null,
      read: given.read === true,
      channels,
      marketing: given.marketing === true,
      securityFix: given.securityFix === true,
    };
    a.notifications.push(item);
    return item;
  }

  // { op: "usage", email, cloud: {...}, credit: {...}, paymentMethod } -> the new snapshot.
  setUsage(user, spec) {
    const a = this.account(user);
    if (isObject(spec.cloud)) {
      for (const k of ['quotaBytes', 'unassignedBytes']) if (Number.isFinite(spec.cloud[k])) a.cloud[k] = spec.cloud[k];
      if (Array.isArray(spec.cloud.byApp)) a.cloud.byApp = spec.cloud.byApp;
    }
    if (isObject(spec.credit) && Number.isFinite(spec.credit.balance)) a.credit.balance = spec.credit.balance;
    if (typeof spec.paymentMethod === 'boolean') a.credit.paymentMethod = spec.paymentMethod;
    return this.usage(a);
  }

  // { op: "reportStatus", code, status, reply? } -> the report.
  setReportStatus(spec) {
    const r = this.reports.find((x) => x.code === spec.code);
    if (!r) throw new Error(`no report ${JSON.stringify(spec.code)}`);
    if (!REPORT_STATUSES.has(spec.status)) throw new Error(`status must be one of ${[...REPORT_STATUSES].join(', ')}`);
    r.status = spec.status;
    r.updatedAt = iso(Date.now());
    if (typeof spec.reply === 'string') r.replies.push({ from: 'support', text: spec.reply, createdAt: r.updatedAt });
    return this.reportView(r, true);
  }

  // Every report as received (for tests): the payload, the log and the attachments' records.
  allReports() {
    return this.reports.map((r) => ({ ...this.reportView(r, true), userId: r.userId, clientId: r.clientId, payload: r.payload, includeLog: r.includeLog, log: r.log, attachments: r.attachments, idempotencyKey: r.idempotencyKey }));
  }

  // ---- requests --------------------------------------------------------------------------

  usage(a) {
    const assigned = a.cloud.byApp.reduce((sum, x) => sum + x.bytes, 0);
    const { unassignedBytes, ...cloud } = a.cloud;
    const c = a.credit;
    return {
      cloud: { ...cloud, usedBytes: assigned + unassignedBytes + a.trash.bytes },
      credit: {
        wallet: { balance: c.balance, plan: { granted: c.granted, renewsAt: c.renewsAt }, purchased: c.purchased },
        monthlyGrant: c.monthlyGrant,
        settings: c.settings,
        daily: c.daily,
        byTool: c.byTool,
        packs: PACKS,
      },
      fetchedAt: iso(Date.now()),
    };
  }

  reportView(r, full = false) {
    const view = { id: r.id, code: r.code, title: r.payload.title, app: r.payload.app, severity: r.payload.severity, status: r.status, createdAt: r.createdAt, updatedAt: r.updatedAt, replyCount: r.replies.length };
    if (full) {
      view.description = r.payload.description;
      view.replies = r.replies;
    }
    return view;
  }

  // Answers { status, body } for the paths of this module, or null for others. `ctx.user()`
  // gives the signed-in user or throws the 401; `ctx.maybeUser()` gives the user or null;
  // `ctx.fail(status, code, message, extra)` builds the error to throw.
  handle(method, urlPath, params, headers, body, ctx) {
    const route = `${method} ${urlPath}`;
    let m;
    switch (route) {
      case 'GET /api/me/usage':
        return ok(this.usage(this.account(ctx.user())));
      case 'GET /api/me/cloud/files': {
        const a = this.account(ctx.user());
        const limit = clampInt(params.get('limit'), 1, 100, 10);
        const files = [...a.files].sort((x, y) => y.modifiedAt.localeCompare(x.modifiedAt)).slice(0, limit);
        return ok({ files, trash: a.trash });
      }
      case 'POST /api/me/cloud/trash/empty': {
        const a = this.account(ctx.user());
        const freed = a.trash.bytes;
        a.trash = { items: 0, bytes: 0 };
        return ok({ freedBytes: freed });
      }
      case 'GET /api/me/credit/ledger':
        return ok(this.ledger(this.account(ctx.user()), params, ctx));
      case 'PATCH /api/me/credit/settings':
        return ok(this.creditSettings(this.account(ctx.user()), body, ctx));
      case 'GET /api/me/notifications': {
        const a = this.account(ctx.user());
        return ok({ items: [...a.notifications].sort((x, y) => y.seq - x.seq) });
      }
      case 'POST /api/me/notifications/read':
        return ok(this.markRead(this.account(ctx.user()), body, ctx));
      case 'GET /api/announcements/public':
        return ok({ items: this.announcements });
      case 'POST /api/reports':
        return this.submitReport(ctx.maybeUser(), headers['idempotency-key'], body, ctx);
      case 'GET /api/me/reports': {
        const user = ctx.user();
        this.account(user);
        const mine = this.reports.filter((r) => r.userId === user.id).reverse();
        const limit = clampInt(params.get('limit'), 1, 50, 20);
        const start = clampInt(params.get('cursor'), 0, mine.length, 0);
        const items = mine.slice(start, start + limit).map((r) => this.reportView(r));
        return ok({ items, nextCursor: start + limit < mine.length ? String(start + limit) : null });
      }
      default:
        break;
    }
    if ((m = /^GET \/api\/me\/cloud\/files\/([^/]+)\/download$/.exec(route))) {
      const a = this.account(ctx.user());
      const file = a.files.find((f) => f.id === m[1]);
      if (!file) throw ctx.fail(404, 'NOT_FOUND', `no file ${m[1]}`);
      return ok({ url: `https://files.orvane.example/d/${encodeURIComponent(file.id)}/${encodeURIComponent(file.name)}`, expiresIn: 300 });
    }
    if ((m = /^GET \/api\/me\/reports\/([^/]+)$/.exec(route))) {
      const r = this.ownReport(ctx.user(), m[1], ctx);
      return ok(this.reportView(r, true));
    }
    if ((m = /^POST \/api\/me\/reports\/([^/]+)\/replies$/.exec(route))) {
      const r = this.ownReport(ctx.user(), m[1], ctx);
      const text = typeof body?.text === 'string' ? body.text.trim() : '';
      if (text === '' || text.length > REPLY_MAX) throw ctx.fail(400, 'BAD_REQUEST', `text must be 1 to ${REPLY_MAX} characters`);
      const open = r.status === 'needInfo' || (r.status === 'resolved' && Date.now() - Date.parse(r.updatedAt) <= RESOLVED_REPLY_MS);
      if (!open) throw ctx.fail(409, 'REPLY_CLOSED', 'this report takes no more replies');
      r.replies.push({ from: 'user', text, createdAt: iso(Date.now()) });
      if (r.status === 'needInfo') r.status = 'processing';
      r.updatedAt = iso(Date.now());
      return ok(this.reportView(r, true));
    }
    if ((m = /^GET \/api\/reports\/([^/]+)\/status$/.exec(route))) {
      const r = this.reports.find((x) => x.code === m[1]);
      if (!r || r.clientId === null || r.clientId !== params.get('clientId')) throw ctx.fail(404, 'NOT_FOUND', `no report ${m[1]} for this client`);
      return ok({ code: r.code, status: r.status, updatedAt: r.updatedAt });
    }
    if ((m = /^POST \/api\/reports\/([^/]+)\/claim$/.exec(route))) {
      const user = ctx.user();
      const r = this.reports.find((x) => x.code === m[1]);
      if (!r || r.clientId === null || r.clientId !== body?.clientId) throw ctx.fail(404, 'NOT_FOUND', `no report ${m[1]} for this client`);
      if (r.userId !== null && r.userId !== user.id) throw ctx.fail(409, 'CLAIMED', 'this report belongs to another account');
      r.userId = user.id;
      return ok(this.reportView(r));
    }
    return null;
  }

  ownReport(user, idOrCode, ctx) {
    const r = this.reports.find((x) => (x.id === idOrCode || x.code === idOrCode) && x.userId === user.id);
    if (!r) throw ctx.fail(404, 'NOT_FOUND', `no report ${idOrCode}`);
    return r;
  }

  ledger(a, params, ctx) {
    const limit = clampInt(params.get('limit'), 1, 50, 10);
    const cursor = params.get('cursor');
    let start = 0;
    if (cursor !== null) {
      start = a.ledger.findIndex((x) => x.id === cursor) + 1;
      if (start === 0) throw ctx.fail(400, 'BAD_CURSOR', 'unknown cursor');
    }
    const items = a.ledger.slice(start, start + limit);
    const more = start + limit < a.ledger.length;
    return { items, nextCursor: more ? items[items.length - 1].id : null };
  }

  creditSettings(a, body, ctx) {
    if (!isObject(body)) throw ctx.fail(400, 'BAD_REQUEST', 'the body must be an object');
    const s = a.credit.settings;
    if (body.lowThreshold !== undefined) {
      if (!Number.isInteger(body.lowThreshold) || body.lowThreshold < 1 || body.lowThreshold > 100_000) {
        throw ctx.fail(400, 'BAD_REQUEST', 'lowThreshold must be a whole number from 1 to 100000');
      }
    }
    if (body.autoTopup !== undefined) {
      const t = body.autoTopup;
      if (!isObject(t) || typeof t.enabled !== 'boolean') throw ctx.fail(400, 'BAD_REQUEST', 'autoTopup must be { enabled, packId }');
      if (t.enabled && !PACKS.some((p) => p.id === t.packId)) throw ctx.fail(400, 'BAD_REQUEST', `packId must be one of ${PACKS.map((p) => p.id).join(', ')}`);
      if (t.enabled && !a.credit.paymentMethod) throw ctx.fail(402, 'PAYMENT_METHOD_REQUIRED', 'add a payment method first');
    }
    if (body.lowThreshold !== undefined) s.lowThreshold = body.lowThreshold;
    if (body.autoTopup !== undefined) s.autoTopup = { enabled: body.autoTopup.enabled, packId: body.autoTopup.enabled ? body.autoTopup.packId : (body.autoTopup.packId ?? null) };
    return s;
  }

  markRead(a, body, ctx) {
    if (!isObject(body)) throw ctx.fail(400, 'BAD_REQUEST', 'the body must be an object');
    let changed = 0;
    if (body.all === true) {
      if (!Number.isInteger(body.upToSeq)) throw ctx.fail(400, 'BAD_REQUEST', 'upToSeq must be a whole number');
      for (const n of a.notifications) {
        if (!n.read && n.type !== 'urgent' && n.seq <= body.upToSeq) {
          n.read = true;
          changed++;
        }
      }
    } else {
      const ids = body.ids;
      if (!Array.isArray(ids) || ids.length === 0 || ids.some((x) => typeof x !== 'string')) throw ctx.fail(400, 'BAD_REQUEST', 'ids must be a list of texts');
      const read = body.read !== false;
      for (const n of a.notifications) {
        if (ids.includes(n.id) && n.read !== read) {
          n.read = read;
          changed++;
        }
      }
    }
    return { updated: changed };
  }

  // A report: checked like the page checks it; the same idempotency key answers 409 with the
  // report it made, so a retried send is recognised.
  submitReport(user, key, body, ctx) {
    if (typeof key !== 'string' || key === '' || key.length > 128) throw ctx.fail(400, 'E-REPORT-030', 'an Idempotency-Key header is required');
    const seen = this.reportKeys.get(key);
    if (seen) throw ctx.fail(409, 'DUPLICATE_REPORT', 'this report was received already', { report: { id: seen.id, code: seen.code } });
    const p = body?.payload;
    if (!isObject(p)) throw ctx.fail(400, 'E-REPORT-030', 'payload must be an object');
    const title = typeof p.title === 'string' ? p.title.trim() : '';
    const description = typeof p.description === 'string' ? p.description.trim() : '';
    if (title.length < 1 || title.length > 120) throw ctx.fail(422, 'E-REPORT-001', 'title must be 1 to 120 characters');
    if (description.length < 10 || description.length > 4000) throw ctx.fail(422, 'E-REPORT-001', 'description must be 10 to 4000 characters');
    if (typeof p.app !== 'string' || !REPORT_SUBJECT.test(p.app)) throw ctx.fail(422, 'E-REPORT-001', 'app must be launcher, web-tools, cloud, credit, other or an application id');
    if (!SEVERITIES.has(p.severity)) throw ctx.fail(422, 'E-REPORT-001', 'severity must be minor, major or severe');
    let clientId = null;
    if (user !== null) this.account(user);
    if (user === null) {
      if (p.anonymous !== true || typeof p.clientId !== 'string' || !UUID.test(p.clientId)) {
        throw ctx.fail(401, 'UNAUTHENTICATED', 'an anonymous report needs anonymous: true and a clientId');
      }
      clientId = p.clientId.toLowerCase();
    }
    const attachments = body.attachments ?? [];
    if (!Array.isArray(attachments) || attachments.length > 5) throw ctx.fail(422, 'E-REPORT-022', 'at most 5 attachments');
    let total = 0;
    for (const f of attachments) {
      if (!isObject(f) || typeof f.name !== 'string' || !ATTACH_TYPES.test(f.name)) throw ctx.fail(422, 'E-REPORT-020', 'an attachment has a type that is not accepted');
      if (!Number.isInteger(f.size) || f.size < 0 || f.size > 10 * MB) throw ctx.fail(413, 'E-REPORT-021', 'an attachment is larger than 10 MiB');
      total += f.size;
    }
    if (total > 25 * MB) throw ctx.fail(413, 'E-REPORT-022', 'the attachments are larger than 25 MiB together');
    let log = null;
    if (body.includeLog === true && body.log !== undefined && body.log !== null) {
      if (!isObject(body.log)) throw ctx.fail(400, 'E-REPORT-030', 'log must be an object');
      if (typeof body.log.text === 'string' && Buffer.byteLength(body.log.text) > LOG_TEXT_MAX) throw ctx.fail(413, 'E-REPORT-021', 'the log is larger than 5 MiB');
      log = body.log;
    }
    const now = iso(Date.now());
    const report = {
      id: newId('r_'),
      code: `RP-${++this.counter}`,
      userId: user ? user.id : null,
      clientId,
      payload: { ...p, title, description },
      includeLog: body.includeLog === true,
      log,
      attachments,
      status: 'new',
      replies: [],
      createdAt: now,
      updatedAt: now,
      idempotencyKey: key,
    };
    this.reports.push(report);
    this.reportKeys.set(key, report);
    return ok({ id: report.id, code: report.code, status: report.status, createdAt: report.createdAt });
  }
}

function clampInt(text, min, max, fallback) {
  if (text === null || !/^\d+$/.test(text)) return fallback;
  return Math.min(max, Math.max(min, Number(text)));
}

const ok = (body) => ({ status: 200, body });

module.exports = { AccountServices, PACKS, ACCOUNT_PLAN };
