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

// The line above the pool: products, seats and the entries that need a
// look. Parts that are zero are left out.
export function poolSummary(licenses, now) {
  const products = new Set();
  let seats = 0;
  let used = 0;
  let expired = 0;
  let expiring = 0;
  let unsupported = 0;
  for (const license of licenses) {
    products.add(license.product);
    const usage = seatUsage(license);
    if (usage) {
      seats += usage.count;
      used += usage.inUse;
    }
    const marks = licenseMarks(license, now);
    const badge = expiryBadge(license, marks);
    if (badge === 'expired') expired++;
    else if (badge === 'soon') expiring++;
    if (marks.msaExpired) unsupported++;
  }
  const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;
  return [
    products.size > 0 && plural(products.size, 'product', 'products'),
    seats > 0 && `${used} of ${plural(seats, 'seat', 'seats')} in use`,
    expired > 0 && `${expired} expired`,
    expiring > 0 && `${expiring} expiring within 60 days`,
    unsupported > 0 && `${unsupported} out of support`,
  ].filter(Boolean);
}
