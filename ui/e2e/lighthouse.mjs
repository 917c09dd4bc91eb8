// Lighthouse scores of the console's views against a real
// `kivo-sandbox serve --no-password` with the stand-in's demo licenses, in
// Debian's Chromium, with the default (mobile) and the desktop preset.
// A measurement, not a test: it prints medians and the machine's load.
//
//   npm run lighthouse            # 3 runs per view and preset
//   LH_RUNS=5 npm run lighthouse
//   LH_VIEWS=usage,activity npm run lighthouse
//   KIVO_E2E_PORTS=27000-27999 keeps its ports in that range
//
// The last report of each view and preset is kept in artifacts/lighthouse/.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import lighthouse from 'lighthouse';
import desktopConfig from 'lighthouse/core/config/desktop-config.js';
import { CHROMIUM_ARGS, config, freePort, prepareSandbox, repoDir, rlmutil, startServer } from './harness.mjs';

const RUNS = Math.max(1, Number(process.env.LH_RUNS) || 3);
// LH_VIEWS=usage,activity measures only those.
const VIEWS = [
  ['dashboard', '/'],
  ['history', '/#/history'],
  ['log', '/#/log'],
  ['usage', '/#/usage'],
  ['checkouts', '/#/checkouts'],
  ['activity', '/#/activity'],
  ['accounts', '/#/accounts'],
].filter(([view]) => !process.env.LH_VIEWS || process.env.LH_VIEWS.split(',').includes(view));
// LH_PRESETS=mobile measures only that one.
const PRESETS = [
  ['mobile', undefined],
  ['desktop', desktopConfig],
].filter(([preset]) => !process.env.LH_PRESETS || process.env.LH_PRESETS.split(',').includes(preset));
const CATEGORIES = ['performance', 'accessibility', 'best-practices'];
const METRICS = [
  ['FCP', 'first-contentful-paint'],
  ['LCP', 'largest-contentful-paint'],
  ['TBT', 'total-blocking-time'],
];

// Lighthouse empties the browser's cache before each run but keeps the
// page's local storage; emptying that too makes every run a first visit, as
// the first run is (the page remembers there whether it has loaded its font).
const COLD_VISIT = ['file_systems', 'shader_cache', 'service_workers', 'cache_storage', 'local_storage'];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Chromium with a debugging port for Lighthouse to drive.
async function launchChromium() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-lighthouse-'));
  const port = await freePort();
  const child = spawn(
    '/usr/bin/chromium',
    [
      '--headless=new',
      `--remote-debugging-port=${port}`,
      '--remote-debugging-address=127.0.0.1',
      `--user-data-dir=${profile}`,
      '--ignore-certificate-errors',
      ...CHROMIUM_ARGS,
      'about:blank',
    ],
    // A group of its own, so closing it ends its renderers and helpers too.
    { stdio: 'ignore', detached: true },
  );
  for (let i = 0; ; i++) {
    try {
      const res = await fetch(`http://127.0.0.1:${port}/json/version`);
      if (res.ok) break;
    } catch {
      // not listening yet
    }
    if (i > 100) throw new Error('chromium did not open its debugging port');
    await sleep(100);
  }
  return {
    port,
    async close() {
      const exited = new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
      process.kill(-child.pid, 'SIGKILL');
      await exited;
      // The group's last processes may still be letting go of the profile.
      fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    },
  };
}

const demo = fs.readFileSync(path.join(repoDir, 'standin', 'examples', 'default.lic'), 'utf8');
prepareSandbox({ '1700000000.lic': demo });
// A fresh store sampled every second, so the usage view has a few points.
fs.rmSync(path.join(config.root, 'var', 'lib', 'kivo'), { recursive: true, force: true });
const server = await startServer({ noPassword: true, extraArgs: ['--sample-interval', '1'] });
const chromium = await launchChromium();
try {
  for (let i = 0; ; i++) {
    try {
      rlmutil('standin', 'checkout', 'widget', 'ws-eng-04', '3');
      rlmutil('standin', 'checkout', 'sprocket', 'ws-eng-07', '2');
      break;
    } catch (err) {
      if (i > 50) throw err;
      await sleep(100);
    }
  }
  await sleep(3000);
  console.log(`load before: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')} (${os.cpus().length} CPUs)`);
  const rows = [];
  for (const [preset, config] of PRESETS) {
    for (const [view, target] of VIEWS) {
      const runs = [];
      for (let r = 0; r < RUNS; r++) {
        const result = await lighthouse(
          server.url + target,
          {
            port: chromium.port,
            output: 'json',
            logLevel: 'error',
            onlyCategories: CATEGORIES,
            clearStorageTypes: COLD_VISIT,
          },
          config,
        );
        const { categories, audits } = result.lhr;
        // The last run's whole report, for a closer look.
        const reports = path.join(repoDir, 'artifacts', 'lighthouse');
        fs.mkdirSync(reports, { recursive: true });
        fs.writeFileSync(path.join(reports, `${preset}-${view}.json`), result.report);
        // LH_TRACE=1 keeps the run's trace too, to see what a long task was.
        if (process.env.LH_TRACE) {
          fs.writeFileSync(path.join(reports, `${preset}-${view}.trace.json`), JSON.stringify(result.artifacts.Trace));
        }
        const failed = Object.values(audits)
          .filter((a) => a.score !== null && a.score < 1 && a.scoreDisplayMode === 'binary')
          .map((a) => a.id);
        runs.push({
          scores: CATEGORIES.map((c) => Math.round((categories[c]?.score ?? 0) * 100)),
          metrics: METRICS.map(([, id]) => audits[id]?.numericValue ?? NaN),
          failed,
        });
      }
      rows.push({
        preset,
        view,
        scores: CATEGORIES.map((_, i) => median(runs.map((r) => r.scores[i]))),
        metrics: METRICS.map((_, i) => median(runs.map((r) => r.metrics[i]))),
        all: runs.map((r) => r.scores[0]),
        failed: [...new Set(runs.flatMap((r) => r.failed))],
      });
    }
  }
  console.log(`\nmedians of ${RUNS} run(s): performance, accessibility, best practices; FCP, LCP, TBT`);
  for (const r of rows) {
    const scores = r.scores.map((s) => String(s).padStart(3)).join(' ');
    const metrics = r.metrics.map((m, i) => `${METRICS[i][0]} ${Math.round(m)} ms`).join(', ');
    console.log(
      `${r.preset.padEnd(8)} ${r.view.padEnd(10)} ${scores}   ${metrics}   (performance runs: ${r.all.join(' ')})` +
        (r.failed.length ? `\n         failed audits: ${r.failed.join(', ')}` : ''),
    );
  }
  console.log(`\nload after: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
  console.log(execFileSync('uptime', { encoding: 'utf8' }).trim());
} finally {
  await chromium.close();
  await server.stop();
}
