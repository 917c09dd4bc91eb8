// The web interface under the service's answer headers, in a real browser:
// it must work with the page's Content-Security-Policy and never trip it,
// and the session cookie must stay out of the page's reach.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { PASSWORD, dashboardShown, launchBrowser, prepareSandbox, startServer, watchDialogs } from './harness.mjs';

const LICENSES = {
  '1700000000.lic': 'LICENSE brivex_cad v209912.31 count 10 permanent\n',
};

describe('web interface under its security headers', { concurrency: false }, () => {
  let server;
  let browser;
  let page;
  let dialogs;
  const violations = [];
  const pageErrors = [];

  before(async () => {
    prepareSandbox(LICENSES);
    server = await startServer();
    browser = await launchBrowser();
    page = await browser.context.newPage();
    // Both ways a browser reports a blocked script, style, font or image: the
    // console message and the page's own violation event.
    page.on('console', (m) => {
      if (/Content Security Policy|Refused to/i.test(m.text())) violations.push(m.text());
    });
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    dialogs = watchDialogs(page);
    await page.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        console.error(`Content Security Policy violation: ${e.violatedDirective} ${e.blockedURI}`);
      });
    });
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('the page carries the policy and works under it without a violation', async () => {
    const answer = await page.goto(server.url + '/');
    const headers = answer.headers();
    assert.match(headers['content-security-policy'], /^default-src 'self'; script-src 'self' 'sha256-[^']+'; object-src 'none';/);
    assert.equal(headers['x-frame-options'], 'DENY');
    assert.equal(headers['referrer-policy'], 'no-referrer');
    assert.equal(headers['x-content-type-options'], 'nosniff');

    const field = page.getByLabel('Password Required');
    await field.fill(PASSWORD);
    await field.press('Enter');
    await page.getByRole('button', { name: 'Open options' }).waitFor();
    await dashboardShown(page);

    // Every view: each loads its own parts (icons, dialogs, the log), and
    // each closes with its button and with Escape.
    for (const entry of ['License Import History', 'Debug Log', 'Usage', 'Checkouts', 'Activity', 'Accounts', 'Notifications']) {
      for (const close of ['button', 'Escape']) {
        await page.getByRole('button', { name: 'Open options' }).click();
        await page.getByRole('menuitem', { name: entry }).click();
        await page.getByRole('button', { name: 'Close' }).first().waitFor();
        if (close === 'button') await page.getByRole('button', { name: 'Close' }).first().click();
        else await page.keyboard.press('Escape');
        await page.getByTestId('dashboard').waitFor();
      }
    }
    // The font and style sheet really loaded (a blocked font falls back silently).
    const fontsLoaded = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.status === 'loaded').length;
    });
    assert.ok(fontsLoaded > 0, 'no web font loaded');
    assert.ok(await page.evaluate(() => document.styleSheets.length > 0), 'no style sheet');

    assert.deepEqual(violations, []);
    assert.deepEqual(pageErrors, []);
  });

  test('the session cookie is out of the page scripts\' reach and HTTPS only', async () => {
    assert.equal(await page.evaluate(() => document.cookie), '');
    const cookies = await browser.context.cookies(server.url);
    const session = cookies.find((c) => c.name === 'kivo-session');
    assert.ok(session, 'no session cookie');
    assert.equal(session.httpOnly, true);
    assert.equal(session.secure, true);
    assert.equal(session.sameSite, 'Strict');
  });

  test('the device cookie that marks a known browser is as closed as the session\'s', async () => {
    const cookies = await browser.context.cookies(server.url);
    const device = cookies.find((c) => c.name === 'kivo-device');
    assert.ok(device, 'no device cookie');
    assert.equal(device.httpOnly, true);
    assert.equal(device.secure, true);
    assert.equal(device.sameSite, 'Strict');
    assert.ok(device.expires * 1000 > Date.now() + 300 * 86400 * 1000, 'long-lived');
  });

  test('password change refusals are shown at the form, with the field marked', async () => {
    await page.getByRole('button', { name: 'Open options' }).click();
    await page.getByRole('menuitem', { name: 'Change Password' }).click();
    const dialog = page.getByTestId('password-dialog');
    const problem = dialog.getByRole('alert');
    const alertsBefore = dialogs.seen.length;
    const cases = [
      [PASSWORD, 'seven77', 'New Password', 'Unable to change password: new password must be at least 8 characters long'],
      [PASSWORD, '        ', 'New Password', 'The new password must not be only blanks.'],
      ['not-the-password', 'long-enough-1', 'Current Password', 'Unable to change password: old password does not match'],
    ];
    for (const [old, fresh, field, message] of cases) {
      await dialog.getByLabel('Current Password').fill(old);
      await dialog.getByLabel('New Password', { exact: true }).fill(fresh);
      await dialog.getByLabel('Confirm New Password').fill(fresh);
      await dialog.getByRole('button', { name: 'Save' }).click();
      await problem.filter({ hasText: message }).waitFor();
      const marked = dialog.getByLabel(field, { exact: true });
      assert.equal(await marked.getAttribute('aria-invalid'), 'true', message);
      assert.ok(await dialog.isVisible(), 'the dialog stays open');
    }
    assert.equal(dialogs.seen.length, alertsBefore, 'no browser alert');
    // Escape closes it and gives the focus back to what opened it.
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.ok(await page.getByRole('button', { name: 'Open options' }).evaluate((el) => el === document.activeElement), 'the focus is back on the menu');
    assert.deepEqual(violations, []);
  });

  // The head's script preloads the history before the page knows it has no
  // session; that refused answer must not be what the view gets once signed in.
  test('a page opened on the history without a session shows the history after signing in', async () => {
    await browser.context.clearCookies();
    await page.goto('about:blank');
    await page.goto(server.url + '/#/history');
    const field = page.getByLabel('Password Required');
    await field.fill(PASSWORD);
    await field.press('Enter');
    await page.getByTestId('history-row').first().waitFor();
    assert.equal(await page.getByRole('heading', { name: 'License Import History' }).count(), 1);
    assert.deepEqual(violations, []);
    assert.deepEqual(pageErrors, []);
  });

  // An unknown browser that keeps failing is told to wait, in the server's
  // words, with the seconds counting down, and cannot send meanwhile; the
  // right password works once the wait is over.
  test('a refused sign-in shows the wait and counts it down', async () => {
    await browser.context.clearCookies();
    await page.goto('about:blank');
    await page.goto(server.url + '/');
    const field = page.getByLabel('Password Required');
    const button = page.getByRole('button', { name: 'Sign in' });
    const message = page.locator('#login-error');
    let seconds = 0;
    for (let i = 0; i < 20 && seconds < 3; i++) {
      await button.waitFor({ state: 'visible' });
      await page.waitForFunction(() => !document.querySelector('form button[type=submit]').disabled);
      await field.fill('not-the-password');
      const answered = page.waitForResponse((r) => r.url().endsWith('/auth/login'));
      await field.press('Enter');
      const status = (await answered).status();
      if (status !== 429) continue;
      await message.filter({ hasText: /try again in/ }).waitFor();
      seconds = Number(/try again in (\d+) second/.exec(await message.textContent())?.[1] ?? 0);
    }
    assert.ok(seconds >= 3, `no wait of several seconds came (last ${seconds})`);
    assert.match(await message.textContent(), /^too many failed logins, try again in \d+ seconds?$/);
    assert.equal(await button.isDisabled(), true);
    assert.equal(await button.getAttribute('aria-busy'), 'true');
    // The count goes down while the page waits.
    await page.waitForFunction(
      (start) => {
        const m = /try again in (\d+) second/.exec(document.querySelector('#login-error').textContent);
        return m && Number(m[1]) < start;
      },
      seconds,
      { timeout: 20000 },
    );
    // At the end the form takes the right password again.
    await page.waitForFunction(() => !document.querySelector('form button[type=submit]').disabled, null, {
      timeout: 120000,
    });
    await field.fill(PASSWORD);
    await field.press('Enter');
    await dashboardShown(page);
    assert.deepEqual(violations, []);
    assert.deepEqual(pageErrors, []);
  });
});
