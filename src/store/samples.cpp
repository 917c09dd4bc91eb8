/*
 * Turns status reports into packed rows, and packed rows into usage over time. add() merges a
 * report's licenses into one entry per series, rollUp() later sums those entries into hour rows,
 * and usage() gathers both kinds of row into buckets with the same arithmetic. load() has to come
 * first: it restores rolledUntil_ and rawFloor_, the two marks by which usage() picks the table
 * that answers each part of a range. rollUp() moves both marks forward as it writes and prunes.
 */
#include "store/samples.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "store/history_file.hpp"
#include "store/packing.hpp"
#include "store/series.hpp"
#include "store/sqlite.hpp"

namespace kivo::store {

namespace {

constexpr std::int64_t kHour = 3600;

// One series in one sample. Its blob form: series, seats (doubled, plus one
// when uncounted), seats in use.
struct SampleEntry {
  std::uint64_t series = 0;
  std::uint64_t seats = 0;
  bool uncounted = false;
  std::uint64_t inUse = 0;
};

// One series in one hour, or in any longer bucket. Its blob form: series,
// seats (as in a sample), then the other fields in order.
struct HourEntry {
  std::uint64_t seats = 0;
  bool uncounted = false;
  std::uint64_t max = 0;
  std::uint64_t seconds = 0;
  std::uint64_t weighted = 0;  // seats in use times seconds
  // Seconds during which atLimit() held.
  std::uint64_t atLimit = 0;
};

// The flag takes the lowest bit, so 5 seats pack as 10, or as 11 when the series is uncounted too.
// Both readers undo this with a shift and a mask.
std::uint64_t seatsField(std::uint64_t seats, bool uncounted) {
  return seats << 1 | (uncounted ? 1 : 0);
}

// A series without usable seats, such as one whose licenses have all expired, is not at its limit,
// however many are in use.
bool atLimit(const SampleEntry& e) {
  return !e.uncounted && e.seats > 0 && e.inUse >= e.seats;
}

template <class F>
void forEachSampleEntry(std::string_view blob, F&& f) {
  SampleEntry e;
  std::uint64_t seats = 0;
  // An entry is passed on only once all its numbers are read, so one cut off at the end of the
  // blob is dropped whole.
  while (getVarint(blob, e.series) && getVarint(blob, seats) && getVarint(blob, e.inUse)) {
    e.seats = seats >> 1;
    e.uncounted = seats & 1;
    f(e);
  }
}

template <class F>
void forEachHourEntry(std::string_view blob, F&& f) {
  std::uint64_t series = 0, seats = 0;
  HourEntry h;
  while (getVarint(blob, series) && getVarint(blob, seats) && getVarint(blob, h.max) &&
         getVarint(blob, h.seconds) && getVarint(blob, h.weighted) && getVarint(blob, h.atLimit)) {
    h.seats = seats >> 1;
    h.uncounted = seats & 1;
    f(series, h);
  }
}

std::string encodeHour(const std::map<std::uint64_t, HourEntry>& entries) {
  std::string out;
  // The order of the fields here must stay the order forEachHourEntry() reads them in; the blob
  // carries no tags to tell them apart.
  for (const auto& [series, h] : entries) {
    putVarint(out, series);
    putVarint(out, seatsField(h.seats, h.uncounted));
    putVarint(out, h.max);
    putVarint(out, h.seconds);
    putVarint(out, h.weighted);
    putVarint(out, h.atLimit);
  }
  return out;
}

// A whole hour into a longer bucket.
void addHour(HourEntry& into, const HourEntry& h) {
  // Seats and the peak do not add up over time, so the largest is kept; the time-based fields are
  // sums.
  into.seats = std::max(into.seats, h.seats);
  into.uncounted = into.uncounted || h.uncounted;
  into.max = std::max(into.max, h.max);
  into.seconds += h.seconds;
  into.weighted += h.weighted;
  into.atLimit += h.atLimit;
}

void addToHour(HourEntry& h, const SampleEntry& e, std::uint64_t span) {
  h.seats = std::max(h.seats, e.seats);
  h.uncounted = h.uncounted || e.uncounted;
  h.max = std::max(h.max, e.inUse);
  h.seconds += span;
  // Keeping the product beside the seconds lets a mean be taken over any bucket later: 3 in use
  // for 60 s and then 5 for 60 s give 480 over 120 s, a mean of 4.
  h.weighted += e.inUse * span;
  if (atLimit(e)) h.atLimit += span;
}

}  // namespace

util::Error Samples::load() {
  {
    // MAX over an empty table is null, which COALESCE turns into 0, the value for no sample yet.
    auto q = db_.query("SELECT COALESCE(MAX(t), 0) FROM samples");
    if (!q) return q.error();
    if (auto r = (*q)->step(); !r) return r.error();
    last_ = (*q)->integer(0);
  }
  // A restart begins a new stretch: the time the service was down is a gap.
  stretch_ = false;
  auto rolled = readMeta(db_, "rolled_until");
  if (!rolled) return rolled.error();
  rolledUntil_ = *rolled;
  auto floor = readMeta(db_, "raw_floor");
  if (!floor) return floor.error();
  rawFloor_ = *floor;
  return {};
}

util::Result<bool> Samples::rollUp(std::int64_t now) {
  // Start of the hour still running: at 7300 it is 7200, and samples from 7200 on wait for a later
  // call.
  const std::int64_t hour = now - now % kHour;
  if (rolledUntil_ >= hour) return false;
  std::map<std::int64_t, std::map<std::uint64_t, HourEntry>> hours;
  {
    auto q = db_.query("SELECT t, seconds, data FROM samples WHERE t >= ?1 AND t < ?2 ORDER BY t");
    if (!q) return q.error();
    Statement& s = **q;
    s.bind(1, rolledUntil_).bind(2, hour);
    if (util::Error e = s.eachRow([&] {
          const std::int64_t t = s.integer(0);
          const auto spanOf = nonNegative(s.integer(1));
          // A sample's whole span goes to the hour its time falls in; it is not split at the
          // hour's edge.
          auto& h = hours[t - t % kHour];
          forEachSampleEntry(s.blob(2),
                             [&](const SampleEntry& e) { addToHour(h[e.series], e, spanOf); });
        }))
      return e;
  }
  {
    // Replacing lets an hour that is rolled up again overwrite its row instead of failing on the
    // primary key.
    auto put = db_.query("INSERT OR REPLACE INTO hours(t, data) VALUES(?1, ?2)");
    if (!put) return put.error();
    for (const auto& [t, entries] : hours) {
      if (util::Error e = (*put)->bind(1, t).bindBlob(2, encodeHour(entries)).run()) return e;
    }
  }
  // Capped at the running hour, so that no sample is deleted before it has been rolled up, however
  // short the retention.
  const std::int64_t rawCut = std::min(hour, now - kRawRetention.count());
  const std::int64_t longCut = now - kLongRetention.count();
  // Each pass deletes at most kPruneBatch rows per table; what is left over goes at later
  // roll-ups. The limit sits in a subquery because SQLite takes LIMIT on DELETE itself only when
  // built with that option.
  for (const auto& [sql, cut] :
       {std::pair("DELETE FROM samples WHERE t IN (SELECT t FROM samples WHERE t < ?1 LIMIT ?2)",
                  rawCut),
        std::pair("DELETE FROM hours WHERE t IN (SELECT t FROM hours WHERE t < ?1 LIMIT ?2)",
                  longCut)}) {
    auto d = db_.query(sql);
    if (!d) return d.error();
    if (util::Error e = (*d)->bind(1, cut).bind(2, kPruneBatch).run()) return e;
  }
  rolledUntil_ = hour;
  // Never moves back: samples below an earlier cut may already be gone, even if the clock or the
  // retention would now put the cut lower.
  rawFloor_ = std::max(rawFloor_, rawCut);
  if (util::Error e = writeMeta(db_, "rolled_until", rolledUntil_)) return e;
  if (util::Error e = writeMeta(db_, "raw_floor", rawFloor_)) return e;
  return true;
}

util::Error Samples::add(std::int64_t now, std::int64_t span, const rlm::RLMStatus& status) {
  // Entries of one product and version are one series. The seats of an
  // expired license cannot be used, so they are not the series' seats.
  const auto today = rlm::calendarDay(util::SysSeconds(std::chrono::seconds(now)));
  // Several licenses can share a series, so they are summed here first: 10 valid seats and 5
  // expired ones become one entry of 10 seats, with the use of both.
  std::map<std::int64_t, SampleEntry> entries;
  for (const rlm::License& l : status.Pool) {
    auto id = series_.id(l.Product, l.Version);
    if (!id) return id.error();
    SampleEntry& e = entries[*id];
    e.series = static_cast<std::uint64_t>(*id);
    if (l.Uncounted)
      e.uncounted = true;
    else if (!rlm::expiredOn(l, today))
      e.seats += nonNegative(l.Count);
    e.inUse += nonNegative(l.InUse);
  }
  std::string blob;
  for (const auto& [id, e] : entries) {
    putVarint(blob, e.series);
    putVarint(blob, seatsField(e.seats, e.uncounted));
    putVarint(blob, e.inUse);
  }
  auto ins = db_.query("INSERT INTO samples(t, seconds, data) VALUES(?1, ?2, ?3)");
  if (!ins) return ins.error();
  // The time is the primary key, so a second sample at the same second fails here and leaves last_
  // and stretch_ untouched.
  if (util::Error e = (*ins)->bind(1, now).bind(2, span).bindBlob(3, blob).run()) return e;
  last_ = now;
  stretch_ = true;
  return {};
}

util::Result<std::vector<UsageSeries>> Samples::usage(std::int64_t from, std::int64_t to,
                                                      std::int64_t step) {
  // Rounded up so that a partial step at the end gets its bucket: 100 seconds in steps of 30 make
  // 4. The step must be positive and `to` later than `from`, as slot() needs at least one bucket.
  const auto buckets = static_cast<std::size_t>((to - from + step - 1) / step);
  // A bucket gathers hours and samples the way an hour gathers samples.
  struct Acc : HourEntry {
    // Tells a bucket without data from one whose samples showed no use.
    bool present = false;
  };
  // By series number: a year holds a hundred series in each of 8,760
  // hours, and a lookup by hash for each of them shows.
  const auto seriesEnd = static_cast<std::uint64_t>(series_.end());
  std::vector<std::vector<Acc>> acc(seriesEnd);
  Acc ignored;  // a series the file names but this store does not know
  const auto slot = [&](std::uint64_t series, std::int64_t t) -> Acc& {
    if (series >= seriesEnd) return ignored;
    auto& v = acc[series];
    // Buckets are allocated on first use, so an empty vector later means the series was not seen
    // in the range.
    if (v.empty()) v.resize(buckets);
    // With 0 to 100 in steps of 50, a sample at 100 would land in bucket 2; the cap puts it in
    // bucket 1, the last.
    return v[std::min(buckets - 1, static_cast<std::size_t>((t - from) / step))];
  };

  // Hours serve what raw samples no longer cover, and, for buckets of an
  // hour or more, everything already rolled up; raw samples serve the rest.
  const std::int64_t rawFrom = std::max(from, step >= kHour ? rolledUntil_ : rawFloor_);
  if (from < rawFrom) {
    auto q = db_.query("SELECT t, data FROM hours WHERE t >= ?1 AND t < ?2");
    if (!q) return q.error();
    Statement& s = **q;
    s.bind(1, from).bind(2, std::min(to, rawFrom));
    if (util::Error e = s.eachRow([&] {
          const std::int64_t t = s.integer(0);
          forEachHourEntry(s.blob(1), [&](std::uint64_t series, const HourEntry& h) {
            Acc& a = slot(series, t);
            a.present = true;
            addHour(a, h);
          });
        }))
      return e;
  }
  // Includes equality because a sample exactly at `to` counts, unlike an hour that starts there.
  if (rawFrom <= to) {
    auto q = db_.query("SELECT t, seconds, data FROM samples WHERE t >= ?1 AND t <= ?2");
    if (!q) return q.error();
    Statement& s = **q;
    s.bind(1, rawFrom).bind(2, to);
    if (util::Error e = s.eachRow([&] {
          const std::int64_t t = s.integer(0);
          const auto span = nonNegative(s.integer(1));
          forEachSampleEntry(s.blob(2), [&](const SampleEntry& e) {
            Acc& a = slot(e.series, t);
            a.present = true;
            addToHour(a, e, span);
          });
        }))
      return e;
  }

  std::unordered_map<std::int64_t, const Series::Name*> names;
  for (const auto& [name, id] : series_.ids()) names.emplace(id, &name);
  std::vector<UsageSeries> out;
  for (std::uint64_t series = 0; series < seriesEnd; ++series) {
    const auto& slots = acc[series];
    if (slots.empty()) continue;
    auto name = names.find(static_cast<std::int64_t>(series));
    if (name == names.end()) continue;
    UsageSeries s;
    s.product = name->second->first;
    s.version = name->second->second;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const Acc& a = slots[i];
      // Buckets without data give no point, so a gap stays a gap instead of reading as zero use.
      if (!a.present) continue;
      UsagePoint p;
      p.timestamp =
          util::SysSeconds(std::chrono::seconds(from + static_cast<std::int64_t>(i) * step));
      p.seats = static_cast<std::int64_t>(a.seats);
      p.max = static_cast<std::int64_t>(a.max);
      p.mean = a.seconds ? static_cast<double>(a.weighted) / static_cast<double>(a.seconds) : 0.0;
      p.atLimitSeconds = static_cast<std::int64_t>(a.atLimit);
      // Overwritten at each point, so the series ends up with the seats and the uncounted flag of
      // its newest bucket with data.
      s.seats = p.seats;
      s.uncounted = a.uncounted;
      s.points.push_back(p);
    }
    out.push_back(std::move(s));
  }
  // The loop above went by series number, which says nothing about names.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.product, a.version) < std::tie(b.product, b.version);
  });
  return out;
}

}  // namespace kivo::store
