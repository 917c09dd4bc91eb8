// Runs a real kivo-sandbox `serve` with the stand-in license server, and a
// headless Chromium against it.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const uiDir = path.resolve(here, '..');
export const repoDir = path.resolve(uiDir, '..');
const buildDir = path.join(repoDir, 'build-ui');

export const config = {
  bin: process.env.KIVO_BIN || path.join(buildDir, 'kivo-sandbox'),
  root: process.env.KIVO_SANDBOX || path.join(buildDir, 'sandbox'),
  standin: process.env.STANDIN_DIR || path.join(buildDir, 'standin'),
  screenshots: path.join(repoDir, 'artifacts', 'screenshots'),
};

export const PASSWORD = 'first-Password-1';

// The stand-in's demo licenses, as the console tests, the screenshots and
// Lighthouse show them.
export const DEMO_LICENSES = {
  '1700000000.lic': fs.readFileSync(path.join(repoDir, 'standin', 'examples', 'default.lic'), 'utf8'),
};
// A host name long enough that it has to wrap on a phone.
export const LONG_HOST = 'renderfarmnode0042witharatherlongnameforitsrack_inbuilding7';
// Checkouts on the demo licenses that show each seat mark: widget 4 of 5
// (the amber bar), sprocket 2 of 2 (full).
export const DEMO_CHECKOUTS = [
  ['widget', 'ws-eng-04', '3'],
  ['widget', LONG_HOST, '1'],
  ['sprocket', 'ws-eng-07', '2'],
];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function listensOn(port) {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(port, '127.0.0.1', () => {
      const { port: bound } = s.address();
      s.close(() => resolve(bound));
    });
  });
}

// A free loopback port: any, or one of KIVO_E2E_PORTS ("27000-27999") on a
// machine whose users share out port ranges.
export async function freePort() {
  const range = /^(\d+)-(\d+)$/.exec(process.env.KIVO_E2E_PORTS ?? '');
  if (!range) return listensOn(0);
  const [low, high] = [Number(range[1]), Number(range[2])];
  for (let i = 0; i < 200; i++) {
    try {
      return await listensOn(low + Math.floor(Math.random() * (high - low + 1)));
    } catch {
      // taken: try another
    }
  }
  throw new Error(`no free port in ${range[0]}`);
}

function get(url) {
  return new Promise((resolve, reject) => {
    const req = https.get(url, { rejectUnauthorized: false, timeout: 1000 }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', reject);
  });
}

// Lays out a fresh appliance under the sandbox root: the stand-in license
// server in bin, the given license files in licenses.
export function prepareSandbox(licenseFiles) {
  const brivex = path.join(config.root, 'usr', 'brivex');
  fs.rmSync(brivex, { recursive: true, force: true });
  const bin = path.join(brivex, 'bin');
  const licenses = path.join(brivex, 'licenses');
  fs.mkdirSync(bin, { recursive: true });
  fs.mkdirSync(licenses, { recursive: true });
  for (const prog of ['rlm', 'rlmutil']) {
    fs.copyFileSync(path.join(config.standin, prog), path.join(bin, prog));
    fs.chmodSync(path.join(bin, prog), 0o755);
  }
  for (const [name, text] of Object.entries(licenseFiles)) {
    fs.writeFileSync(path.join(licenses, name), text);
  }
  return { bin, licenses };
}

// Runs the sandbox's own rlmutil, so it talks to this sandbox's rlm.
export function rlmutil(...args) {
  return execFileSync(path.join(config.root, 'usr', 'brivex', 'bin', 'rlmutil'), args, {
    encoding: 'utf8',
  });
}

// Checks licenses out, each [product, host, count], as soon as the license
// server takes them: it is started by `serve` and needs a moment to read its
// pool.
export async function checkOut(checkouts) {
  const pending = [...checkouts];
  for (let i = 0; pending.length > 0; i++) {
    try {
      rlmutil('standin', 'checkout', ...pending[0]);
      pending.shift();
    } catch (err) {
      if (i > 50) throw err;
      await sleep(100);
    }
  }
}

function makeTlsDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-e2e-tls-'));
  execFileSync(
    'openssl',
    [
      'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', path.join(dir, 'kivo.key'), '-out', path.join(dir, 'kivo.crt'),
      '-days', '2', '-subj', '/CN=localhost', '-addext', 'subjectAltName=IP:127.0.0.1',
    ],
    { stdio: 'ignore' },
  );
  return dir;
}

// Starts `serve` on a free loopback port and waits until it answers.
// `noPassword` serves without sign-in (`--no-password`); `extraArgs` are
// more flags of `serve` (`['--sample-interval', '1']`).
export async function startServer({ noPassword = false, extraArgs = [] } = {}) {
  const tlsDir = makeTlsDir();
  const port = await freePort();
  const args = ['serve', '--bind', '127.0.0.1', '--port', String(port), ...extraArgs];
  if (noPassword) args.push('--no-password');
  const child = spawn(config.bin, args, {
    env: { ...process.env, KIVO_TLS_DIR: tlsDir, KIVO_INITIAL_PASSWORD: PASSWORD },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (c) => (output += c));
  child.stderr.on('data', (c) => (output += c));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let ended = null;
  exited.then((e) => (ended = e));

  const url = `https://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    if (ended) throw new Error(`kivo serve ended (${JSON.stringify(ended)}):\n${output}`);
    try {
      if ((await get(`${url}/`)) === 200) break;
    } catch {
      // not listening yet
    }
    if (i > 100) throw new Error(`kivo serve did not answer:\n${output}`);
    await sleep(100);
  }
  return {
    url,
    output: () => output,
    async stop() {
      if (!ended) {
        child.kill('SIGKILL');
        await exited;
      }
      fs.rmSync(tlsDir, { recursive: true, force: true });
    },
  };
}

// Chromium's flags for a quiet headless run on a test machine.
export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
];

// A fresh profile each time, so every launch starts with a cold cache.
export async function launchBrowser({ viewport = { width: 1280, height: 900 }, colorScheme } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-e2e-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    ignoreHTTPSErrors: true,
    viewport,
    ...(colorScheme ? { colorScheme } : {}),
    args: CHROMIUM_ARGS,
  });
  context.setDefaultTimeout(10000);
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Answers the page's alert and confirm dialogs from a queue of choices and
// records their texts.
export function watchDialogs(page) {
  const seen = [];
  const choices = [];
  page.on('dialog', async (dialog) => {
    seen.push({ type: dialog.type(), message: dialog.message() });
    const accept = dialog.type() === 'confirm' ? (choices.shift() ?? false) : true;
    await (accept ? dialog.accept() : dialog.dismiss());
  });
  return {
    seen,
    answerNextConfirm(accept) {
      choices.push(accept);
    },
    // Runs the action and returns the first browser dialog that it opened.
    async during(action, timeout = 5000) {
      const start = seen.length;
      await action();
      const deadline = Date.now() + timeout;
      while (seen.length === start) {
        if (Date.now() > deadline) throw new Error('no browser dialog appeared');
        await sleep(25);
      }
      return seen[start];
    },
  };
}

// Lets a test wait until the page has no request in flight.
// The dashboard with all of the first drawing in: the page draws the license
// pool, then the footer and dialogs, in tasks after its first paint, so the
// dashboard's own element alone does not mean the rest is there yet.
export async function dashboardShown(page, timeout = undefined) {
  await page.getByTestId('dashboard').waitFor({ timeout });
  await page.getByTestId('revision').waitFor({ timeout });
}

export function trackRequests(page) {
  const pending = new Set();
  page.on('request', (r) => pending.add(r));
  page.on('requestfinished', (r) => pending.delete(r));
  page.on('requestfailed', (r) => pending.delete(r));
  return async function idle(timeout = 10000) {
    const deadline = Date.now() + timeout;
    // Two quiet checks in a row: an answer often sets off the next request.
    for (let quiet = 0; quiet < 2; ) {
      if (Date.now() > deadline) throw new Error(`requests still in flight: ${[...pending].map((r) => r.url())}`);
      quiet = pending.size === 0 ? quiet + 1 : 0;
      await sleep(50);
    }
  };
}

const axeSource = path.join(uiDir, 'node_modules', 'axe-core', 'axe.min.js');

// Serious and critical accessibility findings on the page as it stands;
// `rules` limits the run to those rule ids (["color-contrast"]).
export async function seriousAxeViolations(page, rules = undefined) {
  if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) {
    // Evaluated rather than added as a script element: the page's content
    // security policy refuses inline scripts, and rightly so.
    await page.evaluate(fs.readFileSync(axeSource, 'utf8'));
  }
  const violations = await page.evaluate(async (only) => {
    const options = { resultTypes: ['violations'] };
    if (only) options.runOnly = { type: 'rule', values: only };
    const result = await window.axe.run(document, options);
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.map((n) => n.target.join(' ')),
    }));
  }, rules);
  return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

// Waits for transitions to end, so screenshots and contrast checks see the
// final colours rather than a fade.
export async function settled(page) {
  await page.waitForFunction(() => document.getAnimations().length === 0);
}

// Waits until the notice panel shows every one of `parts`.
export async function noticeSays(page, ...parts) {
  await page.waitForFunction(
    (wanted) => {
      const n = document.querySelector('[data-testid=notice]');
      return Boolean(n) && wanted.every((w) => n.innerText.includes(w));
    },
    parts,
  );
}

export async function openFromMenu(page, entry) {
  await page.getByRole('button', { name: 'Open options' }).click();
  await page.getByRole('menuitem', { name: entry }).click();
}

// The console's views, each with the step that opens it from the dashboard.
export const CONSOLE_VIEWS = [
  ['dashboard', async () => {}],
  ['register-dialog', (page) => page.getByRole('button', { name: 'Register a new license' }).click()],
  ['history', (page) => openFromMenu(page, 'License Import History')],
  ['debug-log', (page) => openFromMenu(page, 'Debug Log')],
  ['accounts', (page) => openFromMenu(page, 'Accounts')],
  ['password-dialog', (page) => openFromMenu(page, 'Change Password')],
];
export const SCHEMES = ['light', 'dark'];
export const WIDTHS = [
  { name: 'desktop', width: 1440, height: 900 },
  { name: 'phone', width: 390, height: 844 },
];

export async function screenshot(page, name) {
  fs.mkdirSync(config.screenshots, { recursive: true });
  const file = path.join(config.screenshots, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}
