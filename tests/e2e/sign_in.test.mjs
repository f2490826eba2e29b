// Signing in with an SMS code and with a password, the account in the title bar, and signing out.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { LEGACY_PHONE, NATIVE_PHONE, PASSWORD, SMS_CODE, eventually, screenshot, startStack } from './harness.mjs';

test('sign in with an SMS code, see the account and sign out', { timeout: 60000 }, async (t) => {
  const stack = await startStack(t);
  // quota ÷ quotaPerUnit × exchangeRate = 1234.5
  await stack.control('POST', 'users', { phone: NATIVE_PHONE, name: '林晓', quota: 617250000, quotaPerUnit: 500000, exchangeRate: 1 });
  const page = await stack.openPage();

  await page.getByRole('heading', { name: '登录沃岚' }).waitFor();
  await page.getByRole('heading', { name: '连接你的 AI 工具' }).waitFor();
  await page.getByText('登录后，自动为你连接工具').waitFor();
  await screenshot(page, '01-sign-in');

  const phone = page.getByLabel('手机号');
  const codeButton = page.getByRole('button', { name: '获取验证码' });
  await phone.fill('238 0000 0002');
  assert.equal(await phone.inputValue(), '23800000002');
  assert.ok(await codeButton.isDisabled(), 'a number beginning with 2 is not a mobile number');

  // Dashes typed between the digit groups are dropped.
  await phone.fill('138-0000-0002');
  assert.equal(await phone.inputValue(), NATIVE_PHONE);
  await codeButton.click();
  const countdown = page.getByRole('button', { name: /^\d+ 秒后重发$/ });
  await countdown.waitFor();
  assert.ok(await countdown.isDisabled());
  const seconds = Number((await countdown.textContent()).match(/\d+/)[0]);
  assert.ok(seconds >= 55 && seconds <= 60, `countdown starts near 60, shows ${seconds}`);
  await page.getByText('验证码已发送，请查看手机短信。').waitFor();
  const sent = (await stack.control('GET', 'requests')).filter((r) => r.path === '/v1/auth/verification-codes');
  assert.equal(sent.length, 1, 'one code request reached the service');
  assert.equal(JSON.parse(sent[0].body).phone, NATIVE_PHONE);

  const submit = page.getByRole('button', { name: '登录并开始使用' });
  const code = page.getByLabel('短信验证码');
  await code.fill('12a34');
  assert.equal(await code.inputValue(), '1234');
  assert.ok(await submit.isDisabled(), 'four digits are not a code');
  await code.fill(SMS_CODE);
  await screenshot(page, '02-sign-in-code-sent');
  await submit.click();

  await page.getByRole('heading', { name: '我的 AI 工具' }).waitFor();
  const account = page.locator('.account-button');
  assert.equal((await account.textContent()).trim(), '林138 **** 0002');
  assert.equal(await page.locator('.wallet-balance').textContent(), '¥1,234.50');
  await page.getByText('沃岚已连接').waitFor();
  // The three common tools, each with its open or install button.
  assert.deepEqual(await page.locator('.tool-row .tool-name').allTextContents(), ['WorkBuddy', 'DeepSeek Harness', 'Kimi Code']);
  await screenshot(page, '03-tools');

  await account.click();
  const menu = page.locator('.account-menu');
  await menu.waitFor();
  assert.equal(await menu.locator('.account-name').textContent(), '林晓');
  assert.equal(await menu.locator('.account-balance').textContent(), '¥ 1,234.50');
  await screenshot(page, '04-account-menu');

  await menu.getByRole('button', { name: '退出登录' }).click();
  await page.getByRole('heading', { name: '登录沃岚' }).waitFor();
  assert.equal(await page.locator('.account-button').count(), 0);
  const state = await stack.action('state');
  assert.equal(state.data.user, null);
  assert.equal(state.data.connection, 'signed-out');
  assert.ok(
    (await stack.control('GET', 'requests')).some((r) => r.path.includes('logout')),
    'signing out told the service',
  );
  stack.checkPage();
});

test('sign in with a password; a wrong password shows why', { timeout: 60000 }, async (t) => {
  const stack = await startStack(t);
  await stack.control('POST', 'users', { phone: LEGACY_PHONE, name: '周宁', balance_uc: '1000000000000000', bonus_balance_uc: '500000000000' });
  const page = await stack.openPage();

  await page.getByRole('button', { name: '密码登录' }).click();
  assert.equal(await page.getByRole('button', { name: '密码登录' }).getAttribute('aria-pressed'), 'true');
  await page.getByLabel('手机号').fill(LEGACY_PHONE);
  const password = page.getByPlaceholder('请输入密码');
  await password.fill('not-the-password');
  assert.equal(await password.getAttribute('type'), 'password');
  await page.getByRole('button', { name: '显示密码' }).click();
  assert.equal(await password.getAttribute('type'), 'text');

  await page.getByRole('button', { name: '登录并开始使用' }).click();
  // The service's own wording never reaches the user; its refusal has a fixed message.
  const error = page.getByRole('alert');
  await error.filter({ hasText: '登录信息不正确或已过期，请重新登录。' }).waitFor();
  assert.equal(await page.getByText('手机号或密码不正确').count(), 0);
  assert.equal(await page.getByLabel('手机号').getAttribute('aria-invalid'), 'true');
  await screenshot(page, '05-sign-in-wrong-password');

  await password.fill(PASSWORD);
  await page.getByRole('button', { name: '登录并开始使用' }).click();
  await page.getByRole('heading', { name: '我的 AI 工具' }).waitFor();
  assert.equal((await page.locator('.account-button').textContent()).trim(), '周138 **** 0001');
  assert.equal(await page.locator('.wallet-balance').textContent(), '¥1,000.50');
  const state = await stack.action('state');
  assert.equal(state.data.user.phone, LEGACY_PHONE);

  // A reload keeps the session: the page asks the program, not its own memory.
  await page.reload();
  await page.getByRole('heading', { name: '我的 AI 工具' }).waitFor();
  await eventually('the balance after a reload', async () => (await page.locator('.wallet-balance').textContent()) === '¥1,000.50');

  // The session lives in the keychain: a restarted program resumes it without a new sign-in.
  if (stack.keyring) {
    await stack.restart();
    await page.goto(stack.url);
    await page.getByRole('heading', { name: '我的 AI 工具' }).waitFor({ timeout: 15000 });
    assert.equal((await page.locator('.account-button').textContent()).trim(), '周138 **** 0001');
    const logins = (await stack.control('GET', 'requests')).filter((r) => r.path === '/v1/auth/login');
    assert.equal(logins.length, 2, 'the wrong and the right password; the restart signed in from the keychain');
  } else {
    t.diagnostic('no private keychain (dbus-daemon or gnome-keyring missing): resuming after a restart not checked');
  }
  stack.checkPage();
});
