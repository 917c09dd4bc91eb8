// The web interface in a real browser against a real `kivo-sandbox serve`.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  PASSWORD,
  launchBrowser,
  prepareSandbox,
  rlmutil,
  screenshot,
  seriousAxeViolations,
  startServer,
  trackRequests,
  watchDialogs,
} from './harness.mjs';

const DAY = 86400000;
const version = (days) => {
  const d = new Date(Date.now() + days * DAY);
  const p = (n) => String(n).padStart(2, '0');
  return `v${d.getUTCFullYear()}${p(d.getUTCMonth() + 1)}.${p(d.getUTCDate())}`;
};
const date = (days) => new Date(Date.now() + days * DAY).toISOString().slice(0, 10);

const INITIAL_LICENSES = {
  '1700000000.lic': [
    `LICENSE brivex_cad ${version(400)} count 10 exp ${date(200)}`,
    `LICENSE brivex_sim ${version(500)} uncounted permanent hostid 0a1b2c3d4e5f`,
    `LICENSE brivex_view ${version(30)} count 5 exp ${date(20)}`,
    '',
  ].join('\n'),
};
const UPLOADED = [
  `LICENSE brivex_mesh ${version(300)} count 4 permanent`,
  `LICENSE brivex_flow ${version(-1)} count 2 exp ${date(90)}`,
  '',
].join('\n');
const NEW_PASSWORD = 'second-Password-2';

let server;
let browser;
let page;
let dialogs;
let idle;
const pageErrors = [];

const text = (testid) => page.getByTestId(testid);
const notification = () => text('count-notification');
const notificationText = () => text('count-text').innerText();

async function chooseFromMenu(entry) {
  await page.getByRole('button', { name: 'Open options' }).click();
  await page.getByRole('menuitem', { name: entry }).click();
}

async function signIn(password) {
  const field = page.getByLabel('Password Required');
  await field.fill(password);
  await field.press('Enter');
}

// Waits for transitions to end, so screenshots and contrast checks see the
// final colours rather than a fade.
async function settled() {
  await page.waitForFunction(() => document.getAnimations().length === 0);
}

async function capture(view) {
  await settled();
  await screenshot(page, view);
  await expectNoSeriousAxeViolations(view);
  // The same view in the dark scheme must read as well.
  await page.emulateMedia({ colorScheme: 'dark' });
  await settled();
  await screenshot(page, `${view}-dark`);
  const found = await seriousAxeViolations(page, ['color-contrast']);
  await page.emulateMedia({ colorScheme: 'light' });
  assert.deepEqual(found, [], `${view} (dark): ${JSON.stringify(found, null, 1)}`);
}

async function expectNoSeriousAxeViolations(view) {
  const found = await seriousAxeViolations(page);
  assert.deepEqual(found, [], `${view}: ${JSON.stringify(found, null, 1)}`);
}

// Times from the browser's own performance entries, relative to the start of
// the navigation.
async function dashboardDrawTime() {
  await text('dashboard').waitFor();
  return page.evaluate(async () => {
    const mark = () => performance.getEntriesByName('kivo:dashboard-drawn')[0];
    for (let i = 0; i < 100 && !mark(); i++) await new Promise((r) => setTimeout(r, 20));
    const nav = performance.getEntriesByType('navigation')[0];
    const status = performance
      .getEntriesByType('resource')
      .find((e) => new URL(e.name).pathname === '/api/status');
    return {
      drawn: mark().startTime,
      domContentLoaded: nav.domContentLoadedEventEnd,
      statusAnswered: status ? status.responseEnd : NaN,
    };
  });
}

// Start and stop do not wait for the license server, so the first status
// after them may not show the change yet; reloading asks again.
async function reloadUntilVisible(locator) {
  for (let i = 0; i < 40; i++) {
    if (await locator.isVisible()) return;
    await new Promise((r) => setTimeout(r, 250));
    await page.reload();
    await page.getByRole('button', { name: 'Open options' }).waitFor();
  }
  await locator.waitFor({ timeout: 1000 });
}

// The steps build on each other: once one fails, the rest are skipped.
let broken = false;
function step(name, fn) {
  test(name, async (t) => {
    if (broken) return t.skip('an earlier step failed');
    try {
      await fn(t);
      assert.deepEqual(pageErrors, [], 'uncaught errors in the page');
    } catch (err) {
      broken = true;
      if (page) await screenshot(page, 'failed-step').catch(() => {});
      throw err;
    }
  });
}

describe('web interface', { concurrency: false }, () => {
  before(async () => {
    prepareSandbox(INITIAL_LICENSES);
    server = await startServer();
    browser = await launchBrowser();
    page = browser.context.pages()[0] ?? (await browser.context.newPage());
    dialogs = watchDialogs(page);
    idle = trackRequests(page);
    page.on('pageerror', (err) => pageErrors.push(err.message));
    // Wait for the license server to serve its pool before checking out.
    for (let i = 0; i < 50; i++) {
      try {
        rlmutil('standin', 'checkout', 'brivex_cad', 'ws-eng-04', '2');
        break;
      } catch (err) {
        if (i === 49) throw err;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  step('sign-in refuses a wrong password and then shows the dashboard', async () => {
    await page.goto(server.url + '/');
    const heading = page.getByRole('heading', {
      name: 'A password is required to access the Brivex License Manager',
    });
    await heading.waitFor();
    await capture('sign-in');

    await signIn('not-the-password');
    await page.getByText('Invalid password.').waitFor();
    assert.equal(await page.getByLabel('Password Required').getAttribute('aria-invalid'), 'true');

    await signIn(PASSWORD);
    await text('dashboard').waitFor();
    // Counting started from the empty pool of the signed-out page.
    assert.equal(await notificationText(), 'License count increased by 3 licenses.');
    assert.match(await text('port-indicator').innerText(), /^Active ports: \d+\/\d+$/);
  });

  step('the dashboard lists the pool in order and the licenses in use', async () => {
    // A fresh load with the session goes straight to the dashboard; a few
    // loads give the time it takes to draw it.
    const times = [];
    for (let i = 0; i < 5; i++) {
      await page.reload();
      times.push(await dashboardDrawTime());
    }
    const median = [...times].sort((a, b) => a.drawn - b.drawn)[2];
    console.log(
      `dashboard drawn after navigation: median ${median.drawn.toFixed(1)} ms ` +
        `(DOMContentLoaded ${median.domContentLoaded.toFixed(1)} ms, status answered ${median.statusAnswered.toFixed(1)} ms); ` +
        `all loads: ${times.map((t) => t.drawn.toFixed(1)).join(', ')} ms`,
    );
    assert.equal(await notification().count(), 0);

    const products = await page.getByTestId('product').allInnerTexts();
    // Permanent first, then the dated ones by expiration.
    assert.deepEqual(products, ['brivex_sim', 'brivex_view', 'brivex_cad']);
    const sim = page.getByTestId('pool-item').filter({ hasText: 'brivex_sim' });
    assert.equal(await sim.getByTestId('uncounted').innerText(), '∞');
    assert.equal(await sim.getByTestId('count').count(), 0);
    assert.match(await sim.innerText(), /hostid=\s*0a1b2c3d4e5f/i);
    assert.equal(await sim.getByTestId('badge').innerText(), 'Perpetual License');
    const view = page.getByTestId('pool-item').filter({ hasText: 'brivex_view' });
    assert.equal(await view.getByTestId('support').getAttribute('data-mark'), 'warning');
    assert.match(await view.getByTestId('badge').innerText(), /^expires soon /);

    const usage = page.getByTestId('usage-row');
    assert.equal(await usage.count(), 1);
    assert.match(await usage.innerText(), /2\s+brivex_cad\s+ws-eng-04/);

    await capture('dashboard');

    // At phone width nothing runs off the side.
    await page.setViewportSize({ width: 375, height: 800 });
    await settled();
    await screenshot(page, 'dashboard-phone');
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 375));
    await page.setViewportSize({ width: 1280, height: 900 });

    await page.getByRole('button', { name: 'Register a new license' }).click();
    const register = text('register-dialog');
    await register.waitFor();
    assert.match(await text('register-hostid').innerText(), /^[0-9a-f]{12}$/);
    await capture('register-dialog');
    await page.keyboard.press('Escape');
    await register.waitFor({ state: 'detached' });
  });

  step('an upload and a reread report how the pool changed', async () => {
    await page.getByTestId('upload-input').first().setInputFiles({
      name: 'new.lic',
      mimeType: 'application/octet-stream',
      buffer: Buffer.from(UPLOADED),
    });
    await page.getByText('License count increased by 2 licenses.').waitFor();
    assert.equal(await page.getByTestId('pool-item').count(), 5);

    await page.getByRole('button', { name: 'Dismiss' }).click();
    await notification().waitFor({ state: 'detached' });
    await chooseFromMenu('Reread License Pool');
    await page.getByText('License count was unchanged.').waitFor();
  });

  step('the import history disables, enables and deletes files', async () => {
    // The menu works from the keyboard alone.
    await page.getByRole('button', { name: 'Open options' }).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('menuitem', { name: 'License Import History' }).waitFor();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    const active = await page.evaluate(() => document.activeElement.textContent.trim());
    assert.equal(active, 'License Import History');
    await page.keyboard.press('Enter');
    const rows = page.getByTestId('history-row');
    await rows.nth(1).waitFor();
    assert.equal(await rows.count(), 2);
    await capture('history');

    const uploaded = rows.nth(1); // newest last
    assert.match(await uploaded.innerText(), /SHA: [0-9a-f]{7}\b/);
    await uploaded.getByRole('button', { name: 'disable' }).click();
    await page.getByText('License count decreased by 2 licenses.').waitFor();
    await rows.nth(1).getByRole('button', { name: 'enable' }).waitFor();

    await rows.nth(1).getByRole('button', { name: 'enable' }).click();
    await page.getByText('License count increased by 2 licenses.').waitFor();
    await rows.nth(1).getByRole('button', { name: 'disable' }).waitFor();

    dialogs.answerNextConfirm(false);
    const deleteButton = rows.nth(1).getByRole('button', { name: /^Delete/ });
    assert.deepEqual(await dialogs.during(() => deleteButton.click()), {
      type: 'confirm',
      message: 'Are you sure you want to delete this license file? There is no undo.',
    });
    await page.waitForTimeout(300);
    assert.equal(await rows.count(), 2);

    dialogs.answerNextConfirm(true);
    await dialogs.during(() => deleteButton.click());
    await page.getByText('License count decreased by 2 licenses.').waitFor();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=history-row]').length === 1);
  });

  step('an empty pool shows only the pool header and its hint', async () => {
    const rows = page.getByTestId('history-row');
    await rows.first().getByRole('button', { name: 'disable' }).click();
    await page.getByText('License count decreased by 3 licenses.').waitFor();
    await rows.first().getByRole('button', { name: 'enable' }).waitFor();
    await page.getByRole('button', { name: 'Close' }).click();

    await page.getByText('No licenses available').waitFor();
    assert.equal(await page.getByRole('heading', { name: 'Licenses In Use' }).count(), 0);
    assert.equal(await page.getByTestId('pool-item').count(), 0);

    await chooseFromMenu('License Import History');
    await rows.first().getByRole('button', { name: 'enable' }).click();
    await page.getByText('License count increased by 3 licenses.').waitFor();
  });

  step('the debug log shows the license server output and closes back to the history', async () => {
    await chooseFromMenu('Debug Log');
    const log = page.getByTestId('debug-log');
    await page.waitForFunction(() => document.querySelector('[data-testid=debug-log]')?.value.length > 0);
    assert.equal(await log.getAttribute('readonly'), '');
    await capture('debug-log');

    await page.getByRole('button', { name: 'Close' }).click();
    await page.getByRole('heading', { name: 'License Import History' }).waitFor();
    await page.getByRole('button', { name: 'Close' }).click();
    await text('dashboard').waitFor();
  });

  step('the password dialog checks its fields and changes the password', async () => {
    await chooseFromMenu('Change Password');
    const dialog = text('password-dialog');
    await dialog.waitFor();
    await capture('password-dialog');

    const cases = [
      ['', 'something', '', 'Password confirmation does not match the password.'],
      ['', '', '', 'Please enter a new password'],
      ['wrong-old', NEW_PASSWORD, NEW_PASSWORD, 'Unable to change password: old password does not match\n'],
    ];
    for (const [old, fresh, confirm, message] of cases) {
      await dialog.getByLabel('Current Password').fill(old);
      await dialog.getByLabel('New Password', { exact: true }).fill(fresh);
      await dialog.getByLabel('Confirm New Password').fill(confirm);
      const save = () => dialog.getByRole('button', { name: 'Save' }).click();
      assert.equal((await dialogs.during(save)).message, message);
      assert.ok(await dialog.isVisible(), 'the dialog stays open');
    }

    await dialog.getByLabel('Current Password').fill(PASSWORD);
    const enter = () => dialog.getByLabel('Confirm New Password').press('Enter');
    assert.equal((await dialogs.during(enter)).message, 'Password was changed successfully.');
    await dialog.waitFor({ state: 'detached' });

    // Reopened, the fields start empty.
    await chooseFromMenu('Change Password');
    assert.equal(await text('password-dialog').getByLabel('New Password', { exact: true }).inputValue(), '');
    await page.getByRole('button', { name: 'Cancel' }).click();
    await text('password-dialog').waitFor({ state: 'detached' });
  });

  step('stopping and starting the license server switches the view', async () => {
    await chooseFromMenu('Shutdown License Manager');
    const offline = page.getByRole('heading', { name: 'The License Manager is not running.' });
    await reloadUntilVisible(offline);
    assert.equal(await text('port-indicator').innerText(), 'Service not running');
    await page.getByRole('button', { name: 'Open options' }).click();
    const entries = await page.getByRole('menuitem').allInnerTexts();
    assert.deepEqual(entries, ['License Import History', 'Debug Log', 'Usage', 'Activity', 'Change Password', 'Sign out']);
    await page.keyboard.press('Escape');
    await capture('stopped');

    await page.getByRole('button', { name: 'Start License Manager' }).click();
    await reloadUntilVisible(text('dashboard'));
  });

  step('signing out returns to sign-in and the browser loses its session', async () => {
    const hasSession = async () =>
      (await browser.context.cookies()).some((c) => c.name === 'kivo-session');
    assert.ok(await hasSession(), 'signed in with a session cookie');

    // A status refresh still on its way could show the notification again
    // after the sign-out has hidden it.
    await idle();
    await chooseFromMenu('Sign out');
    await page.getByLabel('Password Required').waitFor();
    // Hidden by the sign-out; its fade may still be running.
    await notification().waitFor({ state: 'detached' });
    assert.equal(await hasSession(), false);
    // The browser's own requests are refused from now on.
    const answer = await browser.context.request.get(server.url + '/api/status');
    assert.equal(answer.status(), 401);
    assert.equal(await answer.text(), 'Please login.\n');

    await signIn(PASSWORD);
    await page.getByText('Invalid password.').waitFor();
    await signIn(NEW_PASSWORD);
    await text('dashboard').waitFor();
  });

  step('a server that goes away opens the connection error dialog', async () => {
    await idle();
    await server.stop();
    await chooseFromMenu('License Import History');
    const dialog = text('connection-error');
    await dialog.waitFor();
    assert.match(await dialog.innerText(), /Connection Error\s+Unable to communicate with the server\./);
    await page.keyboard.press('Escape');
    await page.waitForTimeout(200);
    assert.ok(await dialog.isVisible(), 'only a reload closes it');
    await dialog.getByRole('button', { name: 'Reload the page' }).waitFor();
  });
});
