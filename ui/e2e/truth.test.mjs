// The console tells the truth about a license server that is slow, fails or
// prints a report it cannot fully read: against a real `kivo-sandbox serve
// --no-password` whose stand-in is steered with fault files, in both colour
// schemes at desktop and phone widths.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  config,
  dashboardShown,
  DEMO_LICENSES,
  launchBrowser,
  noticeSays as noticeOf,
  openFromMenu as openFromMenuOf,
  prepareSandbox,
  rlmutil,
  screenshot,
  seriousAxeViolations,
  settled as settledPage,
  startServer,
  trackRequests,
  WIDTHS,
} from './harness.mjs';

const DEMO = DEMO_LICENSES['1700000000.lic'];
const binDir = () => path.join(config.root, 'usr', 'brivex', 'bin');

// A fault file of the stand-in (standin/README.md); `null` removes it.
function fault(name, lines) {
  const file = path.join(binDir(), `${name}.fault`);
  if (lines === null) fs.rmSync(file, { force: true });
  else fs.writeFileSync(file, lines.join('\n') + '\n');
}
// A value of a fault file: line ends, tabs and backslashes escaped.
const escaped = (text) => text.replace(/\\/g, '\\\\').replace(/\n/g, '\\n').replace(/\t/g, '\\t').replace(/\r/g, '\\r');

let server;
let browser;
let page;
let idle;
const pageErrors = [];
const byTestId = (id) => page.getByTestId(id);

const settled = () => settledPage(page);
const openFromMenu = (entry) => openFromMenuOf(page, entry);
const noticeSays = (...parts) => noticeOf(page, ...parts);

// The page as it stands, at both widths in both schemes: no serious axe
// finding, nothing wider than a phone.
async function everyWay(label) {
  for (const size of WIDTHS) {
    await page.setViewportSize(size);
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await settled();
      await screenshot(page, `truth-${label}-${scheme}-${size.name}`);
      const found = await seriousAxeViolations(page);
      assert.deepEqual(found, [], `${label} ${scheme} ${size.name}: ${JSON.stringify(found, null, 1)}`);
      if (size.name === 'phone') {
        assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390), `${label} ${scheme}: too wide`);
      }
    }
  }
  await page.emulateMedia({ colorScheme: null });
  await page.setViewportSize(WIDTHS[0]);
}

async function dashboard() {
  await page.goto(server.url + '/');
  await dashboardShown(page, 20000);
  await idle();
}

describe('a console that tells the truth', { concurrency: false }, () => {
  before(async () => {
    prepareSandbox(DEMO_LICENSES);
    server = await startServer({ noPassword: true });
    browser = await launchBrowser({ viewport: WIDTHS[0] });
    page = browser.context.pages()[0] ?? (await browser.context.newPage());
    page.on('pageerror', (err) => pageErrors.push(err.message));
    idle = trackRequests(page);
    for (let i = 0; ; i++) {
      try {
        rlmutil('standin', 'checkout', 'widget', 'ws-eng-04', '2');
        break;
      } catch (err) {
        if (i > 50) throw err;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  });

  after(async () => {
    for (const name of ['rlmutil.rlmstat', 'rlm']) fault(name, null);
    await browser?.close();
    await server?.stop();
    assert.deepEqual(pageErrors, []);
  });

  test('a slow utility keeps the page signed in and busy, then shows the dashboard', async () => {
    fault('rlmutil.rlmstat', ['sleep_before=5']);
    await page.addInitScript(() => {
      window.__screens = [];
      new MutationObserver(() => {
        const view = document.querySelector('main')?.dataset.view;
        if (view && window.__screens.at(-1) !== view) window.__screens.push(view);
      }).observe(document, { childList: true, subtree: true, attributes: true });
    });
    await page.goto(server.url + '/');
    await byTestId('loading').waitFor();
    // A slow answer is said as one, with its seconds, not as a lost connection.
    const wait = byTestId('status-wait').locator('span[aria-hidden="true"]');
    await wait.waitFor({ timeout: 20000 });
    assert.match(await wait.innerText(), /^still waiting for the license server \(\d+ s\)$/);
    await dashboardShown(page, 20000);
    fault('rlmutil.rlmstat', null);
    assert.equal(await byTestId('status-wait').count(), 0);
    const screens = await page.evaluate(() => window.__screens);
    assert.deepEqual(screens, ['loading', 'dashboard']);
    assert.equal(await byTestId('connection-error').count(), 0);
  });

  test('the status is dated, refreshes on request, and the auto-refresh choice is remembered', async () => {
    await dashboard();
    assert.match(await byTestId('read-at').innerText(), /^read \d\d:\d\d:\d\d · just now$/);
    assert.equal(await byTestId('auto-refresh').inputValue(), '0', 'off by default');

    // A seat returned since the page was read shows after a refresh.
    rlmutil('standin', 'checkin', 'widget', 'ws-eng-04');
    assert.equal(await byTestId('usage-row').count(), 1);
    await byTestId('refresh').click();
    await page.getByText('There are no licenses currently in use.').waitFor();

    await byTestId('auto-refresh').selectOption('30');
    assert.equal(await page.evaluate(() => localStorage.getItem('kivo.auto-refresh')), '30');
    await page.reload();
    await dashboardShown(page);
    assert.equal(await byTestId('auto-refresh').inputValue(), '30');
    await byTestId('auto-refresh').selectOption('0');
    rlmutil('standin', 'checkout', 'widget', 'ws-eng-04', '2');
  });

  test('a utility that never answers is said in place with a retry, the page signed in and its data kept', async () => {
    await dashboard();
    const readAt = await byTestId('read-at').locator('time').getAttribute('datetime');
    fault('rlmutil.rlmstat', ['sleep_before=120']);
    await byTestId('refresh').click();
    const problem = byTestId('status-problem');
    await problem.waitFor({ timeout: 30000 });
    fault('rlmutil.rlmstat', null);
    assert.equal(await byTestId('status-problem-text').innerText(), 'The license server did not answer within 15 s.');
    assert.equal(await byTestId('dashboard').count(), 1, 'the last status stays');
    assert.equal(await byTestId('read-at').locator('time').getAttribute('datetime'), readAt);
    assert.equal(await page.getByLabel('Password Required').count(), 0);
    assert.equal(await byTestId('connection-error').count(), 0);
    await everyWay('status-timeout');

    await problem.getByRole('button', { name: 'Try again' }).click();
    await problem.waitFor({ state: 'detached', timeout: 20000 });
  });

  test('a report with problems lists every one, marks its entries, and the summary says what it could not count', async (t) => {
    fault('rlmutil.rlmstat', null);
    const report = rlmutil('rlmstat', '-c', '5053@localhost', '-a');
    const messy = report
      .replace(/count: 5,/, 'count: many,')
      .replace(/at \d\d\/\d\d \d\d:\d\d/, 'at 13/45 99:99');
    assert.notEqual(messy, report);
    fault('rlmutil.rlmstat', [`output=${escaped(messy)}`]);
    t.after(() => fault('rlmutil.rlmstat', null));
    await dashboard();
    const problems = await byTestId('report-problem').allInnerTexts();
    assert.equal(problems.length, 2, problems.join('\n'));
    assert.match(problems[0], /^widget 203012\.31: unable to parse license pool line: count/);
    assert.match(problems[1], /^widget on ws-eng-04: unable to parse checkout time/);
    const widget = byTestId('pool-item').filter({ has: page.getByText('widget', { exact: true }) });
    assert.equal(await widget.getAttribute('data-problem'), 'true');
    assert.match(await widget.getByTestId('seats').innerText(), /^Seat count unknown; 2 in use$/);
    assert.equal(await byTestId('usage-row').getAttribute('data-problem'), 'true');
    const held = await byTestId('held').innerText();
    assert.match(held, /\bunknown\b/);
    assert.doesNotMatch(held, /0001|1\/1\/1|\d+ d\b/);
    assert.ok((await byTestId('summary-part').allInnerTexts()).includes('1 entry could not be counted'));
    await everyWay('report-problems');
    fault('rlmutil.rlmstat', null);
  });

  test('a screen reader hears product and count apart', async () => {
    await dashboard();
    const tree = await page.getByRole('list').filter({ has: byTestId('pool-item') }).first().ariaSnapshot();
    assert.doesNotMatch(tree, /widget5|sprocket2|gadget∞/, tree);
    assert.match(tree, /widget\s*,\s*5 seats/, tree);
    assert.match(tree, /gadget\s*,\s*uncounted/, tree);
  });

  // Said where the file was chosen: under that form, not at the top of the page.
  async function formSays(form, ...parts) {
    await page.waitForFunction(
      ([where, wanted]) => {
        const n = document.querySelector(`${where} [data-testid=upload-failure]`);
        return Boolean(n) && wanted.every((w) => n.innerText.includes(w));
      },
      [form, parts],
    );
  }

  test('uploads: a file over the limit is refused before sending; a file that is no license and the same bytes again are refused by the server; each said at the form', async () => {
    await dashboard();
    const sent = [];
    const onRequest = (r) => new URL(r.url()).pathname === '/api/licenses' && sent.push(r);
    page.on('request', onRequest);
    const pool = 'section[aria-labelledby=pool-heading]';
    // Handed over as a path: the browser reads it itself, faster than a buffer sent through the driver.
    const huge = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-e2e-upload-')), 'huge.lic');
    fs.writeFileSync(huge, Buffer.alloc(9 * 1024 * 1024, 'x'));
    await byTestId('upload-input').first().setInputFiles(huge, { timeout: 60000 });
    fs.rmSync(path.dirname(huge), { recursive: true, force: true });
    await formSays(pool, 'Upload refused', 'huge.lic is 9.0 MiB; license files may have up to 8.0 MiB.');
    await idle();
    assert.equal(sent.length, 0);
    assert.equal(await byTestId('notice').count(), 0, 'nothing said at the top of the page');
    await everyWay('upload-refused');

    const licenses = path.join(config.root, 'usr', 'brivex', 'licenses');
    const stored = () => fs.readdirSync(licenses).sort();
    const before = stored();
    const png = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000', 'hex');
    for (const [file, reason] of [
      [{ name: 'picture.png', mimeType: 'image/png', buffer: png }, 'picture.png is not a license file: it is not text'],
      [{ name: 'notes.lic', mimeType: 'text/plain', buffer: Buffer.from('HOST localhost 0 5053\nISV brivex\n') }, 'notes.lic is not a license file: it holds no license line'],
      [{ name: 'again.lic', mimeType: 'text/plain', buffer: Buffer.from(DEMO) }, 'license file already installed as 1700000000.lic'],
    ]) {
      await byTestId('upload-input').first().setInputFiles(file);
      await formSays(pool, 'Upload failed', reason);
      assert.deepEqual(stored(), before, `${file.name}: nothing stored`);
    }
    page.off('request', onRequest);
    assert.equal(sent.length, 3);
    assert.equal(await byTestId('upload-failure').getAttribute('data-kind'), 'error');
    await byTestId('upload-failure').getByRole('button', { name: 'Dismiss' }).click();
    await byTestId('upload-failure').waitFor({ state: 'detached' });

    // A second file for a product already served: the notice names the
    // product's seats before and after, and the pool shows its entries
    // together under the product with their total.
    await byTestId('upload-input').first().setInputFiles({
      name: 'more-widgets.lic',
      mimeType: 'text/plain',
      buffer: Buffer.from('LICENSE widget v203012.31 count 3 exp 2030-12-31\n'),
    });
    await noticeSays('License file uploaded', 'Added license file: more-widgets.lic', 'widget: 5 → 8 seats');
    const group = byTestId('pool-group');
    await group.waitFor();
    assert.equal(await group.getByTestId('group-total').innerText(), '2 entries · 2 of 8 seats in use');
    assert.equal(await group.getByTestId('pool-item').count(), 2);
  });

  test('a start whose server exits at once says so with its last lines; the log keeps every run, newest in view', async () => {
    await dashboard();
    // More output than the log's box shows at once.
    for (let i = 0; i < 12; i++) rlmutil('rlmreread', '-c', '5053@localhost');
    await openFromMenu('Shutdown License Manager');
    assert.equal(await byTestId('stop-question').innerText(), '2 seats are in use by 1 host. Shutting down drops them.');
    await byTestId('stop-dialog').getByRole('button', { name: 'Shut down' }).click();
    const start = page.getByRole('button', { name: 'Start License Manager' });
    await start.waitFor({ timeout: 20000 });
    await noticeSays('The license server was stopped.');

    fault('rlm', ['output=cannot open the license folder\\n', 'exit=1']);
    await start.click();
    const exit = byTestId('server-exit');
    await exit.waitFor({ timeout: 20000 }).catch(async (err) => {
      await screenshot(page, 'truth-failed-start-missing');
      throw err;
    });
    assert.match(await exit.getByRole('alert').innerText(), /^The license server exited with status 1 at \d\d:\d\d\.$/);
    await page.waitForFunction(() => document.querySelector('[data-testid=server-exit-lines]')?.textContent.includes('cannot open the license folder'));
    await everyWay('failed-start');
    fault('rlm', null);

    await exit.getByRole('link', { name: 'Open the Debug Log' }).click();
    await page.getByRole('heading', { name: 'Debug Log' }).waitFor();
    const log = byTestId('debug-log');
    await page.waitForFunction(() => document.querySelector('[data-testid=debug-log]')?.value.includes('cannot open the license folder'));
    const text = await log.inputValue();
    // Earlier runs stay, each under a line with its start time.
    const starts = text.match(/^---- license server started \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ----$/gm) ?? [];
    assert.equal(starts.length, 2, text);
    assert.ok(text.indexOf('listening') < text.lastIndexOf('---- license server started'), text);
    // Opened at the newest line.
    await page.waitForFunction(() => {
      const box = document.querySelector('[data-testid=debug-log]');
      return box.scrollHeight > box.clientHeight && box.scrollTop + box.clientHeight >= box.scrollHeight - 2;
    });
    const total = text.split('\n').filter(Boolean).length;
    assert.equal(await byTestId('log-count').innerText(), `${total} lines`);
    await byTestId('log-filter').fill('CANNOT open');
    assert.equal(await byTestId('log-count').innerText(), `1 of ${total} lines`);
    assert.equal(await log.inputValue(), 'cannot open the license folder');
    const download = page.waitForEvent('download');
    await byTestId('log-download').click();
    const file = await download;
    assert.equal(fs.readFileSync(await file.path(), 'utf8'), text + '\n');
    await everyWay('debug-log');

    await page.getByRole('button', { name: 'Close' }).click();
    await start.click();
    await dashboardShown(page, 20000);
    await noticeSays('The license server was started.');
    assert.match(await byTestId('server-details').innerText(), /running since \d\d:\d\d \((under 1|\d+) min\) · kivo \d/);
  });
});
