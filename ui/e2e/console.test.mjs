// The console's marks, views and busy states on the stand-in's demo
// licenses, against a real `kivo-sandbox serve --no-password`, in both
// colour schemes and at desktop and phone widths.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  CONSOLE_VIEWS,
  DEMO_CHECKOUTS,
  DEMO_LICENSES,
  SCHEMES,
  WIDTHS,
  checkOut,
  dashboardShown,
  launchBrowser,
  openFromMenu as openFromMenuOf,
  prepareSandbox,
  seriousAxeViolations,
  settled as settledPage,
  startServer,
  trackRequests,
} from './harness.mjs';

let server;
let browser;
let page;
let idle;
const pageErrors = [];

const item = (product) => page.getByTestId('pool-item').filter({ has: page.getByText(product, { exact: true }) });

const settled = () => settledPage(page);
const openFromMenu = (entry) => openFromMenuOf(page, entry);

const focusedText = () => page.evaluate(() => document.activeElement?.textContent.trim());

describe('console', { concurrency: false }, () => {
  before(async () => {
    prepareSandbox(DEMO_LICENSES);
    server = await startServer({ noPassword: true });
    browser = await launchBrowser({ viewport: WIDTHS[0] });
    page = browser.context.pages()[0] ?? (await browser.context.newPage());
    page.on('pageerror', (err) => pageErrors.push(err.message));
    idle = trackRequests(page);
    await checkOut(DEMO_CHECKOUTS);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('the answers are compressed, tagged, and a cold dashboard stays within 150 KB', async () => {
    // A fresh profile: nothing cached yet.
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send('Network.enable');
    let bytes = 0;
    cdp.on('Network.loadingFinished', (e) => (bytes += e.encodedDataLength));
    const answers = [];
    page.on('response', (r) => answers.push(r));
    await page.goto(server.url + '/');
    await dashboardShown(page);
    await idle();
    await cdp.detach();
    console.log(`cold dashboard load: ${answers.length} answers, ${(bytes / 1024).toFixed(1)} KB transferred`);
    assert.ok(bytes <= 150 * 1024, `${bytes} bytes`);

    const files = answers.filter((r) => !new URL(r.url()).pathname.startsWith('/api/'));
    const seen = new Set();
    for (const r of files) {
      const name = new URL(r.url()).pathname;
      const h = await r.allHeaders();
      const kind = path.extname(name) || '.html';
      seen.add(kind);
      assert.equal(r.status(), 200, name);
      assert.match(h.etag ?? '', /^"[0-9a-f]{32}(-br)?"$/, name);
      // Chromium asks for gzip, deflate, br and zstd: brotli is the smallest.
      const expected = kind === '.woff2' ? undefined : 'br';
      assert.equal(h['content-encoding'], expected, name);
      if (expected) assert.equal(h.vary, 'Accept-Encoding', name);
      if (name.startsWith('/assets/')) assert.equal(h['cache-control'], 'public, max-age=31536000, immutable', name);
    }
    for (const kind of ['.css', '.html', '.js', '.svg', '.woff2']) assert.ok(seen.has(kind), `no ${kind} answer`);

    // Asked again with the tag it has, the page comes back unchanged.
    const index = files.find((r) => new URL(r.url()).pathname === '/');
    const again = await browser.context.request.get(server.url + '/', {
      headers: { 'Accept-Encoding': 'br', 'If-None-Match': await index.headerValue('etag') },
    });
    assert.equal(again.status(), 304);
  });

  test('a load with a session never shows the sign-in screen; a first visit stays in the system font and fetches the text font for the next', async () => {
    await page.addInitScript(() => {
      window.__views = [];
      new MutationObserver(() => {
        const view = document.querySelector('main')?.dataset.view;
        if (!view || window.__views.at(-1)?.view === view) return;
        const font = document.documentElement.classList.contains('with-text-font');
        window.__views.push({ view, font });
      }).observe(document, { childList: true, subtree: true, attributes: true });
    });
    const load = async () => {
      await page.goto(server.url + '/');
      await dashboardShown(page);
      // The font is in the browser's hands once the page has noted it.
      await page.waitForFunction(
        () => localStorage.getItem('kivo.text-font-loaded') === '1' && document.fonts.check('1em "Inter Variable"'),
      );
      return page.evaluate(() => ({
        views: window.__views,
        font: document.documentElement.classList.contains('with-text-font'),
      }));
    };
    await page.evaluate(() => localStorage.clear());
    let seen = await load();
    assert.ok(!seen.views.some((v) => v.view === 'sign-in'), JSON.stringify(seen.views));
    assert.equal(seen.views.at(-1).view, 'dashboard');
    // Never swapped in during the first visit: no second layout of the page.
    assert.equal(seen.font, false);
    // A later visit has it from the start.
    seen = await load();
    assert.ok(!seen.views.some((v) => v.view === 'sign-in'), JSON.stringify(seen.views));
    assert.equal(seen.views[0].font, true);
  });

  test('the console works under the page\'s content security policy, which allows one inline script', async () => {
    await page.addInitScript(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) =>
        window.__violations.push(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`),
      );
    });
    const answer = await page.goto(server.url + '/');
    assert.match(
      answer.headers()['content-security-policy'],
      /^default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'$/,
    );
    await dashboardShown(page);
    await page.getByRole('button', { name: 'Register a new license' }).click();
    await page.getByTestId('register-dialog').waitFor();
    await settled();
    await page.keyboard.press('Escape');
    await page.getByTestId('register-dialog').waitFor({ state: 'detached' });
    await openFromMenu('License Import History');
    await page.getByRole('heading', { name: 'License Import History' }).waitFor();
    await idle();
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    // The seat bars are drawn to their width all the same (the expired
    // license's seats have none: nobody can take them).
    await page.goBack();
    await dashboardShown(page);
    const widths = await page.getByTestId('seat-bar').evaluateAll((bars) => bars.map((b) => b.style.width));
    assert.deepEqual(widths, ['100%', '80%']);

    // Opened on the log, the head's script preloads it and the page takes
    // that answer: one request for the log, none refused.
    const asked = [];
    const onRequest = (r) => asked.push(new URL(r.url()).pathname);
    page.on('request', onRequest);
    await page.goto('about:blank');
    await page.goto(server.url + '/#/log');
    await page.getByRole('heading', { name: 'Debug Log' }).waitFor();
    await idle();
    page.off('request', onRequest);
    assert.deepEqual(asked.filter((p) => p.startsWith('/api/')).sort(), ['/api/log', '/api/me', '/api/server', '/api/status']);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    await page.goto(server.url + '/');
    await dashboardShown(page);
  });

  test('the demo licenses: expired badge, seat usage and the summary', async () => {
    const relic = item('relic');
    const badge = relic.getByTestId('badge');
    assert.equal(await badge.getAttribute('data-mark'), 'expired');
    assert.match(await badge.innerText(), /^expired \S+ · \d+ years? ago$/);
    assert.equal(await badge.locator('svg').count(), 1, 'an alert icon');
    assert.match(await item('widget').getByTestId('badge').innerText(), /^expires \S+ · in \d+ years?$/);
    assert.match(await item('widget').getByTestId('support').innerText(), /^Support until \S+ · in \d+ years?$/);
    assert.match(await relic.getByTestId('support').innerText(), /^Support Expired \S+ · \d+ years? ago$/);
    assert.ok((await relic.locator('time').first().getAttribute('title')).length > 10, 'the full date in a tool-tip');
    // Pool order as before: permanent first, then by expiration.
    assert.deepEqual(await page.getByTestId('product').allInnerTexts(), ['sprocket', 'gadget', 'relic', 'widget']);

    const seats = [
      ['widget', '4 of 5 in use', 'high'],
      ['sprocket', '2 of 2 in use', 'full'],
      // Expired: its seats are shown apart, never as seats that can be used.
      ['relic', '3 seats expired', null],
      ['gadget', 'Uncounted: no seat limit', null],
    ];
    for (const [product, text, level] of seats) {
      const row = item(product).getByTestId('seats');
      assert.equal(await row.innerText(), text, product);
      const bar = row.getByTestId('seat-bar');
      assert.equal(level ? await bar.getAttribute('data-level') : await bar.count(), level ?? 0, product);
    }
    // A product with every seat taken comes first, and is marked in the pool.
    assert.deepEqual(await page.getByTestId('summary-part').allInnerTexts(), [
      'sprocket: all 2 seats in use',
      '4 products',
      '6 of 7 seats in use',
      '3 seats expired',
      '1 out of support',
    ]);
    // Read out as separate phrases, not one run-on line.
    const summary = await page.getByTestId('pool-summary').ariaSnapshot();
    assert.match(summary, /- listitem: 4 products\n/, summary);
    assert.match(summary, /- listitem: 3 seats expired\n/, summary);
    // The host ID goes to the clipboard without the utility's line end.
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
    const status = await (await browser.context.request.get(server.url + '/api/status')).json();
    await page.getByRole('button', { name: 'Register a new license' }).click();
    await page.getByRole('button', { name: 'Copy HostID' }).click();
    await page.waitForFunction(async () => (await navigator.clipboard.readText()) !== '');
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, status.hostid.trim());
    assert.match(copied, /^\S+$/);
    await page.keyboard.press('Escape');
    await page.getByTestId('register-dialog').waitFor({ state: 'detached' });

    assert.equal(await item('sprocket').getByTestId('full-mark').innerText(), 'all seats in use');
    assert.equal(await item('widget').getByTestId('full-mark').count(), 0);

    const held = await page.getByTestId('held').allInnerTexts();
    assert.equal(held.length, 3);
    for (const h of held) assert.match(h, /^\(since (less than 1 min|\d+ min)\)$/);
  });

  test('every view reads well in both schemes and fits a phone', async () => {
    for (const size of WIDTHS) {
      await page.setViewportSize(size);
      for (const scheme of SCHEMES) {
        await page.emulateMedia({ colorScheme: scheme });
        await page.goto(server.url + '/');
        await dashboardShown(page);
        for (const [view, open] of CONSOLE_VIEWS) {
          const label = `${view} ${scheme} ${size.name}`;
          await open(page);
          await settled();
          await idle();
          assert.deepEqual(await seriousAxeViolations(page, ['color-contrast']), [], label);
          if (size.name === 'phone' && scheme === 'light') {
            assert.deepEqual(await smallTargets(), [], `${label}: touch targets under 44×44`);
            assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390), `${label}: too wide`);
            // Panels clip what overflows them: a long host name must wrap inside its row.
            const clipped = await page.getByTestId('usage-host').evaluateAll((hosts) =>
              hosts.filter((h) => {
                const row = h.closest('li').getBoundingClientRect();
                return h.scrollWidth > h.clientWidth || h.getBoundingClientRect().right > row.right;
              }).length,
            );
            assert.equal(clipped, 0, `${label}: host names cut off`);
          }
          if (view.endsWith('dialog')) {
            await page.keyboard.press('Escape');
            await page.getByRole('dialog').waitFor({ state: 'detached' });
          }
        }
        if (scheme === 'light') await sharedColumn(size.name);
      }
    }
    await page.emulateMedia({ colorScheme: null });
    await page.setViewportSize(WIDTHS[0]);
  });

  test('Back and Forward move between views, a reload keeps the view, the heading takes the focus', async () => {
    await page.goto(server.url + '/');
    await dashboardShown(page);
    const at = async (hash, heading) => {
      await page.getByRole('heading', { name: heading }).waitFor();
      assert.equal(new URL(page.url()).hash, hash);
    };
    await openFromMenu('License Import History');
    await at('#/history', 'License Import History');
    assert.equal(await focusedText(), 'License Import History');
    await openFromMenu('Debug Log');
    await at('#/log', 'Debug Log');
    assert.equal(await focusedText(), 'Debug Log');

    await page.goBack();
    await at('#/history', 'License Import History');
    await page.goBack();
    await at('', 'License Pool');
    assert.equal(await focusedText(), 'Licenses In Use');
    await page.goForward();
    await at('#/history', 'License Import History');
    await page.goForward();
    await at('#/log', 'Debug Log');
    await page.reload();
    await at('#/log', 'Debug Log');
    // Closing the log returns to the history it was opened over.
    await page.getByRole('button', { name: 'Close' }).click();
    await at('#/history', 'License Import History');
    await page.getByRole('button', { name: 'Close' }).click();
    await at('', 'License Pool');
  });

  test('a start under way shows a spinner and a double click starts only once', async () => {
    await openFromMenu('Shutdown License Manager');
    await page.getByTestId('stop-dialog').getByRole('button', { name: 'Shut down' }).click();
    const start = page.getByRole('button', { name: 'Start License Manager' });
    await start.waitFor({ timeout: 20000 });
    await idle();
    // The start is held on its way to the server until the checks are done,
    // so the busy state lasts as long as the test needs, however loaded the
    // machine is.
    let release;
    const held = new Promise((r) => (release = r));
    let starts = 0;
    await page.route('**/api/startup', async (route) => {
      starts++;
      await held;
      await route.continue();
    });
    await start.dblclick();
    await start.getByTestId('spinner').waitFor();
    assert.equal(await start.isDisabled(), true);
    assert.equal(await start.getAttribute('aria-busy'), 'true');
    await start.click({ force: true, timeout: 2000 }).catch(() => {});
    release();
    await page.getByTestId('dashboard').or(start.and(page.locator(':enabled'))).waitFor({ timeout: 20000 });
    await idle();
    await page.unroute('**/api/startup');
    assert.equal(starts, 1);
    assert.deepEqual(pageErrors, []);
  });
});

// Visible controls smaller than 44×44 CSS pixels, except links inside a
// line of text, which carry their sentence's size.
function smallTargets() {
  return page.evaluate(() => {
    const controls = document.querySelectorAll('button, a[href], input:not([type=file]), select, textarea, label:has(input[type=file])');
    const small = [];
    for (const el of controls) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      if (el.tagName === 'A' && el.closest('p') && el.closest('p').textContent.trim() !== el.textContent.trim() && !el.closest('footer')) continue;
      if (r.width < 44 || r.height < 44) small.push(`${el.tagName.toLowerCase()} "${el.textContent.trim() || el.getAttribute('aria-label') || ''}" ${r.width.toFixed(0)}×${r.height.toFixed(0)}`);
    }
    return small;
  });
}

// The header's content and the main column line up at every width.
async function sharedColumn(size) {
  const [nav, main] = await page.evaluate(() =>
    ['header nav', 'main'].map((s) => {
      const r = document.querySelector(s).getBoundingClientRect();
      return [Math.round(r.left), Math.round(r.width)];
    }),
  );
  assert.deepEqual(nav, main, `${size}: header and main column differ`);
}
