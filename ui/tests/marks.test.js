import { describe, expect, test } from 'vitest';
import {
  WARNING_WINDOW_DAYS,
  expiryBadge,
  licenseMarks,
  poolSummary,
  productTotals,
  seatUsage,
} from '../src/lib/marks.js';

const DAY = 24 * 60 * 60 * 1000;
const NOW = Date.parse('2025-06-15T12:00:00Z');
// Dates arrive as their day's midnight in UTC.
const at = (days) => new Date(Date.parse('2025-06-15T00:00:00Z') + days * DAY);
const ZONE = 'UTC';

describe('support and expiry marks', () => {
  test('the window is sixty days', () => {
    expect(WARNING_WINDOW_DAYS).toBe(60);
  });

  test.each([
    ['support 61 days ahead', { msa_date: at(61) }, { msaExpired: false, msaWarning: false }],
    ['support 60 days ahead, on the edge', { msa_date: at(60) }, { msaExpired: false, msaWarning: true }],
    ['support 59 days ahead', { msa_date: at(59) }, { msaExpired: false, msaWarning: true }],
    ['support ended yesterday', { msa_date: at(-1) }, { msaExpired: true, msaWarning: true }],
    ['support ends today', { msa_date: at(0) }, { msaExpired: false, msaWarning: true }],
    ['expiring in 61 days', { msa_date: at(400), expiration: at(61) }, { expiringSoon: false }],
    ['expiring in 59 days', { msa_date: at(400), expiration: at(59) }, { expiringSoon: true }],
    ['expired ten days ago', { msa_date: at(400), expiration: at(-10) }, { expiringSoon: true }],
    ['no expiration at all', { msa_date: at(400), permanent: true }, { expiringSoon: false }],
  ])('%s', (_name, license, expected) => {
    expect(licenseMarks(license, NOW, ZONE)).toMatchObject(expected);
  });
});

describe('expiry badge', () => {
  test.each([
    ['permanent', { permanent: true, expiration: at(-5) }, 'perpetual'],
    ['expired ten days ago', { expiration: at(-10) }, 'expired'],
    ['expiring in 59 days', { expiration: at(59) }, 'soon'],
    ['expiring today', { expiration: at(0) }, 'soon'],
    ['said expired by the server', { expiration: at(30), expired: true }, 'expired'],
    ['expiring in 61 days', { expiration: at(61) }, 'later'],
    ['neither permanent nor dated', {}, null],
  ])('%s', (_name, license, badge) => {
    expect(expiryBadge(license, licenseMarks(license, NOW, ZONE))).toBe(badge);
  });
});

describe('seat usage', () => {
  test.each([
    [{ count: 5, inuse: 3 }, {}, { text: '3 of 5 in use', level: 'ok', fill: 60, overflow: 0 }],
    [{ count: 5, inuse: 4 }, {}, { text: '4 of 5 in use', level: 'high', fill: 80 }],
    [{ count: 10, inuse: 7 }, {}, { level: 'ok' }],
    [{ count: 5, inuse: 5 }, {}, { text: '5 of 5 in use', level: 'full', fill: 100, overflow: 0 }],
    [{ count: 2 }, {}, { text: '0 of 2 in use', level: 'ok', fill: 0 }],
    // The report's own figures, drawn on the scale of what is in use: two
    // thirds seats, one third excess, not a full bar of 2.
    [{ count: 2, inuse: 3 }, {}, { text: '3 in use, 1 over its 2 seats', level: 'over', fill: 67, overflow: 33 }],
    [{ count: 1, inuse: 4 }, {}, { text: '4 in use, 3 over its 1 seat', level: 'over', fill: 25, overflow: 75 }],
    [{ count: 3, inuse: 0 }, { expired: true }, { text: '3 seats expired', level: 'expired', fill: 0 }],
    [{ count: 0, uncounted: true, inuse: 4 }, {}, null],
    [{ count: 3, uncounted: true }, {}, null],
    [{ count: 0 }, {}, null],
  ])('%o %o', (license, options, expected) => {
    const usage = seatUsage(license, options);
    if (expected === null) expect(usage).toBeNull();
    else expect(usage).toMatchObject(expected);
  });
});

describe('seat totals of a product', () => {
  const live = at(100);
  const gone = at(-3);
  test.each([
    [
      'an expired entry adds its seats apart, never to those that can be used',
      [
        { product: 'sprocket', count: 17, inuse: 1, expiration: live },
        { product: 'sprocket', count: 3, inuse: 0, expiration: gone },
      ],
      { count: 17, inUse: 1, expiredSeats: 3, full: false, over: false },
    ],
    [
      'a product whose only seats expired is not at its limit',
      [{ product: 'sprocket', count: 3, inuse: 0, expiration: gone }],
      { count: 0, inUse: 0, expiredSeats: 3, full: false },
    ],
    [
      'an entry over its count makes the product over, with the report\'s figures',
      [
        { product: 'gear', count: 2, inuse: 3, permanent: true },
        { product: 'gear', count: 5, inuse: 0, permanent: true },
      ],
      { count: 7, inUse: 3, full: false, over: false },
    ],
    [
      'more in use than all seats together',
      [
        { product: 'gear', count: 2, inuse: 3, permanent: true },
        { product: 'gear', count: 1, inuse: 1, permanent: true },
      ],
      { count: 3, inUse: 4, full: true, over: true },
    ],
    [
      'an expired uncounted entry lifts no limit',
      [
        { product: 'gadget', count: 1, inuse: 1, permanent: true },
        { product: 'gadget', uncounted: true, count: 0, expiration: gone },
      ],
      { count: 1, inUse: 1, uncounted: false, full: true },
    ],
  ])('%s', (_name, licenses, expected) => {
    const [totals] = productTotals(licenses, NOW, ZONE);
    expect(totals).toMatchObject(expected);
  });
});

describe('pool summary', () => {
  const msa = at(400);
  test.each([
    ['an empty pool says nothing', [], []],
    [
      'every part',
      [
        { product: 'a', count: 5, inuse: 3, expiration: at(-2), msa_date: at(-40) },
        { product: 'a', count: 5, inuse: 0, expiration: at(10), msa_date: msa },
        { product: 'b', uncounted: true, count: 0, inuse: 9, permanent: true, msa_date: msa },
        { product: 'c', count: 1, inuse: 1, expiration: at(90), msa_date: at(-1) },
      ],
      ['c: all 1 seat in use', '3 products', '4 of 6 seats in use', '5 seats expired', '1 expiring within 60 days', '2 out of support'],
    ],
    [
      'products at their limit come first, summed over their entries',
      [
        { product: 'widget', count: 3, inuse: 1, msa_date: msa },
        { product: 'sprocket', count: 1, inuse: 1, msa_date: msa },
        { product: 'sprocket', count: 1, inuse: 1, msa_date: msa },
        { product: 'widget', count: 2, inuse: 2, msa_date: msa },
      ],
      ['sprocket: all 2 seats in use', '2 products', '5 of 7 seats in use'],
    ],
    [
      'an uncounted entry lifts the limit of its product',
      [
        { product: 'gadget', count: 1, inuse: 1, msa_date: msa },
        { product: 'gadget', uncounted: true, count: 0, inuse: 3, msa_date: msa },
      ],
      ['1 product', '1 of 1 seat in use'],
    ],
    [
      'an entry whose count could not be read is said, not silently left out',
      [
        { product: 'widget', count: 29, inuse: 3, msa_date: msa, errors: [] },
        { product: 'gizmo', count: 0, inuse: 4, msa_date: msa, errors: ['unable to parse license pool line: count: bad'] },
      ],
      ['2 products', '3 of 29 seats in use', '1 entry could not be counted'],
    ],
    [
      'zero parts are left out',
      [{ product: 'a', uncounted: true, count: 0, permanent: true, msa_date: msa }],
      ['1 product'],
    ],
    [
      'an entry over its count, and a product over all its seats',
      [
        { product: 'gear', count: 2, inuse: 3, permanent: true },
        { product: 'gear', count: 5, inuse: 0, permanent: true },
        { product: 'cog', count: 1, inuse: 2, permanent: true },
      ],
      ['cog: 2 in use, over its 1 seat', '2 products', '5 of 8 seats in use'],
    ],
    [
      'an expired uncounted license is named apart',
      [{ product: 'a', uncounted: true, count: 0, expiration: at(-1) }],
      ['1 product', '1 uncounted license expired'],
    ],
    ['one seat', [{ product: 'a', count: 1, inuse: 0, msa_date: msa }], ['1 product', '0 of 1 seat in use']],
  ])('%s', (_name, licenses, parts) => {
    expect(poolSummary(licenses, NOW, ZONE)).toEqual(parts);
  });
});
