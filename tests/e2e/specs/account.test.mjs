// The account pages in Chromium on the simulator against the stand-in service: sign-in through
// the device limit and the browser, sign-up with its e-mail code, the forgotten password and
// the account page.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { ARTIFACTS, EMAIL, openBrowser, PASSWORD, seededData, signIn, sim, simCalls, stack, useStack, waitHash } from '../harness.mjs';

const OTHER_DEVICE = { id: 'dev_ffffffffffffffffffffffffff', name: 'Laptop', os: '11', launcher: '0.1.9' };
useStack();
let browser;
const closeBrowser = async () => {
  await browser?.close();
  browser = null;
};

async function api(method, urlPath, { body, token } = {}) {
  const headers = {};
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (token) headers.Authorization = 'Bearer ' + token;
  const res = await stack.svc.request(method, urlPath, { headers, body: body === undefined ? null : JSON.stringify(body) });
  const text = res.body.toString('utf8');
  return { status: res.status, headers: res.headers, json: text ? JSON.parse(text) : null };
}

/** What the stand-in "mailed" last for a path. */
const lastMail = async (urlPath) => (await stack.svc.requests(urlPath)).filter((e) => e.mail).at(-1)?.mail;

/** Nothing secret in the page's local storage or address. */
async function assertNoSecrets(page, secrets) {
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }) + location.href);
  for (const s of secrets) assert.ok(!stored.includes(s), `a secret reached storage or the address: ${s.slice(0, 4)}…`);
}

describe('sign-in', () => {
  test('the device limit: releasing a computer signs in here; an already released one refreshes the list; swaps run out', async (t) => {
    t.after(closeBrowser);
    await stack.svc.control({ op: 'uiConfig', maxDevices: 1, swapLimit: 1 });
    await api('POST', '/api/auth/login', { body: { email: EMAIL, password: PASSWORD, device: OTHER_DEVICE } });
    browser = await openBrowser(stack, { data: seededData() });
    const { page, errors } = browser;
    await page.goto(`${stack.origin}/#/signin?next=%2Fsettings`);
    await signIn(page, EMAIL, PASSWORD);
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Tài khoản chỉ dùng được trên 1 máy tính cùng lúc').waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'signin-device-limit.png') });

    // Someone signs the laptop out meanwhile: choosing it refreshes the list.
    const { json } = await api('POST', '/api/auth/login', { body: { email: EMAIL, password: PASSWORD, device: { ...OTHER_DEVICE, id: 'dev_eeeeeeeeeeeeeeeeeeeeeeeeee', name: 'Office' } } });
    await api('POST', '/api/auth/login/complete', { body: { limitTicket: json.limitTicket, releaseDeviceId: OTHER_DEVICE.id } });
    await dialog.getByRole('button', { name: 'Đăng xuất Laptop' }).click();
    await dialog.getByText('Máy đó đã được đăng xuất. Danh sách đã được cập nhật.').waitFor();
    await dialog.getByRole('button', { name: 'Đăng xuất Office' }).click();
    // The one swap of the period went to the office computer: the swap-limit dialog says when.
    await page.getByRole('dialog').getByText(/Bạn chỉ được đổi máy 1 lần trong 30 ngày\. Bạn có thể đổi máy lại từ ngày \d\d\/\d\d\/\d{4}\./).waitFor();
    await page.getByRole('button', { name: 'Đóng' }).click();

    await stack.svc.control({ op: 'uiConfig', swapLimit: 5 });
    await signIn(page, EMAIL, PASSWORD);
    await page.getByRole('dialog').getByRole('button', { name: 'Đăng xuất Office' }).click();
    await waitHash(page, /^#\/settings$/);
    await page.getByText('Đã đăng xuất máy kia. Bạn đã đăng nhập trên máy này.').waitFor();
    const completions = (await stack.svc.requests('/api/auth/login/complete')).map((e) => e.status);
    assert.deepEqual(completions, [200, 409, 409, 200]);
    assert.deepEqual(errors, []);
  });

  test('through the browser: the site signs in and the "orvane://auth" link completes it; a one-character state change is refused', async (t) => {
    t.after(closeBrowser);
    browser = await openBrowser(stack, { data: seededData() });
    const { page, errors } = browser;
    await page.goto(`${stack.origin}/#/signin?next=%2Finstalled`);
    await page.getByRole('button', { name: 'Đăng nhập bằng trình duyệt' }).click();
    await page.getByText('Đang chờ đăng nhập trên trình duyệt').waitFor();
    const [opened] = await simCalls(page, 'platform_open_external');
    const address = new URL(opened.args.url);
    assert.equal(address.origin + address.pathname, stack.svc.base + '/auth/launcher');
    assert.equal(address.searchParams.get('method'), 'S256');

    // The person signs in on the site; it answers with the launcher's link.
    const form = new URLSearchParams(address.searchParams);
    form.set('email', EMAIL);
    form.set('password', PASSWORD);
    const res = await stack.svc.request('POST', '/auth/launcher', { headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: form.toString() });
    assert.equal(res.status, 302);
    const link = res.headers.location;
    const state = new URL(link.replace('orvane://', 'https://')).searchParams.get('state');
    const flipped = state.slice(0, -1) + (state.endsWith('A') ? 'B' : 'A');
    await sim(page, (url) => window.__orvaneSim.emit('deep-link', { url }), link.replace(`state=${state}`, `state=${flipped}`));
    await page.getByRole('alert').getByText('Liên kết đăng nhập không hợp lệ.').waitFor();
    assert.equal(await page.getByText('Đang chờ đăng nhập trên trình duyệt').isVisible(), true, 'still waiting for the right link');

    await sim(page, (url) => window.__orvaneSim.emit('deep-link', { url }), link);
    await waitHash(page, /^#\/installed$/);
    const exchanges = (await stack.svc.requests('/api/auth/token')).map((e) => [e.status, e.body.code, e.body.code_verifier]);
    assert.deepEqual(exchanges, [[200, '[hidden]', '[hidden]']]);
    await assertNoSecrets(page, [new URL(link.replace('orvane://', 'https://')).searchParams.get('code'), PASSWORD]);

    // The request was used up: the same link again is refused.
    await page.goto(`${stack.origin}/#/signin`);
    await sim(page, (url) => window.__orvaneSim.emit('deep-link', { url }), link);
    await page.getByRole('alert').getByText('Không có yêu cầu đăng nhập nào đang chờ. Vui lòng bắt đầu lại.').waitFor();
    assert.deepEqual(errors, []);
  });
});

describe('sign-up', () => {
  test('a newcomer signs up, types the e-mail code, passes the first run and reaches home; a retry keeps its idempotency key', async (t) => {
    t.after(closeBrowser);
    browser = await openBrowser(stack);
    const { page, errors } = browser;
    await page.goto(`${stack.origin}/#/signup`);
    await page.fill('input[name=fullName]', 'Trần  Bình');
    await page.fill('input[name=email]', 'binh@gmial.com');
    await page.getByRole('button', { name: 'Có phải bạn muốn nhập binh@gmail.com?' }).click();
    assert.equal(await page.inputValue('input[name=email]'), 'binh@gmail.com');
    await page.fill('input[name=phone]', '0912 345 678');
    await page.fill('input[name=password]', 'binh');
    await page.click('button[type=submit]');
    await page.getByText('Mật khẩu cần ít nhất 8 ký tự.').waitFor();
    await page.getByText('Bạn cần đồng ý với Điều khoản sử dụng và Chính sách quyền riêng tư.').waitFor();
    await page.fill('input[name=password]', 'Binh pass 2026');
    await page.check('input[name=terms]');
    await page.check('input[name=privacy]');
    await page.screenshot({ path: path.join(ARTIFACTS, 'signup.png') });

    await stack.svc.fault({ path: '/api/auth/signup', statuses: [503] });
    await page.click('button[type=submit]');
    await page.getByText('Máy chủ đang gặp sự cố. Vui lòng thử lại sau.').waitFor();
    await page.click('button[type=submit]');
    await waitHash(page, /^#\/recover\?step=code$/);
    const signups = await stack.svc.requests('/api/auth/signup');
    assert.deepEqual(signups.map((e) => e.status), [503, 200]);
    assert.equal(signups[0].idempotencyKey, signups[1].idempotencyKey, 'the retry of one action keeps its key');
    assert.deepEqual(signups[1].body.phone, { country: 'VN', e164: '+84912345678' });
    assert.equal(signups[1].body.fullName, 'Trần Bình');

    const { code } = await lastMail('/api/auth/signup');
    await page.getByText('Nhập mã 6 chữ số chúng tôi đã gửi tới binh@gmail.com.').waitFor();
    await page.fill('input[name=code]', code === '000000' ? '111111' : '000000');
    await page.click('button[type=submit]');
    await page.getByRole('alert').getByText('Mã không đúng.').waitFor();
    await page.fill('input[name=code]', code);
    await page.click('button[type=submit]');
    await waitHash(page, /^#\/welcome$/);
    await page.getByRole('button', { name: 'Tiếp tục' }).click();
    await waitHash(page, /^#\/main$/);
    await page.getByTestId('account-entry').getByText('Trần Bình').waitFor();
    await assertNoSecrets(page, [code, 'Binh pass 2026']);

    // A second account with the same e-mail is refused on its field, with a new key.
    await page.goto(`${stack.origin}/#/signup`);
    await page.fill('input[name=fullName]', 'Trần Bình');
    await page.fill('input[name=email]', 'binh@gmail.com');
    await page.fill('input[name=phone]', '+84 912 345 679');
    await page.fill('input[name=password]', 'Binh pass 2026');
    await page.check('input[name=terms]');
    await page.check('input[name=privacy]');
    await page.click('button[type=submit]');
    await page.getByText('Email này đã được dùng cho một tài khoản khác.').waitFor();
    const keys = (await stack.svc.requests('/api/auth/signup')).map((e) => e.idempotencyKey);
    assert.equal(new Set(keys).size, 2);
    assert.deepEqual(errors, []);
  });
});

describe('sign-up through the browser and unverified accounts', () => {
  test('the site\'s sign-up page returns through "orvane://auth" to the sign-up page, which signs the new account in', async (t) => {
    t.after(closeBrowser);
    browser = await openBrowser(stack, { data: seededData() });
    const { page, errors } = browser;
    await page.goto(`${stack.origin}/#/signup`);
    await page.getByRole('button', { name: 'Đăng ký bằng trình duyệt' }).click();
    await page.getByText('Đang chờ đăng nhập trên trình duyệt').waitFor();
    const [opened] = await simCalls(page, 'platform_open_external');
    const address = new URL(opened.args.url);
    assert.equal(address.origin + address.pathname, stack.svc.base + '/signup');
    assert.deepEqual([address.searchParams.get('client'), address.searchParams.get('redirect')], ['launcher', 'orvane://auth']);
    const form = new URLSearchParams(address.searchParams);
    for (const [k, v] of Object.entries({ fullName: 'Chi Lê', email: 'chi@example.test', password: 'Chi pass 2026', terms: 'on' })) form.set(k, v);
    const res = await stack.svc.request('POST', '/signup', { headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: form.toString() });
    assert.equal(res.status, 302);
    // The dispatcher opens the sign-in page; the request belongs to sign-up, which takes it.
    await sim(page, (url) => window.__orvaneSim.emit('deep-link', { url }), res.headers.location);
    await waitHash(page, /^#\/main$/);
    await page.getByTestId('account-entry').getByText('Chi Lê').waitFor();
    assert.deepEqual(errors, []);
  });

  test('an unverified account is told so at sign-in, gets a new code and is signed in by it; a kept "returnTo" is followed only inside the page', async (t) => {
    t.after(closeBrowser);
    const signup = await stack.svc.request('POST', '/api/auth/signup', {
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        fullName: 'Dũng',
        email: 'dung@example.test',
        phone: { country: 'VN', e164: '+84912345670' },
        password: 'Dung pass 2026',
        consents: { terms: true, privacy: true, marketing: false },
        device: OTHER_DEVICE,
      }),
    });
    assert.equal(signup.status, 200);
    await stack.svc.control({ op: 'uiConfig', maxDevices: 5 });
    browser = await openBrowser(stack, { data: seededData() });
    const { page, errors } = browser;
    await page.goto(`${stack.origin}/#/signin`);
    // Within a minute of the first code the service sends no other: the page goes on to the
    // code step, where the first code works; once the minute is over a new one is sent.
    await signIn(page, 'dung@example.test', 'Dung pass 2026');
    await page.getByText('Email chưa được xác minh. Hãy kiểm tra hộp thư của bạn.').waitFor();
    await page.getByRole('button', { name: 'Gửi lại mã xác minh' }).click();
    await waitHash(page, /^#\/recover\?step=code$/);
    await page.getByText('Nhập mã 6 chữ số chúng tôi đã gửi tới dung@example.test.').waitFor();
    await page.getByRole('button', { name: 'Gửi lại mã' }).click();
    await page.getByRole('alert').getByText('Vui lòng đợi một chút trước khi yêu cầu mã mới.').waitFor();
    assert.equal(await page.getByRole('button', { name: /Gửi lại sau \d+ giây/ }).isDisabled(), true);
    const { code } = await lastMail('/api/auth/signup');
    await page.fill('input[name=code]', code);
    await page.click('button[type=submit]');
    await waitHash(page, /^#\/main$/);

    for (const [kept, lands] of [['/settings', /^#\/settings$/], ['//evil.example/x', /^#\/main$/]]) {
      await page.goto(`${stack.origin}/#/signin`);
      await sim(page, (value) => window.__orvaneSim.invoke('platform_storage_set', { key: 'signin.returnTo', value }), kept);
      await signIn(page, 'dung@example.test', 'Dung pass 2026');
      await waitHash(page, lands);
      const stored = await sim(page, () => window.__orvaneSim.data().store);
      assert.equal(stored['signin.returnTo'], undefined, 'the kept target is used once');
    }
    assert.deepEqual(errors, []);
  });
});

describe('recovery', () => {
  test('forgot → the mailed "orvane://reset" link → a new password → sign-in with it', async (t) => {
    t.after(closeBrowser);
    browser = await openBrowser(stack, { data: seededData() });
    const { page, errors } = browser;
    await page.goto(`${stack.origin}/#/signin`);
    await page.fill('input[name=email]', EMAIL);
    await page.getByRole('link', { name: 'Quên mật khẩu?' }).click();
    await waitHash(page, /^#\/recover$/);
    assert.equal(await page.inputValue('input[name=email]'), EMAIL, 'the e-mail comes along in the page state');
    await page.click('button[type=submit]');
    await page.getByText('Hãy kiểm tra hộp thư').waitFor();
    const { link } = await lastMail('/api/auth/password/forgot');
    assert.match(link, /^orvane:\/\/reset\?token=/);

    // A link with a broken token is refused; the mailed one opens the new-password step.
    await sim(page, (url) => window.__orvaneSim.emit('deep-link', { url }), 'orvane://reset?token=nottherighttoken');
    await page.getByRole('alert').getByText('Liên kết không hợp lệ hoặc đã hết hạn. Hãy yêu cầu liên kết mới.').waitFor();
    await sim(page, (url) => window.__orvaneSim.emit('deep-link', { url }), link);
    await page.getByText('Đặt mật khẩu mới').waitFor();
    await page.fill('input[name=newPassword]', PASSWORD);
    await page.click('button[type=submit]');
    await page.getByRole('alert').getByText('Hãy chọn mật khẩu bạn chưa từng dùng.').waitFor();
    await page.fill('input[name=newPassword]', 'New pass 2026');
    await page.click('button[type=submit]');
    await page.getByText('Đã đổi mật khẩu').waitFor();
    await assertNoSecrets(page, [link.split('=')[1], 'New pass 2026']);

    await page.getByRole('link', { name: 'Quay lại đăng nhập' }).click();
    await signIn(page, EMAIL, 'New pass 2026');
    await waitHash(page, /^#\/main$/);
    assert.deepEqual(errors, []);
  });
});

describe('account', () => {
  test('profile and language, e-mail and phone with their codes, a computer signed out, the password, then signing out everywhere', async (t) => {
    t.after(closeBrowser);
    await api('POST', '/api/auth/login', { body: { email: EMAIL, password: PASSWORD, device: OTHER_DEVICE } });
    browser = await openBrowser(stack, { data: seededData() });
    const { page, errors } = browser;
    await page.goto(`${stack.origin}/#/account`);
    await waitHash(page, /^#\/signin\?next=%2Faccount$/);
    await signIn(page, EMAIL, PASSWORD);
    await waitHash(page, /^#\/account$/);
    await page.getByRole('heading', { name: 'Tài khoản', exact: true }).waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'account-vi.png'), fullPage: true });

    const profile = page.getByRole('region', { name: 'Hồ sơ' });
    await profile.locator('input[name=name]').fill('An  Nguyễn');
    await profile.locator('select[name=language]').selectOption('en');
    await profile.getByRole('button', { name: 'Lưu hồ sơ' }).click();
    await page.getByRole('heading', { name: 'Account', exact: true }).waitFor();
    await page.getByTestId('account-entry').getByText('An Nguyễn').waitFor();
    const data = await sim(page, () => window.__orvaneSim.data());
    assert.equal(data.settings['general.language'], 'en');
    assert.equal(JSON.parse(data.store['me.json']).profile.language, 'en');
    await page.screenshot({ path: path.join(ARTIFACTS, 'account-en.png'), fullPage: true });

    const email = page.getByRole('region', { name: 'E-mail' });
    await email.locator('input[name=newEmail]').fill('an.new@example.test');
    await email.getByRole('button', { name: 'Send the code' }).click();
    await email.getByText('A 6-digit code was sent to the new e-mail.').waitFor();
    const emailCode = (await lastMail('/api/me/email/change')).code;
    await email.locator('input[name=code]').fill(emailCode === '000000' ? '111111' : '000000');
    await email.getByRole('button', { name: 'Confirm' }).click();
    await email.getByText('The code is wrong.').waitFor();
    await email.locator('input[name=code]').fill(emailCode);
    await email.getByRole('button', { name: 'Confirm' }).click();
    await email.getByText('E-mail changed.').waitFor();
    await email.getByText('Current e-mail: an.new@example.test').waitFor();

    const phone = page.getByRole('region', { name: 'Phone number' });
    await phone.locator('input[name=phone]').fill('0912 345 678');
    await phone.locator('input[name=phonePassword]').fill('wrong password');
    await phone.getByRole('button', { name: 'Send the code' }).click();
    await phone.getByText('The password is wrong.').waitFor();
    await phone.locator('input[name=phonePassword]').fill(PASSWORD);
    await phone.getByRole('button', { name: 'Send the code' }).click();
    const phoneMail = await lastMail('/api/me/phone/change');
    assert.equal(phoneMail.to, 'an.new@example.test');
    await phone.locator('input[name=code]').fill(phoneMail.code);
    await phone.getByRole('button', { name: 'Confirm' }).click();
    await phone.getByText('Current number: +84912345678').waitFor();

    const devices = page.getByRole('region', { name: 'Signed-in computers' });
    await devices.getByText('this computer').waitFor();
    await devices.getByRole('button', { name: 'Sign out Laptop' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Sign out' }).click();
    await devices.getByText('That computer was signed out.').waitFor();
    await devices.getByText('Laptop').waitFor({ state: 'detached' });

    const password = page.getByRole('region', { name: 'Password' });
    await password.locator('input[name=currentPassword]').fill(PASSWORD);
    await password.locator('input[name=newPassword]').fill('Another pass 7');
    await password.getByRole('button', { name: 'Change the password' }).click();
    await password.getByText('Password changed. Other computers must sign in again.').waitFor();
    await assertNoSecrets(page, [emailCode, phoneMail.code, 'Another pass 7', PASSWORD]);

    await devices.getByRole('button', { name: 'Sign out everywhere' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Sign out everywhere' }).click();
    await waitHash(page, /^#\/signin$/);
    await page.getByText('You have been signed out on every device.').waitFor();
    const refresh = await api('POST', '/api/auth/login', { body: { email: 'an.new@example.test', password: 'Another pass 7', device: OTHER_DEVICE } });
    assert.equal(refresh.status, 200, 'the new e-mail and password sign in');
    assert.deepEqual(errors, []);
  });

  test('an account answer saying this computer was revoked ends the session with the "revoked" banner', async (t) => {
    t.after(closeBrowser);
    browser = await openBrowser(stack, { data: seededData() });
    const { page, errors } = browser;
    await page.goto(`${stack.origin}/#/signin?next=%2Faccount`);
    await signIn(page, EMAIL, PASSWORD);
    await waitHash(page, /^#\/account$/);
    await stack.svc.fault({ path: '/api/me/password', statuses: [401], body: { code: 'DEVICE_REVOKED' } });
    await page.getByRole('region', { name: 'Mật khẩu' }).locator('input[name=currentPassword]').fill(PASSWORD);
    await page.getByRole('region', { name: 'Mật khẩu' }).locator('input[name=newPassword]').fill('Another pass 7');
    await page.getByRole('button', { name: 'Đổi mật khẩu' }).click();
    await waitHash(page, /^#\/signin/);
    await page.getByText('Phiên đăng nhập trên máy này đã bị thu hồi.').waitFor();
    assert.deepEqual(errors, []);
  });
});

describe('languages', () => {
  test('the stored "general.language" applies at start; each account page in each language (screenshots)', async (t) => {
    t.after(closeBrowser);
    const headings = {
      vi: { signin: 'Đăng nhập', signup: 'Tạo tài khoản', recover: 'Quên mật khẩu' },
      en: { signin: 'Sign in', signup: 'Create an account', recover: 'Forgot your password' },
    };
    for (const [lang, pages] of Object.entries(headings)) {
      browser = await openBrowser(stack, { data: seededData({ settings: { 'general.language': lang } }) });
      const { page, errors } = browser;
      for (const [route, heading] of Object.entries(pages)) {
        await page.goto(`${stack.origin}/#/${route}`);
        await page.getByRole('heading', { name: heading, exact: true }).waitFor();
        await page.screenshot({ path: path.join(ARTIFACTS, `${route}-${lang}.png`) });
      }
      assert.deepEqual(errors, []);
      await closeBrowser();
    }
  });
});
