import { describe, expect, test } from 'vitest';
import { calendarOf, daysFromToday, dayText, relativeDayText } from '../src/lib/days.js';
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

  // The appliance's own today, as its status says it, outranks the
  // browser's clock and zone: a browser a day ahead (or a clock off by
  // hours) still counts from the appliance's day.
  test.each([
    ['Tokyo is already on the 18th, the appliance still on the 17th', '2026-12-17T23:10:00Z', 'Asia/Tokyo', '2026-12-17', 1, 'soon'],
    ['the appliance on the 18th, the browser in New York on the 17th', '2026-12-18T03:00:00Z', 'America/New_York', '2026-12-18', 0, 'soon'],
    ['the appliance past the day, a browser clock behind', '2026-12-18T12:00:00Z', 'UTC', '2026-12-19', -1, 'expired'],
    ['a today that is no day is not taken', '2026-12-18T12:00:00Z', 'UTC', '2026-02-30', 0, 'soon'],
    ['nor one in another form', '2026-12-18T12:00:00Z', 'UTC', '18.12.2026', 0, 'soon'],
  ])('%s', (_name, now, zone, today, days, badge) => {
    const at = Date.parse(now);
    const calendar = calendarOf({ today }, zone);
    expect(daysFromToday(EXPIRES, at, calendar)).toBe(days);
    const license = { expiration: EXPIRES };
    expect(expiryBadge(license, licenseMarks(license, at, calendar))).toBe(badge);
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
