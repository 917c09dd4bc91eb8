// The web interface in a real browser against a real `kivo-sandbox serve`.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  PASSWORD,
  dashboardShown,
  launchBrowser,
  noticeSays as noticeOf,
  openFromMenu,
  prepareSandbox,
  rlmutil,
  screenshot,
  seriousAxeViolations,
  settled as settledPage,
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
const notification = () => text('notice');
const noticeSays = (...parts) => noticeOf(page, ...parts);
const chooseFromMenu = (entry) => openFromMenu(page, entry);

async function signIn(password) {
  const field = page.getByLabel('Password Required');
  await field.fill(password);
  await field.press('Enter');
}

const settled = () => settledPage(page);

// axe-core on the view as it stands, and its contrast in the dark scheme.
async function checkView(view) {
  await settled();
  await expectNoSeriousAxeViolations(view);
  // The same view in the dark scheme must read as well.
  await page.emulateMedia({ colorScheme: 'dark' });
  await settled();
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
  await dashboardShown(page);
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
    await checkView('sign-in');

    await signIn('not-the-password');
    await page.getByText('Invalid password.').waitFor();
    assert.equal(await page.getByLabel('Password Required').getAttribute('aria-invalid'), 'true');

    await signIn(PASSWORD);
    await dashboardShown(page);
    // A sign-in is no change of the pool: nothing to report.
    await idle();
    assert.equal(await notification().count(), 0);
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
    assert.match(await usage.innerText(), /2\s+seats of\s+brivex_cad\s+, held by\s+ws-eng-04/);

    await checkView('dashboard');

    // At phone width nothing runs off the side.
    await page.setViewportSize({ width: 375, height: 800 });
    await settled();
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 375));
    await page.setViewportSize({ width: 1280, height: 900 });

    await page.getByRole('button', { name: 'Register a new license' }).click();
    const register = text('register-dialog');
    await register.waitFor();
    assert.match(await text('register-hostid').innerText(), /^[0-9a-f]{12}$/);
    await checkView('register-dialog');
    await page.keyboard.press('Escape');
    await register.waitFor({ state: 'detached' });
  });

  step('an upload and a reread report how the pool changed', async () => {
    await page.getByTestId('upload-input').first().setInputFiles({
      name: 'new.lic',
      mimeType: 'application/octet-stream',
      buffer: Buffer.from(UPLOADED),
    });
    // The server's own answer, then what changed, product by product.
    await noticeSays('Added license file: new.lic', 'license files reread', 'brivex_flow: added (2 seats)', 'brivex_mesh: added (4 seats)');
    assert.equal(await text('notice-title').innerText(), 'License file uploaded');
    assert.equal(await page.getByTestId('pool-item').count(), 5);

    await page.getByRole('button', { name: 'Dismiss' }).click();
    await notification().waitFor({ state: 'detached' });
    await chooseFromMenu('Reread License Pool');
    await noticeSays('License pool reread', 'No change to the license pool.');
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
    await checkView('history');

    const uploaded = rows.nth(1); // newest last
    // Shown under the name it was uploaded as; the buttons name the stored file.
    assert.equal(await uploaded.getByTestId('file-title').innerText(), 'new.lic');
    const name = await uploaded.getByTestId('file-name').innerText();
    assert.match(name, /^\d+\.lic$/);
    // The full digest is on hover; every button names its file.
    assert.match(await uploaded.getByTestId('digest').getAttribute('title'), /^SHA-256 [0-9a-f]{64}$/);
    await uploaded.getByRole('button', { name: `Disable ${name}`, exact: true }).waitFor();
    await uploaded.getByRole('button', { name: `Delete ${name}`, exact: true }).waitFor();
    // Enter on disable: the pool notice names the change, and the focus stays
    // on the row, now on its enable button.
    await uploaded.getByRole('button', { name: `Disable ${name}` }).focus();
    await page.keyboard.press('Enter');
    await noticeSays(`${name} disabled`, 'brivex_flow: removed (2 seats)', 'brivex_mesh: removed (4 seats)');
    await rows.nth(1).getByRole('button', { name: `Enable ${name}` }).waitFor();
    await page.waitForFunction((n) => document.activeElement?.getAttribute('aria-label') === `Enable ${n}`, name);

    await rows.nth(1).getByRole('button', { name: 'enable' }).click();
    await noticeSays(`${name} enabled`, 'brivex_flow: added (2 seats)');
    await rows.nth(1).getByRole('button', { name: 'disable' }).waitFor();

    // Deleting asks in the console's own dialog, naming the file; no browser dialog.
    const seen = dialogs.seen.length;
    const deleteButton = rows.nth(1).getByRole('button', { name: /^Delete/ });
    const ask = page.getByTestId('delete-dialog');
    await deleteButton.click();
    await ask.waitFor();
    assert.equal(await ask.getByRole('heading').innerText(), `Delete ${name}?`);
    assert.match(await ask.getByTestId('delete-question').innerText(), new RegExp(`^${name.replace('.', '\\.')} \\(uploaded as new\\.lic\\) is removed .* There is no undo\\.$`));
    await ask.getByRole('button', { name: 'Cancel' }).click();
    await ask.waitFor({ state: 'detached' });
    assert.equal(await rows.count(), 2);

    await deleteButton.click();
    await ask.getByRole('button', { name: 'Delete' }).click();
    assert.equal(dialogs.seen.length, seen, 'no browser dialog');
    await noticeSays(`${name} deleted`, 'brivex_mesh: removed (4 seats)');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=history-row]').length === 1);
  });

  step('an empty pool shows only the pool header and its hint', async () => {
    const rows = page.getByTestId('history-row');
    await rows.first().getByRole('button', { name: 'disable' }).click();
    await noticeSays('disabled', 'brivex_cad: removed (10 seats)', 'brivex_sim: removed (uncounted)', 'brivex_view: removed (5 seats)');
    await rows.first().getByRole('button', { name: 'enable' }).waitFor();
    await page.getByRole('button', { name: 'Close' }).click();

    await page.getByText('No licenses available').waitFor();
    assert.equal(await page.getByRole('heading', { name: 'Licenses In Use' }).count(), 0);
    assert.equal(await page.getByTestId('pool-item').count(), 0);

    await chooseFromMenu('License Import History');
    await rows.first().getByRole('button', { name: 'enable' }).click();
    await noticeSays('enabled', 'brivex_cad: added (10 seats)');
  });

  step('the debug log shows the license server output and closes back to the history', async () => {
    await chooseFromMenu('Debug Log');
    const log = page.getByTestId('debug-log');
    await page.waitForFunction(() => document.querySelector('[data-testid=debug-log]')?.value.length > 0);
    assert.equal(await log.getAttribute('readonly'), '');
    await checkView('debug-log');

    // Escape in the filter clears it first; the next one closes the log,
    // back to the history it was opened over.
    const filter = page.getByTestId('log-filter');
    await filter.fill('no such line');
    await filter.press('Escape');
    assert.equal(await filter.inputValue(), '');
    assert.equal(await page.getByRole('heading', { name: 'Debug Log' }).count(), 1);
    await filter.press('Escape');
    await page.getByRole('heading', { name: 'License Import History' }).waitFor();
    await page.getByRole('button', { name: 'Close' }).click();
    await dashboardShown(page);
  });

  step('the password dialog checks its fields and changes the password', async () => {
    await chooseFromMenu('Change Password');
    const dialog = text('password-dialog');
    await dialog.waitFor();
    await checkView('password-dialog');

    const cases = [
      ['', 'something', '', 'Password confirmation does not match the password.'],
      ['', '', '', 'Please enter a new password'],
      ['wrong-old', NEW_PASSWORD, NEW_PASSWORD, 'Unable to change password: old password does not match'],
    ];
    // Each refusal is said in the form, not in a browser alert.
    for (const [old, fresh, confirm, message] of cases) {
      await dialog.getByLabel('Current Password').fill(old);
      await dialog.getByLabel('New Password', { exact: true }).fill(fresh);
      await dialog.getByLabel('Confirm New Password').fill(confirm);
      await dialog.getByRole('button', { name: 'Save' }).click();
      await dialog.getByRole('alert').filter({ hasText: message }).waitFor();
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

  step('stopping asks first, naming the seats in use; stop and start are reported as such', async () => {
    // The disabled files took the earlier checkouts with them.
    rlmutil('standin', 'checkout', 'brivex_cad', 'ws-eng-04', '2');
    await text('refresh').click();
    await text('usage-row').waitFor();
    await chooseFromMenu('Shutdown License Manager');
    const ask = text('stop-dialog');
    await ask.waitFor();
    assert.equal(await text('stop-question').innerText(), '2 seats are in use by 1 host. Shutting down drops them.');
    await checkView('stop-dialog');
    await ask.getByRole('button', { name: 'Cancel' }).click();
    await ask.waitFor({ state: 'detached' });
    assert.equal(await text('dashboard').count(), 1, 'still running');

    await chooseFromMenu('Shutdown License Manager');
    await text('stop-dialog').getByRole('button', { name: 'Shut down' }).click();
    const offline = page.getByRole('heading', { name: 'The License Manager is not running.' });
    await offline.waitFor({ timeout: 20000 });
    assert.equal(await text('notice-title').innerText(), 'The license server was stopped.');
    assert.equal(await page.getByTestId('notice-line').count(), 0);
    assert.equal(await text('port-indicator').innerText(), 'Service not running');
    await page.getByRole('button', { name: 'Open options' }).click();
    const entries = await page.getByRole('menuitem').allInnerTexts();
    assert.deepEqual(entries, ['License Import History', 'Debug Log', 'Usage', 'Checkouts', 'Activity', 'Accounts', 'Notifications', 'Change Password', 'Sign out']);
    await page.keyboard.press('Escape');
    await checkView('stopped');

    await page.getByRole('button', { name: 'Start License Manager' }).click();
    await dashboardShown(page, 20000);
    assert.equal(await text('notice-title').innerText(), 'The license server was started.');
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
    await dashboardShown(page);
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
