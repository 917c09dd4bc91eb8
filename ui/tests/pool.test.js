import { describe, expect, test } from 'vitest';
import { comparePool, sortPool, sortUsage } from '../src/lib/pool.js';

const d = (s) => new Date(s);
const lic = (product, fields = {}) => ({
  product,
  count: 1,
  uncounted: false,
  permanent: false,
  msa_date: d('2030-01-01T00:00:00Z'),
  ...fields,
});

describe('pool order', () => {
  test.each([
    [
      'a permanent license before a dated one',
      lic('zeta', { permanent: true }),
      lic('alpha', { expiration: d('2026-01-01T00:00:00Z'), msa_date: d('2020-01-01T00:00:00Z') }),
    ],
    [
      'two dated licenses by expiration, whatever their support dates',
      lic('zeta', { expiration: d('2026-01-01T00:00:00Z'), msa_date: d('2031-01-01T00:00:00Z') }),
      lic('alpha', { expiration: d('2027-01-01T00:00:00Z'), msa_date: d('2020-01-01T00:00:00Z') }),
    ],
    [
      'two permanent licenses by support date',
      lic('zeta', { permanent: true, msa_date: d('2026-01-01T00:00:00Z') }),
      lic('alpha', { permanent: true, msa_date: d('2027-01-01T00:00:00Z') }),
    ],
    [
      'two permanent licenses with one support date by product',
      lic('alpha', { permanent: true }),
      lic('beta', { permanent: true }),
    ],
    [
      'uncounted pair: the permanent one loses its lead to the earlier support date',
      lic('zeta', { uncounted: true, expiration: d('2026-01-01T00:00:00Z'), msa_date: d('2025-01-01T00:00:00Z') }),
      lic('alpha', { uncounted: true, permanent: true, msa_date: d('2029-01-01T00:00:00Z') }),
    ],
    [
      'an undated, non-permanent license falls among dated ones by support date',
      lic('zeta', { msa_date: d('2025-01-01T00:00:00Z') }),
      lic('alpha', { expiration: d('2026-01-01T00:00:00Z'), msa_date: d('2029-01-01T00:00:00Z') }),
    ],
    [
      'a permanent license before an undated, non-permanent one',
      lic('zeta', { permanent: true, msa_date: d('2031-01-01T00:00:00Z') }),
      lic('alpha', { msa_date: d('2020-01-01T00:00:00Z') }),
    ],
  ])('%s', (_name, first, second) => {
    expect(comparePool(first, second)).toBeLessThan(0);
    expect(comparePool(second, first)).toBeGreaterThan(0);
    expect(sortPool([second, first]).map((l) => l.product)).toEqual([first.product, second.product]);
  });

  test('sorting copies the list and tolerates a missing one', () => {
    const list = [lic('b'), lic('a')];
    expect(sortPool(list).map((l) => l.product)).toEqual(['a', 'b']);
    expect(list.map((l) => l.product)).toEqual(['b', 'a']);
    expect(sortPool(undefined)).toEqual([]);
  });
});

describe('licenses in use', () => {
  test('earliest checkout first', () => {
    const u = (host, t) => ({ product: 'p', host, count: 1, checkout_time: d(t) });
    const sorted = sortUsage([
      u('late', '2025-03-01T10:00:00Z'),
      u('zero', '0001-01-01T00:00:00Z'),
      u('early', '2025-02-01T10:00:00Z'),
    ]);
    expect(sorted.map((x) => x.host)).toEqual(['zero', 'early', 'late']);
    expect(sortUsage(null)).toEqual([]);
  });
});
