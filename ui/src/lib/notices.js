// What an operation did to the license pool, said product by product.

import { calendarOf } from './days.js';
import { productTotals } from './marks.js';

// Seats per product of a status that can be checked out: { seats,
// uncounted, entries }, counted as the pool above counts them, so an
// expired license's seats are none. Each status is taken on its own day.
export function productSeats(status, now = Date.now()) {
  const licenses = Array.isArray(status?.licenses) ? status.licenses : [];
  const products = new Map();
  for (const p of productTotals(licenses, now, calendarOf(status))) {
    products.set(p.product, {
      seats: p.count,
      uncounted: p.uncounted,
      entries: p.entries.length,
      expiredSeats: p.expiredSeats,
      allExpired: p.expiredEntries === p.entries.length,
    });
  }
  return products;
}

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;
// "4 seats", "uncounted", or for a product with nothing but expired
// licenses "3 seats expired" (or "expired" when they were uncounted).
function seatsText(p) {
  if (p.uncounted) return 'uncounted';
  if (p.allExpired) return p.expiredSeats > 0 ? `${plural(p.expiredSeats, 'seat', 'seats')} expired` : 'expired';
  return plural(p.seats, 'seat', 'seats');
}
const amount = (p) => (p.uncounted ? '∞' : String(p.seats));

// A status worth comparing: read signed in from a running license server.
export function comparable(status) {
  return Boolean(status) && typeof status === 'object' && Number(status.port) > 0;
}

// The products whose seats changed between two statuses, one text each:
// "widget: 5 → 7 seats", "gadget: added (4 seats)", "sprocket: removed".
export function poolChanges(before, after) {
  const was = productSeats(before);
  const now = productSeats(after);
  const names = [...new Set([...was.keys(), ...now.keys()])].sort((a, b) => String(a).localeCompare(String(b)));
  const lines = [];
  for (const name of names) {
    const b = was.get(name);
    const a = now.get(name);
    if (!b) lines.push(`${name}: added (${seatsText(a)})`);
    else if (!a) lines.push(`${name}: removed (${seatsText(b)})`);
    else if (amount(a) !== amount(b)) lines.push(`${name}: ${amount(b)} → ${amount(a)} seats`);
  }
  return lines;
}

// The notice after an operation that may change the pool, or null when the
// two statuses cannot be compared (either was not read from a running
// server): no notice is better than a false one.
export function poolNotice(title, before, after, extra = []) {
  if (!comparable(before) || !comparable(after)) {
    return extra.length > 0 ? { kind: 'info', title, lines: extra } : null;
  }
  const changes = poolChanges(before, after);
  return {
    kind: 'success',
    title,
    lines: [...extra, ...(changes.length > 0 ? changes : ['No change to the license pool.'])],
  };
}

// The lines of a server's plain answer, blank ones left out.
export function answerLines(text) {
  return typeof text === 'string'
    ? text
        .split('\n')
        .map((l) => l.trim())
        .filter(Boolean)
    : [];
}

// Seats in use and the hosts holding them, from the licenses in use.
export function seatsInUse(status) {
  const hosts = new Set();
  let seats = 0;
  for (const u of Array.isArray(status?.in_use) ? status.in_use : []) {
    seats += Math.max(0, Number(u.count) || 0);
    hosts.add(u.host);
  }
  return { seats, hosts: hosts.size };
}

export function stopQuestion(status) {
  const { seats, hosts } = seatsInUse(status);
  if (seats === 0) return 'No seats are in use.';
  const s = seats === 1 ? '1 seat is' : `${seats} seats are`;
  const h = hosts === 1 ? '1 host' : `${hosts} hosts`;
  return `${s} in use by ${h}. Shutting down drops ${seats === 1 ? 'it' : 'them'}.`;
}
