// Screenshots of every screen of the built page at the window's default size, for looking at by
// eye. Serves dist/ on a loopback port, with the sample bridge in place of the bootstrap script
// (except for the preview shot), and drives Debian's Chromium through playwright-core.
//   npm run build && node scripts/screenshots.mjs [output folder]
import { createServer } from 'node:http';
import { mkdirSync, readFileSync, existsSync } from 'node:fs';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const dist = resolve(here, '..', 'dist');
const outDir = resolve(process.argv[2] ?? join(here, '..', '..', 'test-output', 'page-screens'));
const bridge = readFileSync(join(here, 'sample-bridge.js'));
const types = { '.html': 'text/html; charset=utf-8', '.js': 'application/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png' };

let withBridge = true;
const server = createServer((req, res) => {
  const path = new URL(req.url, 'http://127.0.0.1').pathname;
  if (path === '/desktop-bootstrap.js') {
    res.writeHead(200, { 'Content-Type': types['.js'] });
    res.end(withBridge ? bridge : '');
    return;
  }
  const file = normalize(join(dist, path === '/' ? 'index.html' : path));
  if (!file.startsWith(dist) || !existsSync(file)) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
  res.end(readFileSync(file));
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const origin = `http://127.0.0.1:${server.address().port}`;

mkdirSync(outDir, { recursive: true });
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = await browser.newPage({ viewport: { width: 780, height: 540 } });
const errors = [];
page.on('pageerror', (e) => errors.push(e.message));
page.on('console', (m) => m.type() === 'error' && !m.text().includes('404') && errors.push(m.text()));
page.on('requestfailed', (r) => errors.push(`${r.url()} failed`));
page.on('response', (r) => r.status() >= 400 && !r.url().endsWith('/favicon.ico') && errors.push(`${r.url()} ${r.status()}`));

const shot = async (name) => {
  await page.waitForTimeout(350);
  await page.screenshot({ path: join(outDir, `${name}.png`) });
  console.log(join(outDir, `${name}.png`));
};
const load = async (query = '') => {
  await page.goto(`${origin}/${query}`);
  await page.waitForSelector('.titlebar');
};

try {
  withBridge = false;
  await load();
  await shot('01-preview-sign-in');
  await page.getByRole('button', { name: '密码登录' }).click();
  await page.getByLabel('手机号').fill('138-1234-5678');
  await page.getByPlaceholder('请输入密码').fill('secret');
  await page.getByRole('button', { name: '登录并开始使用' }).click();
  await shot('02-preview-sign-in-error');

  withBridge = true;
  await load();
  await page.waitForSelector('.tool-row');
  await shot('03-tools');
  await page.getByRole('button', { name: /13/ }).click();
  await shot('04-account-menu');
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: '更多工具' }).click();
  await shot('05-library');
  await page.getByLabel('搜索更多工具').fill('终端');
  await shot('06-library-search');

  await load();
  await page.getByRole('button', { name: '用量' }).click();
  await page.waitForSelector('.chart');
  await page.locator('.bar').nth(14).click();
  await shot('07-usage-all');
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: 'DeepSeek Harness 的明细' }).click();
  await page.waitForSelector('.chart');
  await shot('08-usage-tool');
  await page.keyboard.press('Escape');

  await page.getByRole('button', { name: '管理 DeepSeek Harness' }).click();
  await page.waitForSelector('.choice');
  await shot('09-connection-groups');
  await page.getByRole('button', { name: /默认模型/ }).click();
  await shot('10-connection-models');
  await page.keyboard.press('Escape');

  await page.getByRole('button', { name: '充值' }).click();
  await page.getByRole('button', { name: /实付/ }).waitFor();
  await shot('11-recharge-amount');
  await page.getByRole('button', { name: /实付/ }).click();
  await page.waitForSelector('img.qr');
  await shot('12-recharge-order');
  await page.keyboard.press('Escape');

  await load('?order=credited');
  await page.getByRole('button', { name: '充值' }).click();
  await page.getByRole('button', { name: /实付/ }).click();
  await page.getByText('当前余额').waitFor();
  await shot('13-recharge-credited');

  await load('?connection=offline&platform=darwin&phase=downloading');
  await page.waitForSelector('.tool-row');
  await shot('14-offline-mac-downloading');

  await page.setViewportSize({ width: 400, height: 600 });
  await load();
  await page.waitForSelector('.tool-row');
  await shot('15-narrow-tools');
} finally {
  await browser.close();
  server.close();
}
if (errors.length) {
  console.error(errors.join('\n'));
  process.exitCode = 1;
}
