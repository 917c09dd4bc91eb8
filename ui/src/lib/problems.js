// Problems the server met while reading the status report, and values it
// could not read.

// A time the report did not let the server read comes as the first day of
// year 1; no checkout or expiry is that old.
export function readableTime(date) {
  return date instanceof Date && !Number.isNaN(date.getTime()) && date.getUTCFullYear() > 1970
    ? date
    : null;
}

const errorsOf = (entry) => (Array.isArray(entry?.errors) ? entry.errors.filter((e) => typeof e === 'string') : []);

export const hasProblems = (entry) => errorsOf(entry).length > 0;

// A counted license whose seat count could not be read: its seats cannot be
// added up.
export function uncountable(license) {
  return !license.uncounted && !(Number(license.count) > 0) && hasProblems(license);
}

export const licenseLabel = (l) => `${l.product ?? '?'} ${l.version ?? ''}`.trim();
export const usageLabel = (u) => `${u.product ?? '?'} on ${u.host ?? '?'}`;

// Every problem of the report: its own, then those of the pool's entries and
// of the licenses in use, each with what it belongs to.
export function statusProblems(status) {
  if (!status || typeof status !== 'object') return [];
  const list = errorsOf(status).map((text) => ({ where: 'report', label: 'Status report', text }));
  for (const l of Array.isArray(status.licenses) ? status.licenses : []) {
    for (const text of errorsOf(l)) list.push({ where: 'license', label: licenseLabel(l), text });
  }
  for (const u of Array.isArray(status.in_use) ? status.in_use : []) {
    for (const text of errorsOf(u)) list.push({ where: 'usage', label: usageLabel(u), text });
  }
  return list;
}
