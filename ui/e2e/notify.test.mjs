// The Notifications view's "Send test" against a real `kivo-sandbox serve`
// and a webhook receiver on loopback that this test starts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { DEMO_LICENSES, config, dashboardShown, launchBrowser, openFromMenu, prepareSandbox, startServer } from './harness.mjs';

let server;
let browser;
let page;
let receiver;
const posts = [];

describe('notifications', { concurrency: false }, () => {
  before(async () => {
    prepareSandbox(DEMO_LICENSES);
    // Settings and rules' state of an earlier run are not this test's.
    for (const name of ['notifications.json', 'notifications-state.json'])
      fs.rmSync(path.join(config.root, 'var', 'lib', 'kivo', name), { force: true });
    receiver = http.createServer((req, res) => {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => {
        posts.push({ headers: req.headers, body });
        res.end('ok');
      });
    });
    await new Promise((resolve) => receiver.listen(0, '127.0.0.1', resolve));
    server = await startServer({ noPassword: true });
    browser = await launchBrowser();
    page = browser.context.pages()[0] ?? (await browser.context.newPage());
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    receiver?.close();
  });

  test('"Send test" saves the webhook, sends to it and shows its outcome', async () => {
    await page.goto(server.url + '/');
    await dashboardShown(page);
    await openFromMenu(page, 'Notifications');
    await page.getByTestId('add-webhook').click();
    const url = `http://127.0.0.1:${receiver.address().port}/hook`;
    await page.getByTestId('webhook-url').fill(url);
    await page.getByTestId('notifications-test').click();

    const outcome = page.getByTestId('test-outcome');
    await outcome.waitFor();
    assert.equal((await outcome.textContent()).trim(), 'sent');
    assert.equal(posts.length, 1);
    const body = JSON.parse(posts[0].body);
    assert.equal(body.event, 'test');
    assert.equal(body.state, 'firing');
    assert.equal(body.text, body.summary);
    assert.match(posts[0].headers['content-type'], /^application\/json/);
    // The delivery is listed, and the saved webhook is there after a reload.
    await page.getByTestId('delivery-row').first().waitFor();
    await page.reload();
    await page.getByTestId('webhook-url').waitFor();
    assert.equal(await page.getByTestId('webhook-url').inputValue(), url);
    assert.ok(server.output().includes('notify webhook test firing ok'), server.output());
  });
});
