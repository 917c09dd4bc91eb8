import { describe, expect, test } from 'vitest';
import { checkoutRows, checkoutsCsv, choices, csvCell, filterRows } from '../src/lib/checkouts.js';

const NOW = Date.parse('2026-12-16T12:00:00Z');
const checkout = (product, host, from, last, extra = {}) => ({
  product,
  version: '1.0',
  host,
  count: 1,
  checkout_time: new Date(from),
  first_seen: from,
  last_seen: last,
  open: false,
  ...extra,
});

const list = [
  checkout('widget', 'alpha', '2026-12-16T08:00:00Z', '2026-12-16T09:30:00Z', { user: 'ann' }),
  checkout('sprocket', 'beta', '2026-12-16T11:59:40Z', '2026-12-16T11:59:50Z', { open: true, count: 2 }),
  checkout('widget', 'beta', '2026-12-16T10:00:00Z', '2026-12-16T10:00:14Z', { user: 'bob' }),
  { product: 'broken', checkout_time: 'nonsense' },
];

describe('checkouts of the range', () => {
  test('newest first; an open one runs to now; a time that cannot be read is left out', () => {
    const rows = checkoutRows(list, NOW);
    expect(rows.map((r) => [r.product, r.host, r.user, r.count, r.to === null ? 'now' : r.to, r.duration])).toEqual([
      ['sprocket', 'beta', '', 2, 'now', 20],
      ['widget', 'beta', 'bob', 1, Date.parse('2026-12-16T10:00:14Z') / 1000, 14],
      ['widget', 'alpha', 'ann', 1, Date.parse('2026-12-16T09:30:00Z') / 1000, 5400],
    ]);
  });

  test.each([
    [{}, 3],
    [{ product: 'widget' }, 2],
    [{ product: 'widget', host: 'beta' }, 1],
    [{ user: 'ann' }, 1],
    [{ product: 'gadget' }, 0],
  ])('filter %o keeps %i rows', (filter, n) => {
    expect(filterRows(checkoutRows(list, NOW), { product: '', host: '', user: '', ...filter })).toHaveLength(n);
  });

  test('the choices are the values present, plus one chosen elsewhere', () => {
    const rows = checkoutRows(list, NOW);
    expect(choices(rows, 'host')).toEqual(['alpha', 'beta']);
    expect(choices(rows, 'user')).toEqual(['ann', 'bob']);
    expect(choices(rows, 'product', 'gadget')).toEqual(['gadget', 'sprocket', 'widget']);
  });
});

describe('the CSV', () => {
  test.each([
    ['plain', 'plain'],
    ['a, b', '"a, b"'],
    ['say "hi"', '"say ""hi"""'],
    // A client's name that a spreadsheet would run as a formula is text.
    ['=HYPERLINK("x")', '"\'=HYPERLINK(""x"")"'],
    ['+1', "'+1"],
    ['-rf', "'-rf"],
    ['@sum', "'@sum"],
    [3, '3'],
  ])('%j is written %s', (value, cell) => {
    expect(csvCell(value)).toBe(cell);
  });

  test('rows as shown, times in UTC, an open checkout without an end', () => {
    const csv = checkoutsCsv(checkoutRows(list.slice(0, 2), NOW));
    expect(csv.split('\r\n')).toEqual([
      'product,version,user,host,count,from,to,duration_seconds',
      'sprocket,1.0,,beta,2,2026-12-16T11:59:40Z,,20',
      'widget,1.0,ann,alpha,1,2026-12-16T08:00:00Z,2026-12-16T09:30:00Z,5400',
      '',
    ]);
  });
});
