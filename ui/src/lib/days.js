// Expiry and support dates are calendar days: the license server writes a
// day, and the server hands it on as that day's midnight in UTC. They are
// compared with today's date in the appliance's calendar, never as
// instants, so a license that expires on the 18th reads "today" all through
// the 18th and "expired" only from the 19th, wherever the reader sits.
//
// A calendar is { timeZone, today }: the zone the appliance counts days in
// (its IANA name, from /api/server) and the day the status was read on
// (the status's `today`, "2026-12-18"). The appliance's own day comes
// first, so a browser whose clock or zone differs still counts from it;
// without it, today is taken in the zone at the browser's clock, and
// without a zone in the browser's own. A zone name alone is a calendar too.

const MS_PER_DAY = 24 * 60 * 60 * 1000;

// Building a formatter costs far more than using one.
const formatters = new Map();
function formatter(key, make) {
  if (!formatters.has(key)) formatters.set(key, make());
  return formatters.get(key);
}

// A zone the browser does not know is treated as none, rather than failing
// every date on the page.
export function knownZone(timeZone) {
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

// The count of days of a "YYYY-MM-DD" text, or NaN.
export function dayOfText(text) {
  const m = typeof text === 'string' ? /^(\d{4})-(\d{2})-(\d{2})$/.exec(text) : null;
  if (!m) return NaN;
  const ms = Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  // Date.UTC rolls 02-30 over into March: such a day is no day.
  return new Date(ms).getUTCDate() === Number(m[3]) ? Math.floor(ms / MS_PER_DAY) : NaN;
}

// The calendar of a status read from the appliance, in `timeZone` (the
// one /api/server names, or undefined).
export function calendarOf(status, timeZone = undefined) {
  return { timeZone, today: status?.today };
}

// Today's date at `now` (ms) in the calendar, as the same count of days.
export function today(now, calendar = undefined) {
  const { timeZone, today: said } = typeof calendar === 'object' && calendar !== null ? calendar : { timeZone: calendar };
  const appliances = dayOfText(said);
  if (!Number.isNaN(appliances)) return appliances;
  const zone = knownZone(timeZone);
  const parts = formatter(`today|${zone ?? ''}`, () =>
    new Intl.DateTimeFormat('en-US', { timeZone: zone, year: 'numeric', month: 'numeric', day: 'numeric' }),
  ).formatToParts(new Date(now));
  const part = (type) => Number(parts.find((p) => p.type === type)?.value);
  return Math.floor(Date.UTC(part('year'), part('month') - 1, part('day')) / MS_PER_DAY);
}

// Whole days from today to the date: 0 on the day itself, negative once past.
export function daysFromToday(date, now, calendar = undefined) {
  return dayOf(date) - today(now, calendar);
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
