import { describe, expect, test } from 'vitest';
import { AUTO_REFRESH_KEY, ageText, nextRefreshIn, readAtText, storeAutoRefresh, storedAutoRefresh } from '../src/lib/freshness.js';
import { sameContent } from '../src/lib/history.js';
import { MAX_LICENSE_FILE_BYTES, uploadRefusal } from '../src/lib/limits.js';
import { filterLines, lastRunLines } from '../src/lib/log.js';
import { answerLines, poolChanges, poolNotice } from '../src/lib/notices.js';
import { readableTime, statusProblems, uncountable } from '../src/lib/problems.js';
import { endedAfterStart, exitText, runningSinceText } from '../src/lib/server.js';

const lic = (product, count, extra = {}) => ({ product, version: '202701.01', count, inuse: 0, errors: [], ...extra });
// Read on the appliance's 2026-12-18, whatever the test machine's clock says.
const running = (licenses) => ({ port: 5053, today: '2026-12-18', licenses });
const EXPIRED = { expiration: new Date('2026-12-17T00:00:00Z') };
const stopped = { port: 0, licenses: [] };

describe('notices', () => {
  test.each([
    ['a seat count that grew', [lic('widget', 5)], [lic('widget', 7)], ['widget: 5 → 7 seats']],
    ['a product added and one removed', [lic('old', 2)], [lic('new', 4)], ['new: added (4 seats)', 'old: removed (2 seats)']],
    ['entries of one product summed', [lic('w', 1)], [lic('w', 1), lic('w', 2)], ['w: 1 → 3 seats']],
    ['uncounted', [], [lic('g', 0, { uncounted: true })], ['g: added (uncounted)']],
    ['nothing changed', [lic('w', 3)], [lic('w', 3)], []],
    // Seats of a license past its day cannot be checked out: the notice
    // counts what the pool counts, on each status's own day.
    ['an expired license added', [lic('w', 5)], [lic('w', 5), lic('w', 3, EXPIRED)], []],
    ['a live one added beside an expired one', [lic('w', 3, EXPIRED)], [lic('w', 3, EXPIRED), lic('w', 2)], ['w: 0 → 2 seats']],
    ['a product with only expired seats', [], [lic('s', 3, EXPIRED)], ['s: added (3 seats expired)']],
    ['an uncounted one that expired', [], [lic('g', 0, { uncounted: true, ...EXPIRED })], ['g: added (expired)']],
    ['expiring today still counts', [lic('w', 1)], [lic('w', 1), lic('w', 2, { expiration: new Date('2026-12-18T00:00:00Z') })], ['w: 1 → 3 seats']],
  ])('%s', (_name, before, after, lines) => {
    expect(poolChanges(running(before), running(after))).toEqual(lines);
  });

  test.each([
    ['both running', running([lic('w', 1)]), running([lic('w', 2)]), { kind: 'success', lines: ['w: 1 → 2 seats'] }],
    ['no change said as such', running([lic('w', 1)]), running([lic('w', 1)]), { lines: ['No change to the license pool.'] }],
    // A status from a stopped server (or none, before a sign-in) is no baseline.
    ['from a stopped server', stopped, running([lic('w', 2)]), null],
    ['to a stopped server', running([lic('w', 2)]), stopped, null],
    ['without a first status', null, running([lic('w', 2)]), null],
  ])('a notice %s', (_name, before, after, notice) => {
    const got = poolNotice('Reread', before, after);
    if (notice === null) expect(got).toBeNull();
    else expect(got).toMatchObject(notice);
  });

  test("the server's own answer text comes first, line by line", () => {
    const extra = answerLines('Added license file: x.lic\nlicense files reread: 3 (3 skipped, see the server log)\n');
    expect(poolNotice('Upload', running([]), running([]), extra).lines).toEqual([
      'Added license file: x.lic',
      'license files reread: 3 (3 skipped, see the server log)',
      'No change to the license pool.',
    ]);
    // Not comparable, the server's text still shows.
    expect(poolNotice('Upload', stopped, stopped, extra)).toMatchObject({ kind: 'info', lines: extra });
  });
});

describe('problems', () => {
  test('every problem is listed with what it belongs to', () => {
    const status = {
      errors: ['unable to parse ISV status from x.'],
      licenses: [lic('widget', 0, { errors: ['unable to parse license pool line: count: bad'] }), lic('ok', 2)],
      in_use: [{ product: 'widget', host: 'ws1', errors: ['unable to parse checkout time from usage pool: x'] }],
    };
    expect(statusProblems(status)).toEqual([
      { where: 'report', label: 'Status report', text: 'unable to parse ISV status from x.' },
      { where: 'license', label: 'widget 202701.01', text: 'unable to parse license pool line: count: bad' },
      { where: 'usage', label: 'widget on ws1', text: 'unable to parse checkout time from usage pool: x' },
    ]);
    expect(statusProblems({ licenses: [lic('a', 1)], in_use: [] })).toEqual([]);
  });

  test.each([
    ['a count that could not be read', lic('w', 0, { errors: ['e'] }), true],
    ['a count of zero without a problem', lic('w', 0), false],
    ['uncounted', lic('w', 0, { uncounted: true, errors: ['e'] }), false],
    ['a problem elsewhere in a counted entry', lic('w', 4, { errors: ['e'] }), false],
  ])('uncountable: %s', (_name, license, yes) => {
    expect(uncountable(license)).toBe(yes);
  });

  test.each([
    [new Date('0001-01-01T00:00:00Z'), null],
    [new Date('nonsense'), null],
    [undefined, null],
    [new Date('2026-12-16T09:26:00Z'), 'ok'],
  ])('readable time %s', (date, result) => {
    expect(readableTime(date) === null ? null : 'ok').toBe(result);
  });
});

describe('freshness', () => {
  const read = new Date('2026-12-16T14:03:12Z');
  test.each([
    [0, 'just now'],
    [40, '40 s ago'],
    [185, '3 min ago'],
    [7300, '2 h ago'],
  ])('%i s later: %s', (seconds, text) => {
    expect(ageText(read, read.getTime() + seconds * 1000)).toBe(text);
  });

  test.each(['en-US', 'de-DE', 'en-GB'])('read time on a 24-hour clock in %s', (locale) => {
    expect(readAtText(new Date(2026, 11, 16, 14, 3, 12), locale)).toBe('read 14:03:12');
  });

  test.each([
    ['off', 0, 10, false, null],
    ['hidden', 30, 10, true, null],
    ['nothing read yet', 30, null, false, null],
    ['due in the rest of the interval', 30, 10, false, 20000],
    ['overdue: at once', 60, 90, false, 0],
  ])('next automatic refresh: %s', (_name, seconds, readSecondsAgo, hidden, wait) => {
    const now = read.getTime();
    const readAt = readSecondsAgo === null ? null : new Date(now - readSecondsAgo * 1000);
    expect(nextRefreshIn(seconds, readAt, now, hidden)).toBe(wait);
  });

  function memoryStorage(initial = {}) {
    const items = { ...initial };
    return { getItem: (k) => items[k] ?? null, setItem: (k, v) => (items[k] = v), items };
  }

  test.each([
    [{}, 0],
    [{ [AUTO_REFRESH_KEY]: '60' }, 60],
    [{ [AUTO_REFRESH_KEY]: '7' }, 0],
    [{ [AUTO_REFRESH_KEY]: 'x' }, 0],
  ])('auto-refresh remembered as %o reads as %i (off by default)', (items, seconds) => {
    expect(storedAutoRefresh(memoryStorage(items))).toBe(seconds);
  });

  test('a choice is remembered; storage that throws leaves it off', () => {
    const storage = memoryStorage();
    storeAutoRefresh(storage, 300);
    expect(storedAutoRefresh(storage)).toBe(300);
    const broken = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('denied'); } };
    expect(() => storeAutoRefresh(broken, 30)).not.toThrow();
    expect(storedAutoRefresh(broken)).toBe(0);
  });
});

describe('limits', () => {
  test.each([
    [{ name: 'a.lic', size: 1000 }, null],
    [{ name: 'a.lic', size: MAX_LICENSE_FILE_BYTES }, null],
    [{ name: 'big.lic', size: MAX_LICENSE_FILE_BYTES + 1 }, 'big.lic is 8.0 MiB; license files may have up to 8.0 MiB.'],
    [{ name: 'huge.bin', size: 20 * 1024 * 1024 }, 'huge.bin is 20.0 MiB; license files may have up to 8.0 MiB.'],
  ])('%o', (file, refusal) => {
    expect(uploadRefusal(file)).toBe(refusal);
  });
});

describe('log and server', () => {
  const log = 'old run\n---- license server started 2026-12-16T14:00:00Z ----\nbanner\nerror: no license folder\n';
  test('the last lines of the latest run only', () => {
    expect(lastRunLines(log)).toEqual(['banner', 'error: no license folder']);
    expect(lastRunLines(log, 1)).toEqual(['error: no license folder']);
    expect(lastRunLines('a\nb\n')).toEqual(['a', 'b']);
  });

  test.each([
    ['', ['old run', 'banner']],
    ['BAN', ['banner']],
    ['nothing', []],
  ])('filter %j', (query, lines) => {
    expect(filterLines(['old run', 'banner'], query)).toEqual(lines);
  });

  test.each([
    [{ running: false, started_at: '2026-12-16T14:00:00Z', last_exit: { status: 1, at: '2026-12-16T14:00:01Z' } }, true],
    [{ running: false, started_at: '2026-12-16T14:00:00Z', last_exit: { status: 1, at: '2026-12-16T13:00:00Z' } }, false],
    [{ running: true, started_at: '2026-12-16T14:00:00Z', last_exit: { status: 1, at: '2026-12-16T14:00:01Z' } }, false],
    [{ running: false, started_at: null, last_exit: null }, false],
  ])('ended after its start: %o', (server, yes) => {
    expect(endedAfterStart(server)).toBe(yes);
  });

  test.each([
    [20, /^running since \d\d:\d\d \(under 1 min\)$/],
    [600, /^running since \d\d:\d\d \(10 min\)$/],
    [3 * 3600, /^running since .+ \(3 h\)$/],
    [3 * 86400, /^running since .+ \(3 d\)$/],
  ])('running for %i s', (seconds, text) => {
    const started = new Date('2026-12-16T14:00:00Z');
    const server = { running: true, started_at: started.toISOString() };
    expect(runningSinceText(server, started.getTime() + seconds * 1000)).toMatch(text);
    expect(runningSinceText({ ...server, running: false }, started.getTime())).toBe('');
  });

  test('exit texts', () => {
    expect(exitText({ status: 1, at: '2026-12-16T14:02:00Z' })).toMatch(/^The license server exited with status 1 at \S/);
    expect(exitText({ status: null, signal: 9 })).toBe('The license server was ended by signal 9');
  });

  test('files with the same bytes name each other', () => {
    const list = [
      { name: '1', hash: 'aa' },
      { name: '2', hash: 'bb' },
      { name: '3', hash: 'aa' },
    ];
    expect(Object.fromEntries(sameContent(list))).toEqual({ 1: ['3.lic'], 3: ['1.lic'] });
  });
});
