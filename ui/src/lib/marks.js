import { daysFromToday } from './days.js';
import { uncountable } from './problems.js';

// Support and expiry marks of a license, against a warning window of 60
// days, counted in calendar days (see days.js).

export const WARNING_WINDOW_DAYS = 60;

// `calendar` is the appliance's (see days.js), else undefined (the
// browser's own).
export function licenseMarks(license, now, calendar = undefined) {
  const msaDays = daysFromToday(license.msa_date, now, calendar);
  const expDays = daysFromToday(license.expiration, now, calendar);
  // The server may say so itself; a permanent license never expires.
  const expired = !license.permanent && (license.expired === true || expDays < 0);
  return {
    msaDays,
    expDays,
    msaExpired: msaDays < 0,
    // Past support dates fall inside the window as well.
    msaWarning: msaDays <= WARNING_WINDOW_DAYS,
    // Past expirations count as expiring soon as well; the badge tells them
    // apart with `expired`.
    expiringSoon: expired || expDays <= WARNING_WINDOW_DAYS,
    expired,
  };
}

// The badge of a license: 'perpetual', 'expired', 'soon', 'later' or null.
export function expiryBadge(license, marks) {
  if (license.permanent) return 'perpetual';
  if (marks.expired) return 'expired';
  if (!license.expiration) return null;
  return marks.expiringSoon ? 'soon' : 'later';
}

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

// Seats of a counted license as its bar shows them. `level` is 'ok', 'high'
// from 80 %, 'full' when every seat is taken, 'over' when the report counts
// more in use than the license has seats, and 'expired' for seats nobody
// can check out any more. `fill` and `overflow` are the bar's two parts in
// percent: an entry over its count is drawn on a scale of what is in use,
// its seats filled and the excess apart, never as a full bar of its seats.
// Null for an uncounted license or one without seats.
export function seatUsage(license, { expired = false } = {}) {
  const count = Number(license.count) || 0;
  if (license.uncounted || count <= 0) return null;
  const inUse = Math.max(0, Number(license.inuse) || 0);
  if (expired) {
    return { inUse, count, fill: 0, overflow: 0, level: 'expired', text: `${plural(count, 'seat', 'seats')} expired` };
  }
  if (inUse > count) {
    const fill = Math.round((count / inUse) * 100);
    return {
      inUse,
      count,
      fill,
      overflow: 100 - fill,
      level: 'over',
      text: `${inUse} in use, ${inUse - count} over its ${plural(count, 'seat', 'seats')}`,
    };
  }
  const share = inUse / count;
  return {
    inUse,
    count,
    fill: Math.round(share * 100),
    overflow: 0,
    level: inUse === count ? 'full' : share >= 0.8 ? 'high' : 'ok',
    text: `${inUse} of ${count} in use`,
  };
}

// Seats of each product over its entries, in the order the pool lists them:
// { product, entries, count, inUse, expiredSeats, uncounted, full, over }.
// `count` holds only seats that can be checked out: an expired entry's go
// to `expiredSeats`. A product with a live uncounted entry has no limit, so
// it is never full; entries whose count could not be read add nothing.
export function productTotals(licenses, now = Date.now(), calendar = undefined) {
  const products = new Map();
  for (const license of licenses) {
    let p = products.get(license.product);
    if (!p) {
      p = { product: license.product, entries: [], count: 0, inUse: 0, expiredSeats: 0, expiredEntries: 0, uncounted: false, full: false, over: false };
      products.set(license.product, p);
    }
    p.entries.push(license);
    const expired = licenseMarks(license, now, calendar).expired;
    if (expired) p.expiredEntries++;
    if (license.uncounted && !expired) p.uncounted = true;
    const usage = seatUsage(license, { expired });
    if (usage) {
      if (expired) p.expiredSeats += usage.count;
      else p.count += usage.count;
      p.inUse += usage.inUse;
    }
  }
  for (const p of products.values()) {
    p.full = !p.uncounted && p.count > 0 && p.inUse >= p.count;
    p.over = p.full && p.inUse > p.count;
  }
  return [...products.values()];
}

// The phrases above the pool: products at or over their seat limit first,
// then products, seats that can be used, seats that expired, the entries
// that could not be counted and those that need a look. Parts that are zero
// are left out.
export function poolSummary(licenses, now, calendar = undefined) {
  const totals = productTotals(licenses, now, calendar);
  let seats = 0;
  let used = 0;
  let expiredSeats = 0;
  let expiredUncounted = 0;
  for (const p of totals) {
    seats += p.count;
    used += p.inUse;
    expiredSeats += p.expiredSeats;
  }
  let uncountedEntries = 0;
  let expiring = 0;
  let unsupported = 0;
  for (const license of licenses) {
    if (uncountable(license)) uncountedEntries++;
    const marks = licenseMarks(license, now, calendar);
    const badge = expiryBadge(license, marks);
    if (badge === 'expired' && license.uncounted) expiredUncounted++;
    else if (badge === 'soon') expiring++;
    if (marks.msaExpired) unsupported++;
  }
  const limits = totals
    .filter((p) => p.full)
    .map((p) =>
      p.over
        ? `${p.product}: ${p.inUse} in use, over its ${plural(p.count, 'seat', 'seats')}`
        : `${p.product}: all ${plural(p.count, 'seat', 'seats')} in use`,
    );
  return [
    ...limits,
    totals.length > 0 && plural(totals.length, 'product', 'products'),
    seats > 0 && `${used} of ${plural(seats, 'seat', 'seats')} in use`,
    expiredSeats > 0 && `${plural(expiredSeats, 'seat', 'seats')} expired`,
    expiredUncounted > 0 && `${plural(expiredUncounted, 'uncounted license', 'uncounted licenses')} expired`,
    uncountedEntries > 0 && `${plural(uncountedEntries, 'entry', 'entries')} could not be counted`,
    expiring > 0 && `${expiring} expiring within 60 days`,
    unsupported > 0 && `${unsupported} out of support`,
  ].filter(Boolean);
}
