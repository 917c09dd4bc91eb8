// Prints the gzipped sizes of the built scripts and style sheets against the
// interface's budgets. Run after `npm run build`.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const assets = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'dist', 'assets');
const BUDGET_KB = { js: 90, css: 15 };
const totals = { js: 0, css: 0 };

for (const name of fs.readdirSync(assets).sort()) {
  const kind = path.extname(name).slice(1);
  if (!(kind in totals)) continue;
  const gz = gzipSync(fs.readFileSync(path.join(assets, name)), { level: 9 }).length;
  totals[kind] += gz;
  console.log(`${name.padEnd(40)} ${(gz / 1024).toFixed(1).padStart(7)} KB gzipped`);
}
for (const [kind, bytes] of Object.entries(totals)) {
  const kb = bytes / 1024;
  const verdict = kb <= BUDGET_KB[kind] ? 'within' : 'OVER';
  console.log(`${kind.toUpperCase()} total ${kb.toFixed(1)} KB gzipped, ${verdict} the ${BUDGET_KB[kind]} KB budget`);
}
