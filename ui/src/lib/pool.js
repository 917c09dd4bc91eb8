// Orders of the license pool and of the licenses in use.

function time(d) {
  return d instanceof Date ? d.getTime() : NaN;
}

// Earlier first; a missing or unreadable date ties rather than poisoning the sort.
function compareTimes(a, b) {
  const ta = time(a);
  const tb = time(b);
  if (Number.isNaN(ta) || Number.isNaN(tb)) return 0;
  return ta - tb;
}

// Dated licenses by expiration; otherwise a permanent one comes first,
// unless both are permanent or both uncounted.
function compareExpiry(a, b) {
  if (a.expiration && b.expiration) return compareTimes(a.expiration, b.expiration);
  if ((a.permanent && b.permanent) || (a.uncounted && b.uncounted)) return 0;
  if (Boolean(a.permanent) !== Boolean(b.permanent)) return a.permanent ? -1 : 1;
  return 0;
}

export function comparePool(a, b) {
  return (
    compareExpiry(a, b) ||
    compareTimes(a.msa_date, b.msa_date) ||
    String(a.product ?? '').localeCompare(String(b.product ?? ''))
  );
}

export function sortPool(licenses) {
  return Array.isArray(licenses) ? [...licenses].sort(comparePool) : [];
}

export function sortUsage(inUse) {
  return Array.isArray(inUse)
    ? [...inUse].sort((a, b) => compareTimes(a.checkout_time, b.checkout_time))
    : [];
}
