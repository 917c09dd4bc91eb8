import { uncountable } from './problems.js';

// Support and expiry marks of a license, against a warning window of 60 days.

export const WARNING_WINDOW_MS = 60 * 24 * 60 * 60 * 1000; // 5184000000

export function licenseMarks(license, now) {
  const msa = license.msa_date instanceof Date ? license.msa_date.getTime() : NaN;
  const exp = license.expiration instanceof Date ? license.expiration.getTime() : NaN;
  return {
    msaExpired: now > msa,
    // Past support dates fall inside the window as well.
    msaWarning: msa - now <= WARNING_WINDOW_MS,
    // Past expirations count as expiring soon as well; the badge tells them
    // apart with `expired`.
    expiringSoon: !Number.isNaN(exp) && exp - now <= WARNING_WINDOW_MS,
    expired: !Number.isNaN(exp) && now > exp,
  };
}

// The badge of a license: 'perpetual', 'expired', 'soon', 'later' or null.
export function expiryBadge(license, marks) {
  if (license.permanent) return 'perpetual';
  if (!license.expiration) return null;
  if (marks.expired) return 'expired';
  return marks.expiringSoon ? 'soon' : 'later';
}

// Seats in use of a counted license, with the level its bar shows: 'ok',
// 'high' from 80 % and 'full' when every seat is taken. Null for an
// uncounted license or one without seats.
export function seatUsage(license) {
  const count = Number(license.count) || 0;
  if (license.uncounted || count <= 0) return null;
  const inUse = Math.max(0, Number(license.inuse) || 0);
  const share = inUse / count;
  return {
    inUse,
    count,
    percent: Math.min(100, Math.round(share * 100)),
    level: inUse >= count ? 'full' : share >= 0.8 ? 'high' : 'ok',
    text: `${inUse} of ${count} in use`,
  };
}

// Seats of each product over its counted entries, in the order the pool
// lists them: { product, entries, count, inUse, uncounted, full }. A product
// with an uncounted entry has no limit, so it is never full; entries whose
// count could not be read add nothing.
export function productTotals(licenses) {
  const products = new Map();
  for (const license of licenses) {
    let p = products.get(license.product);
    if (!p) {
      p = { product: license.product, entries: [], count: 0, inUse: 0, uncounted: false, full: false };
      products.set(license.product, p);
    }
    p.entries.push(license);
    if (license.uncounted) p.uncounted = true;
    const usage = seatUsage(license);
    if (usage) {
      p.count += usage.count;
      p.inUse += usage.inUse;
    }
  }
  for (const p of products.values()) p.full = !p.uncounted && p.count > 0 && p.inUse >= p.count;
  return [...products.values()];
}

// The line above the pool: products at their seat limit first, then
// products, seats, the entries that could not be counted and those that
// need a look. Parts that are zero are left out.
export function poolSummary(licenses, now) {
  const totals = productTotals(licenses);
  let seats = 0;
  let used = 0;
  let uncounted = 0;
  let expired = 0;
  let expiring = 0;
  let unsupported = 0;
  for (const license of licenses) {
    const usage = seatUsage(license);
    if (usage) {
      seats += usage.count;
      used += usage.inUse;
    }
    if (uncountable(license)) uncounted++;
    const marks = licenseMarks(license, now);
    const badge = expiryBadge(license, marks);
    if (badge === 'expired') expired++;
    else if (badge === 'soon') expiring++;
    if (marks.msaExpired) unsupported++;
  }
  const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;
  return [
    ...totals.filter((p) => p.full).map((p) => `${p.product}: all ${plural(p.count, 'seat', 'seats')} in use`),
    totals.length > 0 && plural(totals.length, 'product', 'products'),
    seats > 0 && `${used} of ${plural(seats, 'seat', 'seats')} in use`,
    uncounted > 0 && `${plural(uncounted, 'entry', 'entries')} could not be counted`,
    expired > 0 && `${expired} expired`,
    expiring > 0 && `${expiring} expiring within 60 days`,
    unsupported > 0 && `${unsupported} out of support`,
  ].filter(Boolean);
}
