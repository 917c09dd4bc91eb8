import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { createApi, createClient } from '../src/api/client.js';
import { createUsage } from '../src/composables/usage.js';
import {
  atLimitText,
  chartData,
  sampleInterval,
  samplingText,
  csvHref,
  durationText,
  seatHoursText,
  hostSeatHours,
  rangeQuery,
  seriesSummary,
  usageView,
} from '../src/lib/usage.js';
import { JSON_TYPE, send, startFakeServer } from './fake-server.js';

const NOW = Date.parse('2026-12-16T10:17:42Z');
const point = (timestamp, max, mean, atLimit = 0) => ({ timestamp, max, mean, at_limit_seconds: atLimit });

describe('ranges', () => {
  test.each([
    // The day asks the server's defaults, the request the page preloads.
    ['24h', {}],
    ['1h', { from: '2026-12-16T09:18:00Z', to: '2026-12-16T10:18:00Z', step: '60' }],
    ['6h', { from: '2026-12-16T04:20:00Z', to: '2026-12-16T10:20:00Z', step: '300' }],
    ['7d', { from: '2026-12-09T11:00:00Z', to: '2026-12-16T11:00:00Z', step: '3600' }],
    ['30d', { from: '2026-11-16T12:00:00Z', to: '2026-12-16T12:00:00Z', step: '7200' }],
    ['1y', { from: '2025-12-17T00:00:00Z', to: '2026-12-17T00:00:00Z', step: '86400' }],
    ['nonsense', {}],
  ])('%s asks %o', (key, query) => {
    expect(rangeQuery(key, NOW)).toEqual(query);
  });

  test('every step keeps a range within the 500 points the server allows', () => {
    for (const key of ['1h', '6h', '7d', '30d', '1y']) {
      const { from, to, step } = rangeQuery(key, NOW);
      expect((Date.parse(to) - Date.parse(from)) / 1000 / Number(step)).toBeLessThanOrEqual(500);
    }
  });

  test('the CSV link carries exactly the range and step of what is shown', () => {
    const answer = { from: '2026-12-09T11:00:00Z', to: '2026-12-16T11:00:00Z', step: 3600, series: [] };
    expect(csvHref(answer)).toBe('/api/usage.csv?from=2026-12-09T11%3A00%3A00Z&to=2026-12-16T11%3A00%3A00Z&step=3600');
    expect(csvHref(null)).toBe('/api/usage.csv');
  });
});

describe('a product over the range', () => {
  const HOUR = 3600;
  const at = (text) => Date.parse(text) / 1000;
  test.each([
    ['no samples', [], {}, { peak: 0, mean: 0, atLimitSeconds: 0, sampled: false }],
    [
      // The mean is over the buckets sampled; gaps are not zeros.
      'hours with a gap',
      [point('2026-12-16T08:00:00Z', 2, 1), point('2026-12-16T09:00:00Z', 5, 4.5, 1200), point('2026-12-16T11:00:00Z', 3, 0.5, 600)],
      { step: HOUR, end: at('2026-12-16T12:00:00Z') },
      { peak: 5, mean: 2, atLimitSeconds: 1800, sampled: true },
    ],
    [
      // A product held at 3 reads 3, whatever the length of the hour under way.
      'a steady product, the last hour under way',
      [point('2026-12-16T08:00:00Z', 3, 3), point('2026-12-16T09:00:00Z', 3, 3), point('2026-12-16T10:00:00Z', 3, 3)],
      { step: HOUR, end: at('2026-12-16T10:05:00Z') },
      { peak: 3, mean: 3 },
    ],
    [
      // An hour at 2 and ten minutes at 4 are not "3 on average".
      'ten minutes of the hour under way weigh as ten minutes',
      [point('2026-12-16T09:00:00Z', 2, 2), point('2026-12-16T10:00:00Z', 4, 4)],
      { step: HOUR, end: at('2026-12-16T10:10:00Z') },
      { mean: (2 * 3600 + 4 * 600) / 4200 },
    ],
    [
      'a server that says how long each bucket was sampled is taken at its word',
      [{ ...point('2026-12-16T09:00:00Z', 2, 2), sampled_seconds: 900 }, { ...point('2026-12-16T10:00:00Z', 1, 1), sampled_seconds: 2700 }],
      { step: HOUR, end: at('2026-12-16T11:00:00Z') },
      { mean: 1.25 },
    ],
    [
      // The server chose the step: each bucket lasts until the next.
      'no step known',
      [point('2026-12-16T09:00:00Z', 1, 1), point('2026-12-16T09:10:00Z', 4, 4), point('2026-12-16T09:40:00Z', 4, 4)],
      {},
      { mean: (600 + 4 * 1800 + 4 * 1800) / 4200 },
    ],
  ])('%s', (_name, points, options, summary) => {
    const got = seriesSummary({ points }, options);
    for (const [key, value] of Object.entries(summary)) {
      if (key === 'mean') expect(got.mean).toBeCloseTo(value, 9);
      else expect(got[key]).toEqual(value);
    }
  });

  test.each([
    [0, '7d', false, 'never at the limit this week'],
    [12000, '7d', false, 'at the limit 3 h 20 min this week'],
    [45, '24h', false, 'at the limit 45 s in the last 24 h'],
    [14, '1h', false, 'at the limit 14 s in the last hour'],
    [2 * 86400 + 4 * 3600 + 59 * 60, '1y', false, 'at the limit 2 d 4 h this year'],
    [3600, '30d', false, 'at the limit 1 h this month'],
    [0, '7d', true, 'uncounted: no limit this week'],
  ])('%i s at the limit over %s (uncounted %s): %j', (seconds, range, uncounted, text) => {
    expect(atLimitText({ atLimitSeconds: seconds }, range, uncounted)).toBe(text);
  });

  test.each([
    [0, '0 s'],
    [14, '14 s'],
    [26, '26 s'],
    [59, '59 s'],
    [60, '1 min'],
    [7200, '2 h'],
    [86400, '1 d'],
  ])('%i s reads %j', (s, text) => expect(durationText(s)).toBe(text));

  test.each([
    [0.001, 'under 1 seat-minute'],
    [0.5, '30 seat-minutes'],
    [1 / 60, '1 seat-minute'],
    [1.234, '1.23 seat-hours'],
    [12.34, '12.3 seat-hours'],
    [1234.5, '1235 seat-hours'],
  ])('%f seat-hours read %j', (h, text) => expect(seatHoursText(h)).toBe(text));
});

describe('sampling', () => {
  test.each([
    ['the server samples every minute', [{ sample_interval_seconds: 60 }], "The license server's use is sampled every 1 min while it runs."],
    ['sampling is off', [{}, { sample_interval_seconds: 0 }], /^Sampling is off .*not being recorded\.$/],
    ['nothing tells', [{}, null], "The license server's use is recorded while it runs, when sampling is on."],
    ['a value that is no number says nothing', [{ sample_interval_seconds: '0' }], "The license server's use is recorded while it runs, when sampling is on."],
  ])('%s', (_name, sources, text) => {
    const said = samplingText(sampleInterval(...sources));
    if (text instanceof RegExp) expect(said).toMatch(text);
    else expect(said).toBe(text);
  });
});

describe('seat-hours per host', () => {
  const from = '2026-12-16T00:00:00Z';
  const to = '2026-12-16T12:00:00Z';
  const checkout = (host, count, checkoutTime, lastSeen, extra = {}) => ({
    product: 'widget',
    version: '1.0',
    host,
    count,
    checkout_time: checkoutTime,
    last_seen: lastSeen,
    open: false,
    ...extra,
  });

  test('counted by seats and hours inside the range, summed per host, largest first', () => {
    const tally = hostSeatHours(
      [
        // Checked out before the range: only its part inside counts (2 seats × 2 h).
        checkout('desk7', 2, '2026-12-15T20:00:00Z', '2026-12-16T02:00:00Z'),
        // Checkouts of one host add up (1 h + 30 min + 30 min).
        checkout('desk2', 1, '2026-12-16T03:00:00Z', '2026-12-16T04:00:00Z'),
        checkout('desk2', 1, '2026-12-16T05:00:00Z', '2026-12-16T05:30:00Z'),
        // Still held after the range: cut at its end (3 × 1 h).
        checkout('farm1', 3, '2026-12-16T11:00:00Z', '2026-12-16T14:00:00Z', { open: true }),
        // A time as the client hands it on (a Date) counts the same.
        checkout('desk2', 1, new Date('2026-12-16T06:00:00Z'), '2026-12-16T06:30:00Z'),
        // Seen only after the range: nothing.
        checkout('late', 5, '2026-12-16T13:00:00Z', '2026-12-16T14:00:00Z'),
        // Another product keeps its own list.
        { ...checkout('desk7', 1, '2026-12-16T01:00:00Z', '2026-12-16T02:00:00Z'), product: 'sprocket' },
      ],
      from,
      to,
    );
    expect(tally.get('widget\u00001.0')).toEqual([
      { host: 'desk7', seatHours: 4 },
      { host: 'farm1', seatHours: 3 },
      { host: 'desk2', seatHours: 2 },
    ]);
    expect(tally.get('sprocket\u00001.0')).toEqual([{ host: 'desk7', seatHours: 1 }]);
  });

  test('the server\'s own tally, where it gives one, comes first; products in name order', () => {
    const answer = {
      from,
      to,
      step: 3600,
      series: [
        { product: 'widget', version: '1.0', seats: 5, uncounted: false, points: [], hosts: [{ host: 'a', seat_seconds: 7200 }, { host: 'b', seat_seconds: 36000 }] },
        { product: 'gizmo', version: '2.0', seats: 0, uncounted: true, points: [] },
      ],
      checkouts: [checkout('c', 1, from, to)],
    };
    const view = usageView(answer, '24h');
    expect(view.map((p) => p.product)).toEqual(['gizmo', 'widget']);
    expect(view[1].hosts).toEqual([
      { host: 'b', seatHours: 10 },
      { host: 'a', seatHours: 2 },
    ]);
    expect(view[0].atLimit).toBe('uncounted: no limit in the last 24 h');
  });
});

describe('chart data', () => {
  const t = (s) => Date.parse(s) / 1000;
  test('each bucket spans its step; a missing bucket breaks the lines; the seat count is the limit line', () => {
    const points = [point('2026-12-16T08:00:00Z', 2, 1), point('2026-12-16T09:00:00Z', 3, 2), point('2026-12-16T12:00:00Z', 1, 1)];
    expect(chartData({ seats: 5, uncounted: false, points }, 3600)).toEqual([
      [
        t('2026-12-16T08:00:00Z'),
        t('2026-12-16T09:00:00Z'),
        t('2026-12-16T10:00:00Z'),
        t('2026-12-16T11:00:00Z'),
        t('2026-12-16T12:00:00Z'),
        t('2026-12-16T13:00:00Z'),
      ],
      [2, 3, 3, null, 1, 1],
      [1, 2, 2, null, 1, 1],
      [5, 5, 5, null, 5, 5],
    ]);
  });

  test('one bucket alone is still a step; an uncounted product has no limit line', () => {
    expect(chartData({ seats: 0, uncounted: true, points: [point('2026-12-16T08:00:00Z', 2, 1)] }, 60)).toEqual([
      [t('2026-12-16T08:00:00Z'), t('2026-12-16T08:01:00Z')],
      [2, 2],
      [1, 1],
      [null, null],
    ]);
  });
});

describe('the usage view against a server', () => {
  let server;
  const asked = [];
  // The answers planned, by the step asked (or 'none').
  let answers;
  beforeAll(async () => {
    server = await startFakeServer();
    server.answer((req, res) => {
      asked.push(req.url);
      const step = new URL(req.url, server.url).searchParams.get('step') ?? 'none';
      const next = answers[step]?.shift();
      if (!next) return send(res, 500, 'nothing planned\n');
      setTimeout(() => send(res, next.status ?? 200, next.body, next.type ?? JSON_TYPE), next.delay ?? 0);
    });
  });
  afterAll(() => server.close());

  const usage = (extra = {}) => {
    const api = createApi(createClient({ baseURL: server.url }));
    return createUsage({ fetchUsage: api.fetchUsage, now: () => NOW, ...extra });
  };
  const body = (step, product = 'widget') =>
    JSON.stringify({ from: 'f', to: 't', step, series: [{ product, version: '1', seats: 2, uncounted: false, points: [] }], checkouts: [] });

  test('the first load takes the preloaded answer; only the latest choice is shown', async () => {
    asked.length = 0;
    answers = { 3600: [{ body: body(3600, 'slow-week'), delay: 300 }], 86400: [{ body: body(86400, 'year') }] };
    const u = usage({ loadFirst: async () => JSON.parse(body(173, 'day')) });
    await u.start();
    expect(u.products.value.map((p) => p.product)).toEqual(['day']);
    expect(asked).toEqual([]);
    const week = u.load('7d');
    await u.load('1y');
    await week;
    expect(u.products.value.map((p) => p.product)).toEqual(['year']);
    expect([u.range.value, u.shownRange.value, u.loading.value]).toEqual(['1y', '1y', false]);
    expect(asked.map((url) => new URL(url, server.url).searchParams.get('step')).sort()).toEqual(['3600', '86400']);
  });

  test('a step the server refuses is left to the server; other refusals are shown with their reason', async () => {
    asked.length = 0;
    answers = {
      3600: [{ status: 400, body: 'step is shorter than the sample interval (7200 s)\n', type: 'text/plain; charset=utf-8' }],
      none: [{ body: body(7200) }],
    };
    const u = usage();
    await u.load('7d');
    expect(u.failure.value).toBe('');
    expect(u.csv.value).toContain('step=7200');
    expect(new URL(asked[1], server.url).searchParams.has('step')).toBe(false);

    answers = { none: [{ status: 503, body: 'usage history is not kept\n', type: 'text/plain; charset=utf-8' }] };
    await u.load('24h');
    expect(u.failure.value).toBe('Usage could not be loaded: usage history is not kept');
    // What was shown stays.
    expect(u.products.value).toHaveLength(1);
  });
});
