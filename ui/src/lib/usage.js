// The usage history's figures as the Usage view shows them: the ranges it
// offers, the query each range makes, and what each product's series adds
// up to (peak, mean, time at the limit, the hosts that held most).

const HOUR = 3600;
const DAY = 24 * HOUR;

// The ranges offered, the span each covers and the bucket it is drawn in.
// The 24 hours ask the server's own defaults (the last day, at most 500
// points), which is the request the page's head preloads; the short ones ask
// for minutes (a server sampling less often refuses the step, and its own
// choice is taken instead); the longer ones ask for whole hours, 2 hours and
// days, which the server's hourly roll-ups serve directly.
export const RANGES = Object.freeze([
  { key: '1h', label: '1 h', span: HOUR, step: 60, phrase: 'in the last hour' },
  { key: '6h', label: '6 h', span: 6 * HOUR, step: 300, phrase: 'in the last 6 h' },
  { key: '24h', label: '24 h', span: DAY, step: 0, phrase: 'in the last 24 h' },
  { key: '7d', label: '7 d', span: 7 * DAY, step: HOUR, phrase: 'this week' },
  { key: '30d', label: '30 d', span: 30 * DAY, step: 2 * HOUR, phrase: 'this month' },
  { key: '1y', label: '1 y', span: 365 * DAY, step: DAY, phrase: 'this year' },
]);

export const DEFAULT_RANGE = '24h';

export function rangeByKey(key) {
  return RANGES.find((r) => r.key === key) ?? RANGES.find((r) => r.key === DEFAULT_RANGE);
}

// RFC 3339 in UTC without fractions, the form the server writes.
export function rfc3339(seconds) {
  return new Date(seconds * 1000).toISOString().replace(/\.\d{3}Z$/, 'Z');
}

// The query of a range at `nowMs`: nothing for the server's defaults, else
// from, to and step with `to` rounded up to a whole step, so the buckets
// start on round hours and days and the one under way holds the present.
// `withStep` false leaves the step to the server (for one whose samples
// are further apart than the range's bucket).
export function rangeQuery(key, nowMs, { withStep = true } = {}) {
  const range = rangeByKey(key);
  if (!range.step) return {};
  const now = Math.floor(nowMs / 1000);
  const to = Math.ceil(now / range.step) * range.step;
  const query = { from: rfc3339(to - range.span), to: rfc3339(to) };
  if (withStep) query.step = String(range.step);
  return query;
}

export function queryString(query) {
  const text = new URLSearchParams(query).toString();
  return text ? `?${text}` : '';
}

// The CSV of exactly what the answer shows: its own from, to and step.
export function csvHref(answer) {
  if (!answer || !answer.from || !answer.to || !answer.step) return '/api/usage.csv';
  return `/api/usage.csv${queryString({ from: answer.from, to: answer.to, step: String(answer.step) })}`;
}

// Seconds since the epoch of a time as it arrives: the client turns the
// members named like times into Dates, others stay RFC 3339 text.
export function seconds(time) {
  const ms = time instanceof Date ? time.getTime() : Date.parse(time);
  return Number.isNaN(ms) ? NaN : Math.floor(ms / 1000);
}

// How long each point's bucket covers, in seconds: its step, cut at the end
// of the range (the bucket under way holds only the time up to now). A
// server that says how long a bucket was sampled is taken at its word. With
// no step known, a bucket lasts until the next one (the last as long as the
// one before it).
function coverage(points, step, end) {
  const times = points.map((p) => seconds(p.timestamp));
  return points.map((p, i) => {
    const sampled = Number(p.sampled_seconds);
    if (Number.isFinite(sampled) && sampled >= 0) return sampled;
    const t = times[i];
    if (Number.isNaN(t)) return 0;
    let length = step > 0 ? step : i + 1 < times.length ? times[i + 1] - t : i > 0 ? t - times[i - 1] : 1;
    if (Number.isFinite(end)) length = Math.min(length, end - t);
    return Math.max(0, length);
  });
}

// Peak, mean and time at the limit of one series over the range. The mean
// is weighted by the time each bucket covers, and only over the buckets that
// have samples: a gap is a stopped license server, not a time when nobody
// worked, and a few minutes of the hour under way weigh as a few minutes.
// `step` is the answer's bucket (seconds); `end` where the range stops
// counting (seconds: the range's end or now, whichever is sooner).
export function seriesSummary(series, { step = 0, end = NaN } = {}) {
  const points = Array.isArray(series?.points) ? series.points : [];
  const weights = coverage(points, Number(step) || 0, end);
  let peak = 0;
  let weighted = 0;
  let time = 0;
  let atLimit = 0;
  points.forEach((p, i) => {
    peak = Math.max(peak, Number(p.max) || 0);
    weighted += (Number(p.mean) || 0) * weights[i];
    time += weights[i];
    atLimit += Number(p.at_limit_seconds) || 0;
  });
  return {
    peak,
    mean: time > 0 ? weighted / time : 0,
    atLimitSeconds: atLimit,
    sampled: points.length > 0,
  };
}

// Seat-hours per host for each product and version, from the checkouts:
// count × the time each was held inside [from, to], largest first. A
// checkout counts from its checkout time (or the range's start) until it
// was last seen (or the range's end).
export function hostSeatHours(checkouts, from, to) {
  const start = seconds(from);
  const end = seconds(to);
  const byKey = new Map();
  for (const c of Array.isArray(checkouts) ? checkouts : []) {
    const held = Math.max(start, seconds(c.checkout_time));
    const until = Math.min(end, seconds(c.last_seen));
    const length = until - held;
    if (!(length > 0)) continue;
    const key = seriesKey(c);
    if (!byKey.has(key)) byKey.set(key, new Map());
    const hosts = byKey.get(key);
    hosts.set(c.host, (hosts.get(c.host) ?? 0) + ((Number(c.count) || 1) * length) / HOUR);
  }
  const out = new Map();
  for (const [key, hosts] of byKey) {
    out.set(
      key,
      [...hosts]
        .map(([host, seatHours]) => ({ host, seatHours }))
        .sort((a, b) => b.seatHours - a.seatHours || a.host.localeCompare(b.host)),
    );
  }
  return out;
}

export const seriesKey = (s) => `${s.product}\u0000${s.version}`;

// "3 h 20 min", "45 min", "2 d 4 h", "14 s": at most two units, rounded
// down, and seconds under a minute, so a short time at the limit is never
// shown as none.
export function durationText(totalSeconds) {
  const s = Math.max(0, Math.floor(Number(totalSeconds) || 0));
  const days = Math.floor(s / DAY);
  const hours = Math.floor((s % DAY) / HOUR);
  const minutes = Math.floor((s % HOUR) / 60);
  if (days > 0) return hours > 0 ? `${days} d ${hours} h` : `${days} d`;
  if (hours > 0) return minutes > 0 ? `${hours} h ${minutes} min` : `${hours} h`;
  if (minutes > 0) return `${minutes} min`;
  return `${s} s`;
}

// What "at the limit" means, said once on the view.
export const AT_LIMIT_MEANING =
  'A product is at the limit while every one of its seats is in use, so a further checkout would be refused; the time is counted from the samples.';

// What the view says of the recording itself: whether the server samples,
// and how often. `interval` is the server's sample interval in seconds
// (0: sampling is off), or undefined when the server did not say.
export function samplingText(interval) {
  if (interval === 0) {
    return 'Sampling is off (the server was started with a sample interval of 0): the license server\'s use is not being recorded.';
  }
  if (Number.isFinite(interval) && interval > 0) {
    return `The license server's use is sampled every ${durationText(interval)} while it runs.`;
  }
  return 'The license server\'s use is recorded while it runs, when sampling is on.';
}

// The sample interval the server told, in seconds, or undefined.
export function sampleInterval(...sources) {
  for (const source of sources) {
    const value = source?.sample_interval_seconds;
    if (typeof value === 'number' && Number.isFinite(value) && value >= 0) return value;
  }
  return undefined;
}

// "at the limit 3 h 20 min this week", or that it never was.
export function atLimitText(summary, rangeKey, uncounted = false) {
  const { phrase } = rangeByKey(rangeKey);
  if (uncounted) return `uncounted: no limit ${phrase}`;
  if (!summary.atLimitSeconds) return `never at the limit ${phrase}`;
  return `at the limit ${durationText(summary.atLimitSeconds)} ${phrase}`;
}

// Seats with at most two decimals, without trailing zeros: 1.25, 3, 0.5.
export function seatsText(n) {
  return String(Math.round((Number(n) || 0) * 100) / 100);
}

export function seatHoursText(h) {
  if (h * 60 < 1) return 'under 1 seat-minute';
  if (h < 1) {
    const minutes = Math.round(h * 60);
    return `${minutes} ${minutes === 1 ? 'seat-minute' : 'seat-minutes'}`;
  }
  if (h >= 100) return `${Math.round(h)} seat-hours`;
  if (h >= 10) return `${Math.round(h * 10) / 10} seat-hours`;
  return `${Math.round(h * 100) / 100} seat-hours`;
}

// A series as uPlot draws it: times in seconds, then the peak and the mean
// in use per bucket, then the seat count. Each bucket is drawn as a step
// across its whole width, so the last bucket before a gap (or the end) gets
// a closing point one step on; the gap itself is a null in every row, so
// the lines break there instead of bridging a stop.
export function chartData(series, step) {
  const rows = [[], [], [], []];
  const limit = series.uncounted ? null : Number(series.seats) || 0;
  const push = (t, peak, mean, seats) => {
    rows[0].push(t);
    rows[1].push(peak);
    rows[2].push(mean);
    rows[3].push(seats);
  };
  let last = null;
  const close = (next) => {
    if (last === null || !(step > 0) || next === last.t + step) return;
    push(last.t + step, last.peak, last.mean, limit);
    if (next !== undefined) push((last.t + step + next) / 2, null, null, null);
  };
  for (const p of Array.isArray(series.points) ? series.points : []) {
    const t = seconds(p.timestamp);
    if (Number.isNaN(t) || (last !== null && t <= last.t)) continue;
    close(t);
    last = { t, peak: Number(p.max) || 0, mean: Number(p.mean) || 0 };
    push(t, last.peak, last.mean, limit);
  }
  close(undefined);
  return rows;
}

// Everything the view draws for one answer, product by product in name
// order. The hosts come from the server's own tally where it gives one
// (it sees checkouts the answer's list may leave out), else from the
// checkouts listed.
export function usageView(answer, rangeKey, topHosts = 5, nowMs = Date.now()) {
  const list = Array.isArray(answer?.series) ? answer.series : [];
  const tally = hostSeatHours(answer?.checkouts, answer?.from, answer?.to);
  const end = Math.min(seconds(answer?.to), Math.floor(nowMs / 1000));
  return [...list]
    .sort((a, b) => a.product.localeCompare(b.product) || a.version.localeCompare(b.version))
    .map((series) => {
      const summary = seriesSummary(series, { step: Number(answer.step) || 0, end });
      const hosts = Array.isArray(series.hosts)
        ? series.hosts
            .map((h) => ({ host: h.host, seatHours: (Number(h.seat_seconds) || 0) / HOUR }))
            .sort((a, b) => b.seatHours - a.seatHours || a.host.localeCompare(b.host))
        : (tally.get(seriesKey(series)) ?? []);
      return {
        key: seriesKey(series),
        product: series.product,
        version: series.version,
        seats: Number(series.seats) || 0,
        uncounted: Boolean(series.uncounted),
        summary,
        atLimit: atLimitText(summary, rangeKey, series.uncounted),
        hosts: hosts.filter((h) => h.seatHours > 0).slice(0, topHosts),
        points: Array.isArray(series.points) ? series.points : [],
        chart: chartData(series, Number(answer.step) || 0),
        span: [seconds(answer.from), seconds(answer.to)],
      };
    });
}
