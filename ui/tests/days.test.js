import { describe, expect, test } from 'vitest';
import { daysFromToday, dayText, relativeDayText } from '../src/lib/days.js';
import { expiryBadge, licenseMarks } from '../src/lib/marks.js';

// The license server's day, as the server hands it on.
const EXPIRES = new Date('2026-12-18T00:00:00Z');

describe('calendar days around midnight', () => {
  // One instant is a different day in different zones: the day of expiry
  // is the day of the appliance's calendar, not an instant at UTC midnight.
  test.each([
    ['late on the day before, in UTC', '2026-12-17T23:10:00Z', 'UTC', 1, 'tomorrow', 'soon'],
    ['the same instant is already the day in Tokyo', '2026-12-17T23:10:00Z', 'Asia/Tokyo', 0, 'today', 'soon'],
    ['the first minute of the day, in UTC', '2026-12-18T00:00:00Z', 'UTC', 0, 'today', 'soon'],
    ['the last minute of the day, in UTC', '2026-12-18T23:59:00Z', 'UTC', 0, 'today', 'soon'],
    ['past midnight in UTC it has expired', '2026-12-19T00:01:00Z', 'UTC', -1, 'yesterday', 'expired'],
    ['the same instant is still the day in New York', '2026-12-19T00:01:00Z', 'America/New_York', 0, 'today', 'soon'],
    ['and not yet the day in New York the evening before', '2026-12-18T03:00:00Z', 'America/New_York', 1, 'tomorrow', 'soon'],
  ])('%s', (_name, now, zone, days, relative, badge) => {
    const at = Date.parse(now);
    expect(daysFromToday(EXPIRES, at, zone)).toBe(days);
    expect(relativeDayText(daysFromToday(EXPIRES, at, zone), 'en')).toBe(relative);
    const license = { expiration: EXPIRES };
    expect(expiryBadge(license, licenseMarks(license, at, zone))).toBe(badge);
  });

  test('the date is written as its own day in every zone', () => {
    expect(dayText(EXPIRES, 'en-US')).toBe('12/18/2026');
    expect(dayText(new Date('nonsense'), 'en-US')).toBe('');
    expect(dayText(undefined, 'en-US')).toBe('');
  });

  test('a zone the browser does not know counts as the browser\'s own', () => {
    const at = Date.parse('2026-12-10T12:00:00Z');
    expect(daysFromToday(EXPIRES, at, 'Nowhere/Atlantis')).toBe(daysFromToday(EXPIRES, at));
  });
});

describe('days relative to today', () => {
  test.each([
    [12, 'in 12 days'],
    [1, 'tomorrow'],
    [-1, 'yesterday'],
    [0, 'today'],
    [44, 'in 44 days'],
    [92, 'in 3 months'],
    [-200, '7 months ago'],
    [-730, '2 years ago'],
    [3 * 365, 'in 3 years'],
    [NaN, ''],
  ])('%d days', (days, text) => {
    expect(relativeDayText(days, 'en')).toBe(text);
  });
});
