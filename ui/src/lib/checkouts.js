import { durationText, rfc3339, seconds } from './usage.js';

// Who held what: the checkouts of a usage answer as the Checkouts view lists
// them, newest first, with the filters it offers and the CSV it saves.

// One row per checkout: from its checkout time to when it was last seen, or
// "now" while it is still held. Times in seconds since the epoch.
export function checkoutRows(checkouts, nowMs) {
  const now = Math.floor(nowMs / 1000);
  const rows = [];
  for (const c of Array.isArray(checkouts) ? checkouts : []) {
    const from = seconds(c?.checkout_time);
    if (Number.isNaN(from)) continue;
    const open = Boolean(c.open);
    const last = seconds(c.last_seen);
    const to = open || Number.isNaN(last) ? null : last;
    rows.push({
      product: String(c.product ?? ''),
      version: String(c.version ?? ''),
      user: typeof c.user === 'string' ? c.user : '',
      host: String(c.host ?? ''),
      count: Number(c.count) || 1,
      from,
      to,
      open,
      duration: Math.max(0, (to ?? now) - from),
    });
  }
  return rows.sort((a, b) => b.from - a.from || (b.to ?? Infinity) - (a.to ?? Infinity));
}

export const durationOf = (row) => durationText(row.duration);

// The values a filter can take, in name order; `keep` stays among them even
// when no row has it (a product chosen from the dashboard with no checkout
// in the range).
export function choices(rows, key, keep = '') {
  const values = new Set(rows.map((r) => r[key]).filter((v) => v !== ''));
  if (keep) values.add(keep);
  return [...values].sort((a, b) => a.localeCompare(b));
}

// The rows that match every filter set; '' matches anything.
export function filterRows(rows, filter) {
  return rows.filter(
    (r) => (!filter.product || r.product === filter.product) && (!filter.host || r.host === filter.host) && (!filter.user || r.user === filter.user),
  );
}

// A spreadsheet takes a cell that begins with one of these as a formula:
// user and host names come from the license server's clients, so such a
// cell is written as text.
const FORMULA = /^[=+\-@\t\r]/;

export function csvCell(value) {
  let text = String(value ?? '');
  if (FORMULA.test(text)) text = `'${text}`;
  return /[",\n\r]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

const CSV_COLUMNS = ['product', 'version', 'user', 'host', 'count', 'from', 'to', 'duration_seconds'];

// The rows shown, as CSV: times in RFC 3339 (UTC), "to" empty while held.
export function checkoutsCsv(rows) {
  const lines = [CSV_COLUMNS.join(',')];
  for (const r of rows) {
    lines.push(
      [r.product, r.version, r.user, r.host, r.count, rfc3339(r.from), r.to === null ? '' : rfc3339(r.to), r.duration]
        .map(csvCell)
        .join(','),
    );
  }
  return `${lines.join('\r\n')}\r\n`;
}
