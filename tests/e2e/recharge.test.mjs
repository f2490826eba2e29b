// Buying credit: an amount is priced, the order's QR code is shown, the development service is told
// the order was paid and credited, and the sheet and the wallet show the new balance.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { NATIVE_PHONE, eventually, screenshot, startStack } from './harness.mjs';

test('recharge: order, QR code, credited, new balance', { timeout: 90000 }, async (t) => {
  const stack = await startStack(t);
  // quota ÷ quotaPerUnit × exchangeRate = 72
  await stack.control('POST', 'users', { phone: NATIVE_PHONE, quota: 5000000, quotaPerUnit: 500000, exchangeRate: 7.2 });
  await stack.signIn(NATIVE_PHONE);

  const page = await stack.openPage();
  await page.getByRole('heading', { name: '我的 AI 工具' }).waitFor();
  assert.equal(await page.locator('.wallet-balance').textContent(), '¥72.00');
  await page.getByRole('button', { name: '充值', exact: true }).click();
  const sheet = page.getByRole('dialog', { name: '微信充值' });
  await sheet.waitFor();
  assert.equal(await sheet.getByLabel('充值数量').inputValue(), '10');
  assert.equal(await sheet.getByRole('button', { name: '10', exact: true }).getAttribute('aria-pressed'), 'true');
  // The development service sells one unit for ¥7.30; the account's rate makes it ¥7.20 of credit.
  const create = sheet.getByRole('button', { name: '生成付款码 · 实付 ¥73.00' });
  await create.waitFor();
  await sheet.getByText('预计到账 ¥72.00').waitFor();
  assert.ok(await create.isEnabled());
  await screenshot(page, '12-recharge');

  await create.click();
  await sheet.getByText('微信扫一扫付款').waitFor();
  const qr = sheet.getByRole('img', { name: '微信付款码' });
  await qr.waitFor();
  assert.match(await qr.getAttribute('src'), /^data:image\/svg\+xml;base64,/);
  const box = await qr.boundingBox();
  assert.ok(Math.abs(box.width - 200) < 1 && Math.abs(box.height - 200) < 1, `the QR is 200 px square: ${JSON.stringify(box)}`);
  // The order shows what is paid: amountFen ÷ 100.
  await sheet.getByText('¥73.00', { exact: true }).waitFor();
  await screenshot(page, '13-recharge-qr');

  const recent = await stack.action('paymentRecent');
  assert.ok(recent.ok, JSON.stringify(recent));
  const order = recent.data.find((o) => o.paymentMethod === 'native' && o.status === 'pending');
  assert.ok(order, `the new order is among the recent ones: ${JSON.stringify(recent.data)}`);
  await sheet.getByText(`订单号　${order.nativeTradeNo || order.id}`).waitFor();

  // The development service plays the payment provider and the crediting job.
  await stack.control('POST', `orders/${order.id}`, { status: 'paid' });
  await sheet.getByText('已付款，正在确认到账').waitFor({ timeout: 15000 });
  assert.equal(await qr.count(), 0, 'no QR once the order is paid');
  await stack.control('POST', `orders/${order.id}`, { status: 'credited' });
  await sheet.getByText('充值已到账').waitFor({ timeout: 15000 });

  // Ten units more of quota: (5000000 + 10 × 500000) ÷ 500000 × 7.2 = 144.
  await sheet.getByText('当前余额　¥144.00').waitFor();
  await eventually('the wallet strip to show the new balance', async () => (await page.locator('.wallet-balance').textContent()) === '¥144.00');
  assert.equal((await stack.action('state')).data.balance, 144);
  assert.equal(await sheet.getByRole('button', { name: '重新选择金额' }).count(), 0, 'a credited order offers no way back');
  await screenshot(page, '14-recharge-credited');
  stack.checkPage();
});
