// Named accounts in a real browser against a real `kivo-sandbox serve`: what
// the console offers each role, and an administrator managing the accounts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  DEMO_LICENSES,
  PASSWORD,
  config,
  dashboardShown,
  launchBrowser,
  openFromMenu,
  prepareSandbox,
  screenshot,
  seriousAxeViolations,
  settled,
  startServer,
} from './harness.mjs';

const ACCOUNT_PASSWORD = 'account-Password-3';

// One request to the server's API from outside the browser.
function request(url, method, body, cookie) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const req = https.request(
      url,
      {
        method,
        rejectUnauthorized: false,
        headers: {
          ...(data ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } : {}),
          ...(cookie ? { Cookie: cookie } : {}),
        },
      },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (c) => (text += c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
      },
    );
    req.on('error', reject);
    req.end(data);
  });
}

// Adds accounts as the shared password would, through the API.
async function addAccounts(url, accounts) {
  const login = await request(`${url}/auth/login`, 'POST', { password: PASSWORD });
  assert.equal(login.status, 200, login.text);
  const cookie = login.headers['set-cookie'].map((c) => c.split(';')[0]).join('; ');
  for (const [name, role] of accounts) {
    const added = await request(`${url}/api/users`, 'POST', { name, role, password: ACCOUNT_PASSWORD }, cookie);
    assert.equal(added.status, 200, added.text);
  }
}

async function signIn(page, user, password) {
  await page.getByLabel('Account name').fill(user);
  const field = page.getByLabel('Password Required');
  await field.fill(password);
  await field.press('Enter');
  await dashboardShown(page, 20000);
}

const menuEntries = async (page) => {
  await page.getByRole('button', { name: /^Open options/ }).click();
  const entries = await page.getByRole('menuitem').allInnerTexts();
  await page.keyboard.press('Escape');
  return entries.map((e) => e.trim());
};

async function noSeriousFindings(page, what) {
  await settled(page);
  const found = await seriousAxeViolations(page);
  assert.deepEqual(found, [], `${what}: ${JSON.stringify(found, null, 1)}`);
}

// The history's controls of the first file: [upload, toggle, delete] offered.
async function historyControls(page) {
  await openFromMenu(page, 'License Import History');
  const row = page.getByTestId('history-row').first();
  await row.waitFor();
  const offered = [
    await page.getByTestId('upload').count(),
    await row.locator('[data-toggle]').count(),
    await row.getByRole('button', { name: /^Delete / }).count(),
  ].map((n) => n > 0);
  await page.getByRole('button', { name: 'Close' }).click();
  await dashboardShown(page);
  return offered;
}

describe('named accounts in the console', { concurrency: false }, () => {
  let server;
  const browsers = [];
  const pageErrors = [];

  async function newPage(options) {
    const browser = await launchBrowser(options);
    browsers.push(browser);
    const page = browser.context.pages()[0] ?? (await browser.context.newPage());
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.goto(server.url + '/');
    return page;
  }

  before(async () => {
    prepareSandbox(DEMO_LICENSES);
    // No accounts but the shared password's, as on a new appliance.
    fs.rmSync(path.join(config.root, 'var', 'lib', 'kivo'), { recursive: true, force: true });
    server = await startServer();
    await addAccounts(server.url, [
      ['vera', 'viewer'],
      ['olga', 'operator'],
    ]);
  });
  after(async () => {
    for (const b of browsers) await b.close();
    await server?.stop();
  });

  // Each role: the header, the menu, the history's controls, and the views
  // beyond it said in place rather than opened.
  const ROLES = [
    {
      user: 'vera',
      role: 'Viewer',
      menu: ['License Import History', 'Debug Log', 'Usage', 'Checkouts', 'Change Password', 'Sign out'],
      history: [false, false, false],
      refused: [['#/activity', 'Viewer accounts cannot read the activity trail.'], ['#/accounts', 'Viewer accounts cannot manage the accounts.']],
    },
    {
      user: 'olga',
      role: 'Operator',
      menu: ['Reread License Pool', 'Shutdown License Manager', 'License Import History', 'Debug Log', 'Usage', 'Checkouts', 'Activity', 'Change Password', 'Sign out'],
      history: [true, true, false],
      refused: [['#/accounts', 'Operator accounts cannot manage the accounts.']],
    },
  ];

  for (const want of ROLES) {
    test(`${want.user}, ${want.role.toLowerCase()}, is offered only what the role may do`, async () => {
      const page = await newPage({ viewport: { width: 390, height: 844 } });
      try {
        await signIn(page, want.user, ACCOUNT_PASSWORD);
        assert.equal(await page.getByTestId('signed-in-user').innerText(), want.user);
        assert.equal(await page.getByTestId('signed-in-role').innerText(), want.role);
        assert.deepEqual(await menuEntries(page), want.menu);
        // The upload form of the dashboard's pool, as the history's.
        assert.equal((await page.getByTestId('upload').count()) > 0, want.history[0]);
        assert.deepEqual(await historyControls(page), want.history);
        await noSeriousFindings(page, `${want.user}'s dashboard`);

        for (const [hash, reason] of want.refused) {
          await page.goto(server.url + '/' + hash);
          await page.getByTestId('view-refused').waitFor();
          assert.equal(await page.getByTestId('view-refused').locator('p').innerText(), reason);
          await noSeriousFindings(page, `${want.user} at ${hash}`);
          await page.getByRole('button', { name: 'Close' }).click();
          await dashboardShown(page);
        }
        assert.deepEqual(pageErrors, []);
      } catch (err) {
        await screenshot(page, 'failed-step').catch(() => {});
        throw err;
      }
    });
  }

  test('an administrator adds an account, changes its role, resets its password and removes it, each ending its sessions', async () => {
    const admin = await newPage();
    try {
      // The shared password, no name: the sign-in of a site without accounts.
      const field = admin.getByLabel('Password Required');
      await field.fill(PASSWORD);
      await field.press('Enter');
      await dashboardShown(admin, 20000);
      assert.equal(await admin.getByTestId('signed-in-user').innerText(), 'admin');
      assert.equal(await admin.getByTestId('signed-in-role').innerText(), 'Administrator');
      assert.deepEqual(await historyControls(admin), [true, true, true]);

      await openFromMenu(admin, 'Accounts');
      const row = (name) => admin.locator(`[data-testid=account-row][data-name="${name}"]`);
      await row('olga').waitFor();
      assert.deepEqual(
        await admin.getByTestId('account-name').allInnerTexts(),
        ['admin', 'olga', 'vera'],
      );
      // The built-in account keeps its role; its password, the shared one,
      // may be reset, which says that it signs everyone else out.
      assert.deepEqual(await row('admin').getByRole('button').allInnerTexts(), ['password']);
      await row('admin').getByRole('button', { name: 'Reset the shared password' }).click();
      const sharedDialog = admin.getByTestId('account-dialog');
      await sharedDialog.getByText('Reset the shared password?').waitFor();
      assert.match(await sharedDialog.getByTestId('account-dialog-effect').innerText(), /Everyone else is signed out/);
      await sharedDialog.getByRole('button', { name: 'Cancel' }).click();
      await sharedDialog.waitFor({ state: 'detached' });

      // A name in use is refused in place, in the server's words.
      await admin.getByLabel('Name', { exact: true }).fill('vera');
      await admin.getByLabel('Password', { exact: true }).fill(ACCOUNT_PASSWORD);
      await admin.getByLabel('Confirm Password', { exact: true }).fill(ACCOUNT_PASSWORD);
      await admin.getByRole('button', { name: 'Add account' }).click();
      await admin.waitForFunction(() => document.querySelector('#add-account-problem')?.textContent.trim() !== '');
      assert.equal(await row('vera').getAttribute('data-role'), 'viewer');

      await admin.getByLabel('Name', { exact: true }).fill('nina');
      await admin.getByLabel('Role', { exact: true }).selectOption('operator');
      await admin.getByRole('button', { name: 'Add account' }).click();
      await row('nina').waitFor();
      assert.equal(await row('nina').getAttribute('data-role'), 'operator');
      assert.match(await admin.getByTestId('accounts-done').innerText(), /nina was added as operator/);
      await noSeriousFindings(admin, 'the Accounts view');
      await admin.emulateMedia({ colorScheme: 'dark' });
      await settled(admin);
      const dark = await seriousAxeViolations(admin, ['color-contrast']);
      await admin.emulateMedia({ colorScheme: 'light' });
      assert.deepEqual(dark, [], `the Accounts view (dark): ${JSON.stringify(dark, null, 1)}`);

      // The new account signs in elsewhere, as an operator.
      const nina = await newPage();
      await signIn(nina, 'nina', ACCOUNT_PASSWORD);
      assert.equal(await nina.getByTestId('signed-in-role').innerText(), 'Operator');

      // The change is confirmed in a dialog that names the account and says
      // what it does to its sessions.
      await row('nina').getByRole('button', { name: 'Change the role of nina' }).click();
      const dialog = admin.getByTestId('account-dialog');
      await dialog.waitFor();
      await admin.getByRole('dialog', { name: 'Change the role of nina?' }).waitFor();
      assert.match(await admin.getByTestId('account-dialog-effect').innerText(), /Every session of nina ends at once/);
      await noSeriousFindings(admin, 'the role dialog');
      await dialog.getByLabel('Viewer').check();
      await dialog.getByRole('button', { name: 'Change role' }).click();
      await dialog.waitFor({ state: 'detached' });
      await admin.waitForFunction(
        () => document.querySelector('[data-testid=account-row][data-name="nina"]')?.dataset.role === 'viewer',
      );

      // Nina's next request finds her session ended.
      await nina.getByTestId('refresh').click();
      await nina.getByLabel('Password Required').waitFor();

      // A reset password is typed twice; nina then signs in with it, now a viewer.
      const fresh = 'reset-Password-4';
      await row('nina').getByRole('button', { name: 'Reset the password of nina' }).click();
      await dialog.getByLabel('New Password', { exact: true }).fill(fresh);
      await dialog.getByLabel('Confirm New Password').fill(`${fresh}x`);
      await dialog.getByRole('button', { name: 'Reset password' }).click();
      assert.equal(await dialog.getByLabel('Confirm New Password').getAttribute('aria-invalid'), 'true');
      await dialog.getByLabel('Confirm New Password').fill(fresh);
      await dialog.getByRole('button', { name: 'Reset password' }).click();
      await dialog.waitFor({ state: 'detached' });
      await signIn(nina, 'nina', fresh);
      assert.equal(await nina.getByTestId('signed-in-role').innerText(), 'Viewer');

      // Removing asks too, and the row goes.
      await row('nina').getByRole('button', { name: 'Remove the account nina' }).click();
      await dialog.getByRole('button', { name: 'Remove account' }).click();
      await row('nina').waitFor({ state: 'detached' });
      await nina.getByTestId('refresh').click();
      await nina.getByLabel('Password Required').waitFor();

      // The shared password, reset from the admin row: whoever reset it goes
      // on signed in; the old one no longer signs in, the new one does.
      const shared = 'shared-Password-5';
      await row('admin').getByRole('button', { name: 'Reset the shared password' }).click();
      await dialog.getByLabel('New Password', { exact: true }).fill(shared);
      await dialog.getByLabel('Confirm New Password').fill(shared);
      await dialog.getByRole('button', { name: 'Reset password' }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.match(await admin.getByTestId('accounts-done').innerText(), /shared password was changed/);
      assert.equal(await row('admin').getAttribute('data-role'), 'admin');
      assert.equal(await admin.getByLabel('Password Required').count(), 0);
      assert.equal((await request(`${server.url}/auth/login`, 'POST', { password: PASSWORD })).status, 401);
      await signIn(nina, '', shared);
      assert.equal(await nina.getByTestId('signed-in-user').innerText(), 'admin');
      assert.deepEqual(pageErrors, []);
    } catch (err) {
      await screenshot(admin, 'failed-step').catch(() => {});
      throw err;
    }
  });
});
