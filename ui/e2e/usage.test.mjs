// The Usage and Activity views against a real `kivo-sandbox serve` that
// samples the stand-in's status every second into a fresh store, while the
// test checks seats out and in between samples; in both colour schemes, at
// desktop and phone widths, with axe.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  config,
  dashboardShown,
  DEMO_LICENSES,
  launchBrowser,
  prepareSandbox,
  rlmutil,
  SCHEMES,
  screenshot,
  seriousAxeViolations,
  startServer,
  trackRequests,
} from './harness.mjs';

const WIDTHS = [
  { name: 'desktop', width: 1280, height: 900 },
  { name: 'phone', width: 390, height: 844 },
];
// More than one page of the trail (the server's page is 100 events).
const REREADS = 130;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let server;
let browser;
let page;
let idle;
const pageErrors = [];

// Retries a stand-in command until the license server takes it (it serves
// its pool a moment after it starts).
async function standin(...args) {
  for (let i = 0; ; i++) {
    try {
      return rlmutil('standin', ...args);
    } catch (err) {
      if (i > 50) throw err;
      await sleep(100);
    }
  }
}

async function usage(query = '') {
  const res = await browser.context.request.get(`${server.url}/api/usage${query}`);
  assert.equal(res.status(), 200, await res.text());
  return res.json();
}

const seriesOf = (answer, product) => answer.series.find((s) => s.product === product);

// Waits (a wait, not a measurement) until the store's answer satisfies `ok`.
async function until(what, ok, query = '') {
  for (let i = 0; i < 200; i++) {
    const answer = await usage(query);
    if (ok(answer)) return answer;
    await sleep(100);
  }
  throw new Error(`the store never showed ${what}`);
}

// A chart is drawn once it comes near the screen.
async function chartDrawn(product) {
  const chart = card(product).getByTestId('usage-chart');
  await chart.scrollIntoViewIfNeeded();
  await chart.locator('canvas').first().waitFor();
}

const card = (product) => page.getByTestId('usage-product').filter({ has: page.getByTestId('usage-product-name').getByText(product, { exact: true }) });

describe('usage and activity views', { concurrency: false }, () => {
  before(async () => {
    prepareSandbox(DEMO_LICENSES);
    fs.rmSync(path.join(config.root, 'var', 'lib', 'kivo'), { recursive: true, force: true });
    server = await startServer({ noPassword: true, extraArgs: ['--sample-interval', '1'] });
    browser = await launchBrowser({ viewport: WIDTHS[0] });
    page = browser.context.pages()[0] ?? (await browser.context.newPage());
    page.on('pageerror', (err) => pageErrors.push(err.message));
    idle = trackRequests(page);

    // sprocket: both seats held (at its limit) by one host, then one given
    // back; widget: 3 of 5 on one host, 1 on another.
    await standin('checkout', 'sprocket', 'ws-eng-07', '2');
    await standin('checkout', 'widget', 'ws-eng-04', '3');
    await standin('checkout', 'widget', 'desk7', '1');
    // Held over two samples at least, so its seat-time is more than nothing.
    await until('sprocket at its limit over two samples', (a) => {
      const held = a.checkouts.find((c) => c.product === 'sprocket' && c.host === 'ws-eng-07');
      const since = held && (held.first_seen ?? held.checkout_time);
      return seriesOf(a, 'sprocket')?.points.some((p) => p.at_limit_seconds > 0) && held && Date.parse(held.last_seen) > Date.parse(since);
    });
    await standin('checkin', 'sprocket', 'ws-eng-07');
    await standin('checkout', 'sprocket', 'desk7', '1');
    await until('sprocket below its limit again', (a) => {
      const checkouts = a.checkouts.filter((c) => c.product === 'sprocket');
      return checkouts.some((c) => c.host === 'desk7') && checkouts.some((c) => c.host === 'ws-eng-07' && !c.open);
    });

    // Each reread is one event of the trail.
    for (let i = 0; i < REREADS; i++) {
      const res = await browser.context.request.post(`${server.url}/api/reread`);
      assert.equal(res.status(), 200, await res.text());
    }
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('the dashboard never loads the views\' code nor the chart; the Usage view does, and shows what the store kept', async () => {
    const scripts = [];
    page.on('request', (r) => {
      if (r.resourceType() === 'script') scripts.push(new URL(r.url()).pathname);
    });
    await page.goto(server.url + '/');
    await dashboardShown(page);
    await idle();
    const dashboardScripts = scripts.length;
    assert.ok(
      scripts.every((name) => !/\/(HistoryManager|DebugLog|UsageView|ActivityView|chart)-/.test(name)),
      `dashboard scripts: ${scripts.join(' ')}`,
    );
    await page.getByRole('button', { name: 'Open options' }).click();
    await page.getByRole('menuitem', { name: 'Usage' }).click();
    await page.getByRole('heading', { name: 'Usage', level: 2 }).waitFor();
    assert.equal(new URL(page.url()).hash, '#/usage');
    await chartDrawn('sprocket');
    await idle();
    // The view's own chunk with the usage rules it shares with the Checkouts
    // view (fetched together), then the chart's once the view's text is shown.
    const opened = scripts.slice(dashboardScripts);
    assert.equal(opened.length, 3, `scripts: ${scripts.join(' ')}`);
    assert.deepEqual(
      opened.slice(0, 2).map((name) => /^\/assets\/(UsageView|usage)-[\w-]+\.js$/.exec(name)?.[1]).sort(),
      ['UsageView', 'usage'],
      `scripts: ${scripts.join(' ')}`,
    );
    assert.match(opened[2], /^\/assets\/chart-[\w-]+\.js$/);

    // As the server says it samples (every second here).
    assert.equal(await page.getByTestId('usage-sampling').innerText(), "The license server's use is sampled every 1 s while it runs.");
    const sprocket = card('sprocket');
    assert.equal(await sprocket.getByTestId('usage-peak').innerText(), '2 of 2');
    assert.match(await sprocket.getByTestId('usage-at-limit').innerText(), /^at the limit (\d+ s|\d+ min) in the last 24 h$/);
    // Which of the two held more depends on the seconds between the steps.
    const sprocketHosts = await sprocket.getByTestId('usage-top-host').locator('span:first-child').allInnerTexts();
    assert.deepEqual(sprocketHosts.sort(), ['desk7', 'ws-eng-07']);
    const widget = card('widget');
    assert.equal(await widget.getByTestId('usage-peak').innerText(), '4 of 5');
    assert.equal(await widget.getByTestId('usage-at-limit').innerText(), 'never at the limit in the last 24 h');
    assert.deepEqual(await widget.getByTestId('usage-top-host').locator('span:first-child').allInnerTexts(), ['ws-eng-04', 'desk7']);

    // The table tells what the chart shows, row for row, and the CSV link
    // gives exactly those rows.
    // The table is drawn on the disclosure's toggle event, which the browser
    // fires after the click has returned: wait for it before counting.
    await sprocket.getByText('Table of the figures').click();
    await sprocket.getByTestId('usage-table').locator('tbody tr').first().waitFor();
    const rows = await sprocket.getByTestId('usage-table').locator('tbody tr').count();
    assert.ok(rows > 0);
    const href = await page.getByTestId('usage-csv').getAttribute('href');
    const csv = await browser.context.request.get(server.url + href);
    assert.equal(csv.status(), 200);
    assert.equal(csv.headers()['content-type'], 'text/csv; charset=utf-8');
    const lines = (await csv.text()).trim().split(/\r?\n/);
    assert.equal(lines[0], 'timestamp,product,version,seats,uncounted,max_in_use,mean_in_use,at_limit_seconds');
    const sprocketLines = lines.filter((l) => l.split(',')[1] === 'sprocket');
    assert.equal(sprocketLines.length, rows);
    assert.ok(sprocketLines.some((l) => l.split(',')[5] === '2'));
  });

  test('a page opened at the Usage address asks for the view\'s code and list from its head', async () => {
    // A page of its own: a document loaded afresh, not a change of address.
    const other = await browser.context.newPage();
    try {
      await other.goto(server.url + '/#/usage');
      await other.getByTestId('usage-product').first().waitFor();
      const head = await other.evaluate(() =>
        [...document.head.querySelectorAll('link[rel=modulepreload], link[rel=preload][as=fetch]')].map((l) => new URL(l.href).pathname),
      );
      assert.ok(head.some((p) => /^\/assets\/UsageView-[\w-]+\.js$/.test(p)), head.join(' '));
      assert.ok(head.includes('/api/usage'), head.join(' '));
    } finally {
      await other.close();
    }
  });

  test('a view whose code cannot be fetched says so in place', async () => {
    const other = await browser.context.newPage();
    try {
      await other.route(/\/assets\/UsageView-[\w-]+\.js$/, (route) => route.abort());
      await other.goto(server.url + '/');
      await dashboardShown(other);
      await other.getByRole('button', { name: 'Open options' }).click();
      await other.getByRole('menuitem', { name: 'Usage' }).click();
      const said = other.getByTestId('view-not-loaded');
      await said.waitFor();
      assert.equal(await said.innerText(), 'This view could not be loaded. Reload the page to try again.');
      assert.equal(await said.getAttribute('role'), 'alert');
    } finally {
      await other.close();
    }
  });

  test('a range asks for its own span and step, and the texts follow it', async () => {
    await page.goto(server.url + '/#/usage');
    await card('sprocket').waitFor();
    const asked = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/usage' && new URL(r.url()).searchParams.get('step') === '3600');
    await page.getByRole('button', { name: '7 d' }).click();
    const url = new URL((await asked).url());
    assert.equal((Date.parse(url.searchParams.get('to')) - Date.parse(url.searchParams.get('from'))) / 1000, 7 * 86400);
    await page.getByTestId('usage-at-limit').first().filter({ hasText: 'this week' }).waitFor();
    assert.equal(await page.getByRole('button', { name: '7 d' }).getAttribute('aria-pressed'), 'true');
    assert.equal(await card('sprocket').getByTestId('usage-peak').innerText(), '2 of 2');
    const href = new URL(server.url + (await page.getByTestId('usage-csv').getAttribute('href')));
    for (const key of ['from', 'to', 'step']) assert.equal(href.searchParams.get(key), url.searchParams.get(key), key);
  });

  test('the trail, newest first, pages on with More to its end', async () => {
    await page.goto(server.url + '/');
    await dashboardShown(page);
    await page.getByRole('button', { name: 'Open options' }).click();
    await page.getByRole('menuitem', { name: 'Activity' }).click();
    await page.getByRole('heading', { name: 'Activity' }).waitFor();
    const rows = page.getByTestId('activity-row');
    await rows.nth(99).waitFor();
    assert.equal(await rows.count(), 100);
    assert.equal(await rows.first().getByTestId('activity-action').innerText(), 'Reread');
    assert.equal(await rows.first().getByTestId('activity-outcome').innerText(), 'ok');

    const more = page.getByRole('button', { name: 'More' });
    const asked = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/activity' && new URL(r.url()).searchParams.has('before'));
    await more.click();
    const lastShown = await rows.nth(99).getAttribute('data-id');
    assert.equal(new URL((await asked).url()).searchParams.get('before'), lastShown);
    await rows.nth(100).waitFor();
    // The trail holds the rereads and little else, so the second page is
    // short: its end.
    await more.waitFor({ state: 'detached' });
    const ids = (await rows.evaluateAll((els) => els.map((e) => Number(e.dataset.id))));
    assert.ok(ids.length >= REREADS);
    assert.deepEqual(ids, [...ids].sort((a, b) => b - a));
    assert.equal(new Set(ids).size, ids.length);

    // A filter asks the server for those events alone, and the export is
    // exactly the rows shown, with the zone in every time on screen.
    const filtered = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/activity' && new URL(r.url()).searchParams.get('action') === 'reread');
    await page.getByTestId('activity-action-filter').selectOption('reread');
    await filtered;
    await rows.first().waitFor();
    await idle();
    assert.deepEqual([...new Set(await rows.getByTestId('activity-action').allInnerTexts())], ['Reread']);
    assert.match(await rows.first().getByTestId('activity-time').innerText(), /\d:\d\d:\d\d\s?(AM|PM)? \S+$/);
    const shown = await rows.evaluateAll((els) => els.map((e) => e.dataset.id));
    const href = await page.getByTestId('activity-csv').getAttribute('href');
    assert.equal(new URL(server.url + href).searchParams.get('action'), 'reread');
    const csv = await browser.context.request.get(server.url + href);
    assert.equal(csv.status(), 200, await csv.text());
    const lines = (await csv.text()).trim().split(/\r?\n/);
    assert.equal(lines[0], 'id,timestamp,address,user,action,target,outcome,reason,count');
    assert.deepEqual(lines.slice(1).map((l) => l.split(',')[0]), shown);
  });

  test('who held what: one click from a product in use to its checkouts, newest first, filtered, saved as CSV, closed with Escape', async () => {
    await page.goto(server.url + '/');
    await dashboardShown(page);
    await page.getByRole('button', { name: 'Checkouts of sprocket' }).click();
    await page.getByRole('heading', { name: 'Checkouts', level: 2 }).waitFor();
    assert.equal(new URL(page.url()).hash, '#/checkouts');
    const rows = page.getByTestId('checkout-row');
    await rows.first().waitFor();
    // Only sprocket's: the one still held first ("now"), then the one given back.
    assert.equal(await page.getByTestId('checkouts-product-filter').inputValue(), 'sprocket');
    assert.deepEqual(await rows.getByTestId('checkout-product').allInnerTexts(), ['sprocket', 'sprocket']);
    assert.deepEqual(await rows.getByTestId('checkout-host').allInnerTexts(), ['desk7', 'ws-eng-07']);
    assert.equal(await rows.first().getByTestId('checkout-to').innerText(), 'now');
    assert.notEqual(await rows.nth(1).getByTestId('checkout-to').innerText(), 'now');
    assert.match(await rows.nth(1).getByTestId('checkout-duration').innerText(), /^\d+ (s|min)$/);

    // Every product, then one host: the filters narrow what is listed and saved.
    await page.getByTestId('checkouts-product-filter').selectOption('');
    await rows.nth(3).waitFor();
    assert.equal(await rows.count(), 4);
    await page.getByTestId('checkouts-host-filter').selectOption('desk7');
    await rows.nth(2).waitFor({ state: 'detached' });
    assert.deepEqual((await rows.getByTestId('checkout-product').allInnerTexts()).sort(), ['sprocket', 'widget']);
    const download = page.waitForEvent('download');
    await page.getByTestId('checkouts-csv').click();
    const saved = await download;
    assert.equal(saved.suggestedFilename(), 'kivo-checkouts.csv');
    const lines = fs.readFileSync(await saved.path(), 'utf8').trim().split(/\r?\n/);
    assert.equal(lines[0], 'product,version,user,host,count,from,to,duration_seconds');
    assert.deepEqual(lines.slice(1).map((l) => l.split(',')[3]), ['desk7', 'desk7']);

    await page.keyboard.press('Escape');
    await dashboardShown(page);
    assert.equal(new URL(page.url()).hash, '');
  });

  test('both views read well in both schemes, fit a phone, and pass axe', async () => {
    for (const size of WIDTHS) {
      await page.setViewportSize(size);
      for (const scheme of SCHEMES) {
        await page.emulateMedia({ colorScheme: scheme });
        for (const [view, ready] of [
          ['usage', () => chartDrawn('sprocket')],
          ['activity', () => page.getByTestId('activity-row').first().waitFor()],
          ['checkouts', () => page.getByTestId('checkout-row').first().waitFor()],
        ]) {
          const label = `${view} ${scheme} ${size.name}`;
          await page.goto(`${server.url}/#/${view}`);
          await ready();
          if (view === 'usage') await card('sprocket').getByText('Table of the figures').click();
          await idle();
          await screenshot(page, `${view}-${scheme}-${size.name}`);
          assert.deepEqual(await seriousAxeViolations(page), [], label);
          const width = await page.evaluate(() => document.documentElement.scrollWidth);
          assert.ok(width <= size.width, `${label}: ${width} px wide`);
        }
      }
    }
    await page.emulateMedia({ colorScheme: null });
    await page.setViewportSize(WIDTHS[0]);
    assert.deepEqual(pageErrors, []);
  });
});
