// Pictures of the console for review and for the documentation, made on
// request (`npm run screenshots`) rather than by the tests, so a test run
// never changes a tracked file.
//
// Against a real `kivo-sandbox serve` on the stand-in's demo licenses: the
// sign-in page, then every view in the light and the dark scheme at desktop
// and phone width into artifacts/screenshots/, and the light desktop
// dashboard into docs/dashboard.png and docs/dashboard-dark.png (the README's
// pictures).
//
//   npm run screenshots                 all of them
//   npm run screenshots -- --no-docs    leave the docs/ pictures alone
import fs from 'node:fs';
import path from 'node:path';
import {
  CONSOLE_VIEWS,
  DEMO_CHECKOUTS,
  DEMO_LICENSES,
  PASSWORD,
  SCHEMES,
  WIDTHS,
  checkOut,
  config,
  dashboardShown,
  launchBrowser,
  prepareSandbox,
  repoDir,
  screenshot,
  settled,
  startServer,
  trackRequests,
} from './harness.mjs';

const writeDocs = !process.argv.includes('--no-docs');
const docsPicture = (scheme) =>
  path.join(repoDir, 'docs', scheme === 'light' ? 'dashboard.png' : `dashboard-${scheme}.png`);

prepareSandbox(DEMO_LICENSES);
const server = await startServer();
const browser = await launchBrowser({ viewport: WIDTHS[0] });
const made = [];
try {
  await checkOut(DEMO_CHECKOUTS);
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  const requests = trackRequests(page);
  const idle = async () => {
    await requests();
    await settled(page);
  };

  await page.goto(server.url + '/');
  const field = page.getByLabel('Password Required');
  await field.waitFor();
  await idle();
  made.push(await screenshot(page, 'sign-in'));
  await field.fill(PASSWORD);
  await field.press('Enter');
  await dashboardShown(page);

  for (const size of WIDTHS) {
    await page.setViewportSize(size);
    for (const scheme of SCHEMES) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const [view, open] of CONSOLE_VIEWS) {
        await page.goto(server.url + '/');
        await dashboardShown(page);
        await open(page);
        await idle();
        made.push(await screenshot(page, `${view}-${scheme}-${size.name}`));
        if (writeDocs && view === 'dashboard' && size.name === 'desktop') {
          const picture = docsPicture(scheme);
          fs.mkdirSync(path.dirname(picture), { recursive: true });
          await page.screenshot({ path: picture, fullPage: true });
          made.push(picture);
        }
      }
    }
  }
} finally {
  await browser.close();
  await server.stop();
}
console.log(`${made.length} screenshots (${path.relative(repoDir, config.screenshots)}/):`);
for (const file of made) console.log(`  ${path.relative(repoDir, file)}`);
