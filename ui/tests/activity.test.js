import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { createApi, createClient } from '../src/api/client.js';
import { createActivity } from '../src/composables/activity.js';
import { appendPage, csvHref, outcomeText, PAGE_SIZE, pageQuery } from '../src/lib/activity.js';
import { eventTime } from '../src/lib/when.js';
import { JSON_TYPE, send, startFakeServer } from './fake-server.js';

const event = (id, extra = {}) => ({
  id,
  timestamp: `2026-12-16T10:00:${String(id % 60).padStart(2, '0')}Z`,
  address: '127.0.0.1',
  action: 'disable',
  target: `${id}.lic`,
  outcome: 'ok',
  count: 1,
  ...extra,
});

describe('pages of the trail', () => {
  test.each([
    [[], ''],
    [[event(9), event(7)], '?before=7'],
  ])('after %j the next page is asked with %j', (events, query) => {
    expect(pageQuery(events)).toBe(query);
  });

  test('a page goes after the events shown, newest first, without showing one twice', () => {
    const shown = [event(9), event(8)];
    // An event recorded between two pages moves the trail along by one.
    const page = [event(8), event(6), event(5), { id: 'x' }];
    expect(appendPage(shown, page).map((e) => e.id)).toEqual([9, 8, 6, 5]);
  });

  test.each([
    [event(1, { outcome: 'ok' }), 'ok'],
    [event(2, { action: 'login', outcome: 'refused', count: 12 }), 'refused ×12'],
    [event(3, { action: 'login', outcome: 'throttled', count: 1 }), 'throttled'],
  ])('%o reads %j', (e, text) => expect(outcomeText(e)).toBe(text));
});

describe('paging against a server', () => {
  let server;
  const asked = [];
  // A trail of 230 events, ids 1..230, served as the appliance does.
  const trail = Array.from({ length: 230 }, (_, i) => event(230 - i));
  beforeAll(async () => {
    server = await startFakeServer();
    server.answer((req, res) => {
      asked.push(req.url);
      const before = Number(new URL(req.url, server.url).searchParams.get('before') ?? Infinity);
      const events = trail.filter((e) => e.id < before).slice(0, PAGE_SIZE);
      send(res, 200, JSON.stringify({ events }), JSON_TYPE);
    });
  });
  afterAll(() => server.close());

  test('"More" asks before the last id shown until a short page ends the trail', async () => {
    const api = createApi(createClient({ baseURL: server.url }));
    const activity = createActivity({ fetchPage: api.fetchActivity });
    await activity.start();
    expect([activity.events.value.length, activity.more.value]).toEqual([100, true]);
    await activity.loadMore();
    expect([activity.events.value.length, activity.more.value]).toEqual([200, true]);
    await activity.loadMore();
    expect([activity.events.value.length, activity.more.value]).toEqual([230, false]);
    expect(asked).toEqual(['/api/activity', '/api/activity?before=131', '/api/activity?before=31']);
    expect(activity.events.value.map((e) => e.id)).toEqual(trail.map((e) => e.id));
  });

  test('a second press while a page is on its way asks once', async () => {
    asked.length = 0;
    const api = createApi(createClient({ baseURL: server.url }));
    const activity = createActivity({ fetchPage: api.fetchActivity });
    await activity.start();
    await Promise.all([activity.loadMore(), activity.loadMore()]);
    expect(asked).toEqual(['/api/activity', '/api/activity?before=131']);
  });
});

describe('filters and the export', () => {
  const filter = (action = '', outcome = '') => ({ action, outcome });
  test.each([
    ['no filter, nothing shown', [], filter(), '', '/api/activity.csv'],
    ['a filter, nothing shown yet', [], filter('upload', 'failed'), '?action=upload&outcome=failed', '/api/activity.csv?action=upload&outcome=failed'],
    [
      'the export covers the events shown, newest to oldest',
      [event(9), event(7), event(4)],
      filter('', 'refused'),
      '?outcome=refused&before=4',
      '/api/activity.csv?outcome=refused&before=10&limit=3',
    ],
    [
      'past the server\'s limit, the newest shown',
      Array.from({ length: 1200 }, (_, i) => event(1200 - i)),
      filter(),
      '?before=1',
      '/api/activity.csv?before=1201&limit=1000',
    ],
  ])('%s', (_name, events, f, next, csv) => {
    expect(pageQuery(events, f)).toBe(next);
    expect(csvHref(events, f)).toBe(csv);
  });

  test('times carry their zone', () => {
    expect(eventTime('2026-12-18T01:05:12Z', 'en-US', 'UTC')).toBe('Dec 18, 2026, 1:05:12 AM UTC');
    expect(eventTime('2026-12-18T01:05:12Z', 'en-US', 'America/New_York')).toBe('Dec 17, 2026, 8:05:12 PM EST');
    expect(eventTime('nonsense')).toBe('');
    // A zone this browser does not know is no reason to show nothing.
    expect(eventTime('2026-12-18T01:05:12Z', 'en-US', 'Nowhere/Atlantis')).not.toBe('');
  });
});

describe('filtering against a server', () => {
  let server;
  const asked = [];
  const trail = [
    event(6, { action: 'upload', outcome: 'failed', reason: 'picture.png is not a license file: it is not text' }),
    event(5, { action: 'login', outcome: 'refused' }),
    event(4, { action: 'upload', outcome: 'ok' }),
  ];
  beforeAll(async () => {
    server = await startFakeServer();
    server.answer((req, res) => {
      asked.push(req.url);
      const params = new URL(req.url, server.url).searchParams;
      // The first page comes late, so a filter chosen meanwhile answers first.
      const delay = params.size === 0 ? 300 : 0;
      const events = trail.filter(
        (e) => (!params.get('action') || e.action === params.get('action')) && (!params.get('outcome') || e.outcome === params.get('outcome')),
      );
      setTimeout(() => send(res, 200, JSON.stringify({ events }), JSON_TYPE), delay);
    });
  });
  afterAll(() => server.close());

  test('a filter chosen while the first page is on its way wins; the late page is dropped', async () => {
    const api = createApi(createClient({ baseURL: server.url }));
    const activity = createActivity({ fetchPage: api.fetchActivity });
    const first = activity.start();
    await activity.setFilter({ action: 'upload' });
    await first;
    expect(activity.events.value.map((e) => e.id)).toEqual([6, 4]);
    expect(activity.loading.value).toBe(false);
    await activity.setFilter({ outcome: 'refused' });
    expect(activity.events.value.map((e) => e.id)).toEqual([5]);
    expect(activity.csv.value).toBe('/api/activity.csv?outcome=refused&before=6&limit=1');
    expect(asked).toEqual(['/api/activity', '/api/activity?action=upload', '/api/activity?outcome=refused']);
  });
});
