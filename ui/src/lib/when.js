// Dates relative to now, in the browser's language.

const MINUTE = 60 * 1000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

// Making a formatter costs far more than using one, and a dashboard shows
// dozens of dates: one formatter per locale and kind.
const formatters = new Map();
function formatter(kind, locale, make) {
  const key = `${kind}|${locale ?? ''}`;
  if (!formatters.has(key)) formatters.set(key, make());
  return formatters.get(key);
}

// "in 12 days", "in 3 months", "2 years ago", "tomorrow": the unit grows
// with the distance so that the number stays small.
export function relativeDate(date, now, locale = undefined) {
  if (!(date instanceof Date) || Number.isNaN(date.getTime())) return '';
  const format = formatter('relative', locale, () => new Intl.RelativeTimeFormat(locale, { numeric: 'auto' }));
  const days = Math.round((date.getTime() - now) / DAY);
  const size = Math.abs(days);
  if (size < 45) return format.format(days, 'day');
  if (size < 548) return format.format(Math.round(days / 30.44), 'month');
  return format.format(Math.round(days / 365.25), 'year');
}

// How long a checkout has been held: "since 2 h", "since 15 min", "since 3 d".
export function heldFor(date, now) {
  if (!(date instanceof Date) || Number.isNaN(date.getTime())) return '';
  const ms = Math.max(0, now - date.getTime());
  if (ms < MINUTE) return 'since less than 1 min';
  if (ms < HOUR) return `since ${Math.floor(ms / MINUTE)} min`;
  if (ms < DAY) return `since ${Math.floor(ms / HOUR)} h`;
  return `since ${Math.floor(ms / DAY)} d`;
}

// The full local date for a tool-tip.
export function fullDate(date) {
  return date instanceof Date && !Number.isNaN(date.getTime())
    ? formatter('full', undefined, () => new Intl.DateTimeFormat(undefined, { dateStyle: 'full' })).format(date)
    : '';
}
