// Dates relative to now, in the browser's language.

const MINUTE = 60 * 1000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

// "in 12 days", "in 3 months", "2 years ago", "tomorrow": the unit grows
// with the distance so that the number stays small.
export function relativeDate(date, now, locale = undefined) {
  if (!(date instanceof Date) || Number.isNaN(date.getTime())) return '';
  const format = new Intl.RelativeTimeFormat(locale, { numeric: 'auto' });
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
    ? date.toLocaleDateString(undefined, { dateStyle: 'full' })
    : '';
}
