// Expiry and support dates are calendar days: the license server writes a
// day, and the server hands it on as that day's midnight in UTC. They are
// compared with today's date in the appliance's calendar (its time zone
// when the server names one, else the browser's), never as instants, so a
// license that expires on the 18th reads "today" all through the 18th and
// "expired" only from the 19th, wherever the reader sits.

const MS_PER_DAY = 24 * 60 * 60 * 1000;

// Building a formatter costs far more than using one.
const formatters = new Map();
function formatter(key, make) {
  if (!formatters.has(key)) formatters.set(key, make());
  return formatters.get(key);
}

// A zone the browser does not know is treated as none, rather than failing
// every date on the page.
function knownZone(timeZone) {
  if (!timeZone) return undefined;
  try {
    formatter(`zone|${timeZone}`, () => new Intl.DateTimeFormat('en-US', { timeZone }));
    return timeZone;
  } catch {
    return undefined;
  }
}

// The day a date value stands for, as a count of days since 1970-01-01, or
// NaN when there is none.
export function dayOf(date) {
  if (!(date instanceof Date)) return NaN;
  const ms = date.getTime();
  return Number.isNaN(ms) ? NaN : Math.floor(ms / MS_PER_DAY);
}

// Today's date at `now` (ms) in `timeZone`, as the same count of days.
export function today(now, timeZone = undefined) {
  const zone = knownZone(timeZone);
  const parts = formatter(`today|${zone ?? ''}`, () =>
    new Intl.DateTimeFormat('en-US', { timeZone: zone, year: 'numeric', month: 'numeric', day: 'numeric' }),
  ).formatToParts(new Date(now));
  const part = (type) => Number(parts.find((p) => p.type === type)?.value);
  return Math.floor(Date.UTC(part('year'), part('month') - 1, part('day')) / MS_PER_DAY);
}

// Whole days from today to the date: 0 on the day itself, negative once past.
export function daysFromToday(date, now, timeZone = undefined) {
  return dayOf(date) - today(now, timeZone);
}

// The date in the browser's language, as the day it is, never shifted by
// the reader's own zone.
export function dayText(date, locale = undefined) {
  if (Number.isNaN(dayOf(date))) return '';
  return formatter(`day|${locale ?? ''}`, () => new Intl.DateTimeFormat(locale, { timeZone: 'UTC' })).format(date);
}

// The same day written out in full, for a tool-tip.
export function fullDayText(date, locale = undefined) {
  if (Number.isNaN(dayOf(date))) return '';
  return formatter(`full|${locale ?? ''}`, () =>
    new Intl.DateTimeFormat(locale, { timeZone: 'UTC', dateStyle: 'full' }),
  ).format(date);
}

// "today", "tomorrow", "in 12 days", "3 months ago": the unit grows with
// the distance so that the number stays small.
export function relativeDayText(days, locale = undefined) {
  if (!Number.isFinite(days)) return '';
  const format = formatter(`relative|${locale ?? ''}`, () => new Intl.RelativeTimeFormat(locale, { numeric: 'auto' }));
  const size = Math.abs(days);
  if (size < 45) return format.format(days, 'day');
  if (size < 548) return format.format(Math.round(days / 30.44), 'month');
  return format.format(Math.round(days / 365.25), 'year');
}
