// Times relative to now (calendar days are in days.js).

import { knownZone } from './days.js';

const MINUTE = 60 * 1000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

// How long a checkout has been held: "since 2 h", "since 15 min", "since 3 d".
export function heldFor(date, now) {
  if (!(date instanceof Date) || Number.isNaN(date.getTime())) return '';
  const ms = Math.max(0, now - date.getTime());
  if (ms < MINUTE) return 'since less than 1 min';
  if (ms < HOUR) return `since ${Math.floor(ms / MINUTE)} min`;
  if (ms < DAY) return `since ${Math.floor(ms / HOUR)} h`;
  return `since ${Math.floor(ms / DAY)} d`;
}

// The moment with its zone, so a trail read from elsewhere (or exported)
// is never an hour off: "Dec 18, 2026, 1:05:12 AM UTC". Written in the
// appliance's zone when it is named, so its days are the appliance's.
export function eventTime(timestamp, locale = undefined, timeZone = undefined) {
  const d = timestamp instanceof Date ? timestamp : new Date(timestamp);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'long', timeZone: knownZone(timeZone) });
}
