// The web interface under the service's answer headers, in a real browser:
// it must work with the page's Content-Security-Policy and never trip it,
// and the session cookie must stay out of the page's reach.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { PASSWORD, launchBrowser, prepareSandbox, startServer, watchDialogs } from './harness.mjs';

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
    await page.getByTestId('dashboard').waitFor();

    // Every view: each loads its own parts (icons, dialogs, the log).
    for (const entry of ['License Import History', 'Debug Log', 'Usage', 'Activity']) {
      await page.getByRole('button', { name: 'Open options' }).click();
      await page.getByRole('menuitem', { name: entry }).click();
      await page.getByRole('button', { name: 'Close' }).first().waitFor();
      await page.getByRole('button', { name: 'Close' }).first().click();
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

  test('a new password under 8 characters is refused with the server\'s reason', async () => {
    await page.getByRole('button', { name: 'Open options' }).click();
    await page.getByRole('menuitem', { name: 'Change Password' }).click();
    const dialog = page.getByTestId('password-dialog');
    await dialog.getByLabel('Current Password').fill(PASSWORD);
    await dialog.getByLabel('New Password', { exact: true }).fill('seven77');
    await dialog.getByLabel('Confirm New Password').fill('seven77');
    const save = () => dialog.getByRole('button', { name: 'Save' }).click();
    assert.equal(
      (await dialogs.during(save)).message,
      'Unable to change password: new password must be at least 8 characters long\n',
    );
    assert.ok(await dialog.isVisible(), 'the dialog stays open');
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
});
