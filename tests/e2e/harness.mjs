// What every end-to-end test stands on: the development service and Vorlane in the development web
// mode on free loopback ports with a fresh home and data folder, an optional private keychain, and
// Debian's Chromium driven by playwright-core with a fresh profile. Everything a test starts is
// stopped by the test's own `after` hook, also when the test fails.
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, '..', '..');

// playwright-core comes with the page's own packages; no second package.json.
const requireFromFrontend = createRequire(join(repoRoot, 'frontend', 'package.json'));
const { chromium } = requireFromFrontend('playwright-core');

export const buildDir = resolve(process.env.VORLANE_E2E_BUILD ?? join(repoRoot, 'build', 'e2e'));
export const outputDir = resolve(process.env.VORLANE_E2E_OUTPUT ?? join(repoRoot, 'test-output', 'e2e'));

export const NATIVE_PHONE = '13800000002';
export const LEGACY_PHONE = '13800000001';
export const PASSWORD = 'vorlane-demo';
export const SMS_CODE = '123456';

const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

/** Polls `probe` until it gives a truthy value; fails with `what` after `timeout` ms. */
export async function eventually(what, probe, timeout = 10000, every = 100) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(every);
  }
}

function freePort() {
  return new Promise((ok, fail) => {
    const server = createServer();
    server.on('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => ok(port));
    });
  });
}

// Whatever a test left running when the runner ends (a test cut off by its timeout): stopped by
// process id at exit.
const running = new Set();
process.on('exit', () => {
  for (const pid of running) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
});

/** A started child process; its output is kept in `log`, and `line` waits for a line of it. */
class Child {
  constructor(name, program, args, options) {
    this.name = name;
    this.log = '';
    this.exited = null;
    this.proc = spawn(program, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
    if (this.proc.pid) running.add(this.proc.pid);
    this.exit = new Promise((ok) =>
      this.proc.on('exit', (code, signal) => {
        running.delete(this.proc.pid);
        this.exited = { code, signal };
        ok(this.exited);
      }),
    );
    this.proc.on('error', (e) => {
      this.log += `spawn failed: ${e.message}\n`;
    });
    const keep = (chunk) => {
      this.log += chunk.toString();
    };
    this.proc.stdout.on('data', keep);
    this.proc.stderr.on('data', keep);
  }

  async line(pattern, timeout = 15000) {
    return eventually(
      `${this.name} to print ${pattern}`,
      () => {
        if (this.exited) throw new Error(`${this.name} exited (${JSON.stringify(this.exited)}):\n${this.log}`);
        return this.log.match(pattern);
      },
      timeout,
      25,
    );
  }

  async stop() {
    if (!this.exited && this.proc.pid) {
      this.proc.kill('SIGTERM');
      const ended = await Promise.race([this.exit, sleep(3000).then(() => null)]);
      if (!ended) {
        this.proc.kill('SIGKILL');
        await this.exit;
      }
    }
  }
}

/**
 * A private D-Bus session with gnome-keyring's Secret Service on it, so the program's keychain
 * writes really happen and nothing reaches the user's own keyring. Null when the programs are missing.
 */
function startKeyring(root) {
  const have = (p) => spawnSync('sh', ['-c', `command -v ${p}`]).status === 0;
  if (!have('dbus-daemon') || !have('gnome-keyring-daemon') || !have('dbus-send')) return null;
  const dir = join(root, 'keyring');
  for (const sub of ['home', 'data', 'config', 'run', 'bus']) mkdirSync(join(dir, sub), { recursive: true, mode: 0o700 });
  // No service activation: only the daemon started below can own the Secret Service name.
  writeFileSync(
    join(dir, 'bus.conf'),
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${join(dir, 'bus')}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
  );
  const bus = spawnSync('dbus-daemon', [`--config-file=${join(dir, 'bus.conf')}`, '--fork', '--print-address=1', '--print-pid=1'], {
    encoding: 'utf8',
    timeout: 10000,
  });
  const [address, pidText] = (bus.stdout ?? '').trim().split('\n');
  if (bus.status !== 0 || !address || !pidText) throw new Error(`dbus-daemon did not start: ${bus.stderr}`);
  const busPid = Number(pidText);
  const env = {
    PATH: '/usr/bin:/bin',
    HOME: join(dir, 'home'),
    XDG_DATA_HOME: join(dir, 'data'),
    XDG_CONFIG_HOME: join(dir, 'config'),
    XDG_RUNTIME_DIR: join(dir, 'run'),
    DBUS_SESSION_BUS_ADDRESS: address,
  };
  // --unlock reads the new login keyring's password from standard input; the started process
  // returns once the forked daemon serves.
  const daemon = spawnSync('gnome-keyring-daemon', ['--unlock', '--components=secrets'], {
    input: 'vorlane-e2e',
    env,
    encoding: 'utf8',
    timeout: 15000,
  });
  const keyring = { address, busPid, keyringPid: 0 };
  running.add(busPid);
  if (daemon.status !== 0) {
    stopKeyring(keyring);
    throw new Error(`gnome-keyring-daemon did not start: ${daemon.stderr}`);
  }
  const deadline = Date.now() + 10000;
  for (;;) {
    const owner = spawnSync(
      'dbus-send',
      [`--bus=${address}`, '--print-reply=literal', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
        'org.freedesktop.DBus.GetConnectionUnixProcessID', 'string:org.freedesktop.secrets'],
      { encoding: 'utf8', timeout: 5000 },
    );
    if (owner.status === 0) {
      keyring.keyringPid = Number(owner.stdout.trim().split(/\s+/).pop());
      running.add(keyring.keyringPid);
      break;
    }
    if (Date.now() > deadline) {
      stopKeyring(keyring);
      throw new Error('gnome-keyring-daemon did not take the Secret Service name');
    }
    spawnSync('sleep', ['0.1']);
  }
  return keyring;
}

function stopKeyring(keyring) {
  // Only the two daemons this test started, by their process ids.
  for (const pid of [keyring.keyringPid, keyring.busPid]) {
    if (!pid) continue;
    running.delete(pid);
    try {
      process.kill(pid, 'SIGTERM');
    } catch {
      // already gone
    }
  }
}

/** The local date and hour in the fixed zone UTC+8, which names the usage files. */
export function utc8(date = new Date()) {
  const shifted = new Date(date.getTime() + 8 * 3600 * 1000);
  const iso = shifted.toISOString();
  return {
    day: iso.slice(0, 10),
    month: iso.slice(0, 7),
    year: iso.slice(0, 4),
    hour: shifted.getUTCHours(),
    dayOfMonth: shifted.getUTCDate(),
    daysInMonth: new Date(Date.UTC(shifted.getUTCFullYear(), shifted.getUTCMonth() + 1, 0)).getUTCDate(),
    monthIndex: shifted.getUTCMonth(),
  };
}

/**
 * Starts the development service and Vorlane for one test. `options.tools` names fake executables
 * to put into the test home's ~/.local/bin, where detection finds command-line tools.
 */
export async function startStack(t, options = {}) {
  for (const program of ['vorlane', 'vorlane-devservice']) {
    if (!existsSync(join(buildDir, program))) throw new Error(`${join(buildDir, program)} is missing: build it first`);
  }
  const root = mkdtempSync(join(tmpdir(), 'vorlane-e2e-'));
  const home = join(root, 'home');
  const data = join(root, 'data');
  const bin = join(root, 'bin');
  for (const dir of [home, data, bin, join(home, '.local', 'bin')]) mkdirSync(dir, { recursive: true });

  const children = [];
  let keyring = null;
  let browser = null;
  const stack = { root, home, data, bin, keyring: false, pageErrors: [], pageOrigins: [] };

  // Registered first, so it runs even when the start-up below fails half-way.
  t.after(async () => {
    // The programs' output and the page's last look stay beside the screenshots, whatever the outcome.
    const kept = join(outputDir, 'logs', slug(t.name));
    mkdirSync(kept, { recursive: true });
    if (stack.page) await stack.page.screenshot({ path: join(kept, 'last.png') }).catch(() => {});
    if (browser) await browser.close().catch(() => {});
    for (const child of children.reverse()) await child.stop();
    if (keyring) stopKeyring(keyring);
    for (const child of children) writeFileSync(join(kept, `${child.name}.log`), child.log);
    rmSync(root, { recursive: true, force: true });
  });

  /**
   * The terminal the program starts a command-line tool in: records its arguments and runs nothing.
   * A broken one names an interpreter that does not exist, so it cannot be started at all.
   */
  stack.setTerminal = (works) =>
    writeExecutable(
      join(bin, 'x-terminal-emulator'),
      works ? `#!/bin/sh\nprintf '%s\\n' "$@" >> "${join(root, 'terminal.log')}"\nexit 0\n` : '#!/nonexistent/interpreter\n',
    );
  stack.setTerminal(true);
  for (const tool of options.tools ?? []) writeExecutable(join(home, '.local', 'bin', tool), '#!/bin/sh\nexit 0\n');

  if (options.keyring !== false) {
    keyring = startKeyring(root);
    stack.keyring = !!keyring;
  }

  const service = new Child('devservice', join(buildDir, 'vorlane-devservice'), ['--listen', '127.0.0.1:0'], { env: { PATH: '/usr/bin:/bin' } });
  children.push(service);
  const [, servicePort] = await service.line(/listening on 127\.0\.0\.1:(\d+)/);
  stack.origin = `http://127.0.0.1:${servicePort}`;

  const env = {
    // Built from nothing: the developer's own tool variables (CLAUDE_CONFIG_DIR, CODEX_HOME, …) and
    // session bus must not reach the program.
    PATH: `${bin}:/usr/bin:/bin`,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local', 'share'),
    LANG: 'C.UTF-8',
    VORLANE_DEVELOPMENT: '1',
    VORLANE_TEST_HOME: home,
    VORLANE_TEST_DATA: data,
    VORLANE_SERVICE_ORIGIN: stack.origin,
    DBUS_SESSION_BUS_ADDRESS: keyring ? keyring.address : `unix:path=${join(root, 'no-bus')}`,
  };
  let token = '';
  let runs = 0;
  const startProgram = async () => {
    const webPort = await freePort();
    runs += 1;
    const vorlane = new Child(runs === 1 ? 'vorlane' : `vorlane-${runs}`, join(buildDir, 'vorlane'), ['-web', `127.0.0.1:${webPort}`], { env, cwd: root });
    children.push(vorlane);
    stack.program = vorlane;
    await vorlane.line(/serving http:\/\/127\.0\.0\.1:\d+\//);
    stack.url = `http://127.0.0.1:${webPort}/`;
    stack.pageOrigins.push(stack.url);
    const bootstrap = await (await fetch(`${stack.url}desktop-bootstrap.js`)).text();
    token = JSON.parse(bootstrap.match(/token:("[0-9a-f]{64}")/)[1]);
  };
  await startProgram();
  /** Quits the program and starts it again on the same home, data folder and keychain. */
  stack.restart = async () => {
    await stack.program.stop();
    await startProgram();
  };

  stack.device = () => JSON.parse(readFileSync(join(data, 'device.json'), 'utf8'));
  stack.gatewayPort = stack.device().Port;

  /** One action through the endpoint, as the page sends it; gives the whole envelope. */
  stack.action = async (action, payload = {}) => {
    const res = await fetch(`${stack.url}desktop-api/action`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Vorlane-Desktop': token },
      body: JSON.stringify({ action, payload }),
    });
    return res.json();
  };
  /** The development service's control API; gives the answer's data. */
  stack.control = async (method, path, body) => {
    const res = await fetch(`${stack.origin}/_control/${path}`, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await res.json();
    if (!res.ok || !answer.success) throw new Error(`control ${method} ${path}: ${res.status} ${JSON.stringify(answer)}`);
    return answer.data;
  };
  /** Signs in through the endpoint (for tests whose subject is not the sign-in screen). */
  stack.signIn = async (phone = NATIVE_PHONE) => {
    const answer = await stack.action('login', { phone, password: PASSWORD });
    if (!answer.ok) throw new Error(`sign-in failed: ${answer.error?.message}`);
    return answer.data;
  };
  stack.terminalLog = () => {
    const path = join(root, 'terminal.log');
    return existsSync(path) ? readFileSync(path, 'utf8') : '';
  };

  /** A fresh Chromium with its own profile folder and the window's size; opens the page. */
  stack.openPage = async () => {
    browser = await chromium.launchPersistentContext(join(root, 'chromium-profile'), {
      executablePath: CHROMIUM,
      headless: true,
      args: CHROMIUM_ARGS,
      viewport: { width: 780, height: 540 },
      locale: 'zh-CN',
      timezoneId: 'Asia/Shanghai',
    });
    const page = browser.pages()[0] ?? (await browser.newPage());
    stack.page = page;
    page.setDefaultTimeout(10000);
    stack.pageErrors = [];
    page.on('pageerror', (e) => stack.pageErrors.push(e.message));
    // The page must never reach beyond its own origin.
    page.on('request', (r) => {
      if (!stack.pageOrigins.some((o) => r.url().startsWith(o)) && !r.url().startsWith('data:')) stack.pageErrors.push(`request outside the page: ${r.url()}`);
    });
    await page.goto(stack.url);
    await page.waitForSelector('.titlebar');
    return page;
  };
  /** Fails when the page threw or reached outside its origin. */
  stack.checkPage = () => {
    if (stack.pageErrors?.length) throw new Error(`errors in the page:\n${stack.pageErrors.join('\n')}`);
  };

  return stack;
}

/** Saves a screenshot of the page under the output folder. */
export async function screenshot(page, name) {
  mkdirSync(outputDir, { recursive: true });
  // Let transitions and the fonts settle.
  await page.evaluate(() => document.fonts.ready);
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(outputDir, `${name}.png`) });
}

/**
 * The account hash that names the account's usage and profile folders: SHA-256 of the service origin,
 * a NUL byte and the user's id (or phone when there is no id).
 */
export function accountHash(origin, userKey) {
  return createHash('sha256').update(`${origin}\0${userKey}`).digest('hex');
}

/** Writes one day's usage file of an account the way the program keeps it. */
export function writeUsageDay(data, hash, day, rows) {
  const dir = join(data, 'usage', hash);
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const text = JSON.stringify(
    rows.map((r) => ({ bucket: r.bucket, tool: r.tool, model: r.model, tokens: r.tokens, calls: r.calls, missing: r.missing ?? 0 })),
  );
  writeFileSync(join(dir, `${day}.json`), text, { mode: 0o600 });
}

function writeExecutable(path, text) {
  writeFileSync(path, text);
  chmodSync(path, 0o755);
}

function slug(name) {
  return name.replace(/[^A-Za-z0-9]+/g, '-').replace(/^-|-$/g, '').toLowerCase();
}
