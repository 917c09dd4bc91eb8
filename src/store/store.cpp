#include "store/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/sqlite.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kivo::store {

namespace {

using std::chrono::seconds;
using util::SysSeconds;

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;
// Days in one block of the seat-time totals.
constexpr std::int64_t kBlockDays = 30;
// Rows deleted by one pruning pass: a long outage's backlog goes in slices,
// so no single write holds the file for long.
constexpr std::int64_t kPruneBatch = 5000;

// Each version of the schema is the step from the one before. A file gets
// the steps it has not had yet, in order, when the store opens it.
constexpr const char* kMigrations[] = {
    // 1: usage samples (one row per sample, every series packed in its
    // blob, so a year of a hundred products stays a few megabytes), hourly
    // roll-ups, checkouts, the activity trail.
    R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE series(id INTEGER PRIMARY KEY, product TEXT NOT NULL, version TEXT NOT NULL,
                    UNIQUE(product, version));
CREATE TABLE samples(t INTEGER PRIMARY KEY, seconds INTEGER NOT NULL, data BLOB NOT NULL);
CREATE TABLE hours(t INTEGER PRIMARY KEY, data BLOB NOT NULL);
CREATE TABLE checkouts(id INTEGER PRIMARY KEY, series INTEGER NOT NULL, host TEXT NOT NULL,
                       count INTEGER NOT NULL, checkout_time INTEGER NOT NULL,
                       first_seen INTEGER NOT NULL, last_seen INTEGER);
CREATE INDEX checkouts_last_seen ON checkouts(last_seen);
CREATE TABLE activity(id INTEGER PRIMARY KEY, t INTEGER NOT NULL, address TEXT NOT NULL,
                      action TEXT NOT NULL, target TEXT NOT NULL, outcome TEXT NOT NULL,
                      count INTEGER NOT NULL);
CREATE INDEX activity_t ON activity(t);
)sql",
    // 2: seat-time of ended checkouts per series and host, by UTC day and
    // by block of days, so a long range reads a few rows per series instead
    // of every checkout in it. Hosts get numbers; a row packs the seconds
    // of every host of its series (host, seconds, ... as in a sample blob).
    R"sql(
CREATE TABLE hosts(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE host_days(day INTEGER NOT NULL, series INTEGER NOT NULL, data BLOB NOT NULL,
                       PRIMARY KEY(day, series));
CREATE TABLE host_blocks(block INTEGER NOT NULL, series INTEGER NOT NULL, data BLOB NOT NULL,
                         PRIMARY KEY(block, series));
)sql",
    // 3: who acted (the account) and why an action was refused or failed.
    R"sql(
ALTER TABLE activity ADD COLUMN user TEXT NOT NULL DEFAULT '';
ALTER TABLE activity ADD COLUMN reason TEXT NOT NULL DEFAULT '';
)sql",
};
constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));

std::int64_t unix(SysSeconds t) {
  return t.time_since_epoch().count();
}
SysSeconds fromUnix(std::int64_t s) {
  return SysSeconds(seconds(s));
}

// Unsigned LEB128, the packing of the sample blobs.
void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Reads one value; false at the end or on a cut-off value.
bool getVarint(std::string_view& in, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    const auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= std::uint64_t{b & 0x7fu} << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

std::uint64_t nonNegative(std::int64_t v) {
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

// One series in one sample.
struct SampleEntry {
  std::uint64_t series = 0;
  std::uint64_t seats = 0;
  bool uncounted = false;
  std::uint64_t inUse = 0;
};

// One series in one hour.
struct HourEntry {
  std::uint64_t seats = 0;
  bool uncounted = false;
  std::uint64_t max = 0;
  std::uint64_t seconds = 0;
  std::uint64_t weighted = 0;  // seats in use times seconds
  std::uint64_t atLimit = 0;
};

bool atLimit(const SampleEntry& e) {
  return !e.uncounted && e.seats > 0 && e.inUse >= e.seats;
}

template <class F>
void forEachSampleEntry(std::string_view blob, F&& f) {
  SampleEntry e;
  std::uint64_t seats = 0;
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
  for (const auto& [series, h] : entries) {
    putVarint(out, series);
    putVarint(out, h.seats << 1 | (h.uncounted ? 1 : 0));
    putVarint(out, h.max);
    putVarint(out, h.seconds);
    putVarint(out, h.weighted);
    putVarint(out, h.atLimit);
  }
  return out;
}

// A whole hour into a longer bucket.
void addHour(HourEntry& into, const HourEntry& h) {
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
  h.weighted += e.inUse * span;
  if (atLimit(e)) h.atLimit += span;
}

// Seat-seconds by host number, and their packing: host, then the seconds
// zigzagged (a count read from the report could be negative).
using HostSeconds = std::map<std::int64_t, std::int64_t>;

std::string encodeHostSeconds(const HostSeconds& m) {
  std::string out;
  for (const auto& [host, secs] : m) {
    putVarint(out, static_cast<std::uint64_t>(host));
    putVarint(out,
              (static_cast<std::uint64_t>(secs) << 1) ^ static_cast<std::uint64_t>(secs >> 63));
  }
  return out;
}

template <class F>
void forEachHostSeconds(std::string_view blob, F&& f) {
  std::uint64_t host = 0, z = 0;
  while (getVarint(blob, host) && getVarint(blob, z))
    f(static_cast<std::int64_t>(host),
      static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1));
}

// The two lengths the seat-time totals are kept for.
struct TotalsLevel {
  const char* select;
  const char* store;
  std::int64_t length;
};
constexpr TotalsLevel kTotalsLevels[] = {
    {"SELECT data FROM host_days WHERE day = ?1 AND series = ?2",
     "INSERT OR REPLACE INTO host_days(day, series, data) VALUES(?1, ?2, ?3)", kDay},
    {"SELECT data FROM host_blocks WHERE block = ?1 AND series = ?2",
     "INSERT OR REPLACE INTO host_blocks(block, series, data) VALUES(?1, ?2, ?3)",
     kDay* kBlockDays},
};

// Calls f(period, seconds) for each period of `length` that [first, last]
// touches, with the part of it inside.
template <class F>
void forEachPart(std::int64_t first, std::int64_t last, std::int64_t length, F&& f) {
  for (std::int64_t n = first / length; n <= last / length; ++n)
    f(n, std::min(last, (n + 1) * length) - std::max(first, n * length));
}

// A checkout as the report names it. Two identical lines in one report are
// told apart by their order.
struct CheckoutKey {
  std::int64_t series = 0;
  std::string host;
  std::int64_t count = 0;
  std::int64_t checkoutTime = 0;
  int ordinal = 0;
  bool operator<(const CheckoutKey& o) const {
    return std::tie(series, host, count, checkoutTime, ordinal) <
           std::tie(o.series, o.host, o.count, o.checkoutTime, o.ordinal);
  }
};

// Printable on one journal line whatever a name holds.
std::string oneLine(std::string_view s) {
  std::string out = util::escapeControls(s, util::LineBreaks::Escape);
  return out.empty() ? "-" : out;
}

// The trail's line in the journal. Who and why come last, named, so the
// five fields before them keep their places for whatever reads it.
void journal(SysSeconds when, const Event& event) {
  std::string extra;
  if (!event.user.empty()) extra += " user=" + oneLine(event.user);
  if (!event.reason.empty()) extra += " reason=" + oneLine(event.reason);
  std::printf("activity: %s %s %s %s %s%s\n", util::rfc3339(when).c_str(),
              oneLine(event.address).c_str(), oneLine(event.action).c_str(),
              oneLine(event.target).c_str(), oneLine(event.outcome).c_str(), extra.c_str());
  std::fflush(stdout);
}

}  // namespace

// A checkout in the last sample: its row and since when it has been seen.
struct OpenRow {
  std::int64_t row = 0;
  std::int64_t firstSeen = 0;
};

// What an open file is known to hold, loaded when it is opened and kept in
// step with every committed write.
struct Store::State {
  explicit State(Connection c) : db(std::move(c)) {}
  Connection db;
  std::map<std::pair<std::string, std::string>, std::int64_t> seriesIds;
  std::map<std::string, std::int64_t> hostIds;
  std::map<CheckoutKey, OpenRow> open;  // checkouts in the last sample
  std::int64_t longest = 0;             // the longest ended checkout, seconds
  std::int64_t lastSample = 0;          // the newest sample's time, 0: none yet
  bool stretch = false;                 // the next sample continues from lastSample
  std::int64_t rolledUntil = 0;         // hours before this are in `hours`
  std::int64_t rawFloor = 0;            // samples from this on are all kept
  // Rows of the current minute that a request without a session caused:
  // (address, action, target, outcome) -> row.
  std::int64_t anonymousMinute = -1;
  std::map<std::tuple<std::string, std::string, std::string, std::string>, std::int64_t>
      anonymousRows;
  // The trail's rows of the current UTC day and, once that reached the
  // ceiling, the day's last row of each (address, action, outcome, user)
  // that further events were counted on.
  std::int64_t trailDay = std::numeric_limits<std::int64_t>::min();
  std::int64_t dayRows = 0;
  std::int64_t dayAnonymousRows = 0;  // rows of requests without a session
  std::map<std::tuple<std::string, std::string, std::string, std::string>, std::int64_t>
      dayLastRows;
  // Counts raised and not yet written: row -> how many more. A flood raises
  // counts thousands of times a second; they reach the file once a second
  // (or when the trail is read) in one transaction, not as a write each.
  std::map<std::int64_t, std::int64_t> pendingCounts;
  std::int64_t countsSecond = 0;
  util::Error writeCounts() {
    if (pendingCounts.empty()) return {};
    auto tx = Transaction::begin(db);
    if (!tx) return tx.error();
    for (const auto& [row, more] : pendingCounts) {
      auto q = sql("UPDATE activity SET count = count + ?2 WHERE id = ?1");
      if (!q) return q.error();
      if (util::Error e = (*q)->bind(1, row).bind(2, more).run()) return e;
    }
    if (util::Error e = tx->commit()) return e;
    pendingCounts.clear();
    return {};
  }
  void forgetTrailRows() {
    pendingCounts.clear();
    anonymousMinute = -1;
    anonymousRows.clear();
    trailDay = std::numeric_limits<std::int64_t>::min();
    dayLastRows.clear();
  }
  // Statements of the frequent writes, prepared once per connection.
  std::map<const char*, Statement> statements;

  // The statement of `text` (a string literal), ready for new parameters.
  util::Result<Statement*> sql(const char* text) {
    auto it = statements.find(text);
    if (it == statements.end()) {
      auto s = db.prepare(text);
      if (!s) return s.error();
      it = statements.emplace(text, std::move(*s)).first;
    }
    it->second.reset();
    return &it->second;
  }

  util::Result<std::int64_t> meta(const char* key) {
    auto q = db.prepare("SELECT value FROM meta WHERE key = ?1");
    if (!q) return q.error();
    q->bind(1, std::string_view(key));
    auto row = q->step();
    if (!row) return row.error();
    return *row ? q->integer(0) : 0;
  }
  util::Error setMeta(const char* key, std::int64_t value) {
    auto q = db.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)");
    if (!q) return q.error();
    return q->bind(1, std::string_view(key)).bind(2, value).run();
  }
  util::Result<std::int64_t> seriesId(const std::string& product, const std::string& version) {
    const auto key = std::make_pair(product, version);
    if (auto it = seriesIds.find(key); it != seriesIds.end()) return it->second;
    auto ins = db.prepare("INSERT OR IGNORE INTO series(product, version) VALUES(?1, ?2)");
    if (!ins) return ins.error();
    if (util::Error e = ins->bind(1, product).bind(2, version).run()) return e;
    auto q = db.prepare("SELECT id FROM series WHERE product = ?1 AND version = ?2");
    if (!q) return q.error();
    q->bind(1, product).bind(2, version);
    auto row = q->step();
    if (!row) return row.error();
    if (!*row) return util::Error("series vanished");
    const std::int64_t id = q->integer(0);
    seriesIds.emplace(key, id);
    return id;
  }
  util::Result<std::int64_t> hostId(const std::string& name) {
    if (auto it = hostIds.find(name); it != hostIds.end()) return it->second;
    auto ins = sql("INSERT OR IGNORE INTO hosts(name) VALUES(?1)");
    if (!ins) return ins.error();
    if (util::Error e = (*ins)->bind(1, name).run()) return e;
    auto q = sql("SELECT id FROM hosts WHERE name = ?1");
    if (!q) return q.error();
    (*q)->bind(1, name);
    auto row = (*q)->step();
    if (!row) return row.error();
    if (!*row) return util::Error("host vanished");
    const std::int64_t id = (*q)->integer(0);
    (*q)->reset();
    hostIds.emplace(name, id);
    return id;
  }

  // One past the highest host number in use.
  std::int64_t hostNumberEnd() const {
    std::int64_t end = 0;
    for (const auto& [name, id] : hostIds) end = std::max(end, id + 1);
    return end;
  }

  // Forgets the hosts no kept total names any more. Every ended checkout
  // that is kept has a row for its last day, so the totals name every host
  // the history still needs; an open checkout's host gets a number again
  // when it ends. Without this, hosts with passing names (build containers,
  // say) would pile up on disk and in `hostIds` for good. It reads every
  // total, so it runs only when a day's totals were pruned: once a day.
  util::Error pruneHosts() {
    const std::int64_t hostEnd = hostNumberEnd();
    std::vector<bool> named(static_cast<std::size_t>(hostEnd), false);
    for (const char* text : {"SELECT data FROM host_days", "SELECT data FROM host_blocks"}) {
      auto q = db.prepare(text);
      if (!q) return q.error();
      if (util::Error e = q->eachRow([&] {
            forEachHostSeconds(q->blob(0), [&](std::int64_t host, std::int64_t) {
              if (host >= 0 && host < hostEnd) named[static_cast<std::size_t>(host)] = true;
            });
          }))
        return e;
    }
    auto del = db.prepare("DELETE FROM hosts WHERE id = ?1");
    if (!del) return del.error();
    for (auto it = hostIds.begin(); it != hostIds.end();) {
      if (named[static_cast<std::size_t>(it->second)]) {
        ++it;
        continue;
      }
      del->reset();
      if (util::Error e = del->bind(1, it->second).run()) return e;
      it = hostIds.erase(it);
    }
    return {};
  }

  // Adds `add` to the totals of one series in one period of a level.
  util::Error mergeHostTime(std::size_t level, std::int64_t n, std::int64_t series,
                            const HostSeconds& add) {
    auto get = sql(kTotalsLevels[level].select);
    if (!get) return get.error();
    (*get)->bind(1, n).bind(2, series);
    auto row = (*get)->step();
    if (!row) return row.error();
    HostSeconds m;
    if (*row)
      forEachHostSeconds((*get)->blob(0), [&](std::int64_t h, std::int64_t v) { m[h] = v; });
    (*get)->reset();
    for (const auto& [h, v] : add) m[h] += v;
    auto put = sql(kTotalsLevels[level].store);
    if (!put) return put.error();
    return (*put)->bind(1, n).bind(2, series).bindBlob(3, encodeHostSeconds(m)).run();
  }

  // Adds an ended checkout's seat-time to the day and block totals of its
  // series and host. Every day and block it touches gets a row, even for
  // no time, as a host seen in a range is listed even with no seat-time.
  util::Error addHostTime(std::int64_t series, const std::string& host, std::int64_t count,
                          std::int64_t first, std::int64_t last) {
    auto id = hostId(host);
    if (!id) return id.error();
    for (std::size_t level = 0; level < std::size(kTotalsLevels); ++level) {
      util::Error e;
      forEachPart(first, last, kTotalsLevels[level].length, [&](std::int64_t n, std::int64_t part) {
        if (!e) e = mergeHostTime(level, n, series, {{*id, count * part}});
      });
      if (e) return e;
    }
    if (last - first > longest) {
      if (util::Error e = setMeta("longest_checkout", last - first)) return e;
      longest = last - first;
    }
    return {};
  }

  // Seat-seconds per series and host from `from` to `to`, of the checkouts
  // seen in that time; open ones end at `openEnd`. Each checkout counts its
  // time in the range, the sum is what the host is listed with. Whole days
  // and blocks inside the range come from their totals, the part-days at
  // its edges from the checkouts, and open checkouts count as a whole.
  struct Share {
    std::int64_t series = 0;
    std::string host;
    std::int64_t seconds = 0;
  };
  using Shares = std::vector<Share>;
  util::Result<Shares> hostShares(std::int64_t from, std::int64_t to, std::int64_t openEnd) {
    std::map<std::pair<std::int64_t, std::string>, std::int64_t> out;
    const auto sum = [&](Statement& q) -> util::Error {
      return q.eachRow([&] { out[{q.integer(0), q.text(1)}] += q.integer(2); });
    };
    const std::int64_t firstDay = (from + kDay - 1) / kDay;  // the first whole day
    const std::int64_t endDay = to / kDay;                   // the day `to` is in
    if (firstDay >= endDay) {
      auto q = db.prepare(
          "SELECT series, host, SUM(count * (MIN(COALESCE(last_seen, ?3), ?2) - "
          "MAX(first_seen, ?1))) FROM checkouts "
          "WHERE (last_seen IS NULL OR last_seen >= ?1) AND first_seen <= ?2 GROUP BY series, "
          "host");
      if (!q) return q.error();
      q->bind(1, from).bind(2, to).bind(3, openEnd);
      if (util::Error e = sum(*q)) return e;
      Shares shares;
      for (auto& [key, seconds] : out) shares.push_back({key.first, key.second, seconds});
      return shares;
    }
    {
      // Open checkouts over the whole range, as they have no totals yet.
      auto q = db.prepare(
          "SELECT series, host, SUM(count * (MIN(?3, ?2) - MAX(first_seen, ?1))) FROM checkouts "
          "WHERE last_seen IS NULL AND first_seen <= ?2 GROUP BY series, host");
      if (!q) return q.error();
      q->bind(1, from).bind(2, to).bind(3, openEnd);
      if (util::Error e = sum(*q)) return e;
    }
    // Ended checkouts at the edges. One that touches an edge ended at most
    // the longest checkout's length after it, which bounds the walk of the
    // index on last_seen.
    auto edge = db.prepare(
        "SELECT series, host, SUM(count * (MIN(last_seen, ?2) - MAX(first_seen, ?1))) "
        "FROM checkouts WHERE last_seen >= ?1 AND last_seen <= ?3 AND first_seen <= ?2 "
        "GROUP BY series, host");
    if (!edge) return edge.error();
    for (const auto& [a, b] : {std::pair(from, firstDay * kDay), std::pair(endDay * kDay, to)}) {
      edge->reset();
      edge->bind(1, a).bind(2, b).bind(3, b + longest);
      if (util::Error e = sum(*edge)) return e;
    }
    // Whole days, and whole blocks where the range holds some. The totals
    // go in a table by series and host number when it stays small (a
    // hundred series of a few hundred hosts), as a year has hundreds of
    // thousands of them to add up.
    std::int64_t seriesEnd = 0;
    for (const auto& [name, id] : seriesIds) seriesEnd = std::max(seriesEnd, id + 1);
    const std::int64_t hostEnd = hostNumberEnd();
    constexpr std::int64_t kDenseLimit = std::int64_t{1} << 20;  // 8 MB
    constexpr std::int64_t kAbsent = std::numeric_limits<std::int64_t>::min();
    const bool dense = seriesEnd * hostEnd <= kDenseLimit;
    std::vector<std::int64_t> table(dense ? static_cast<std::size_t>(seriesEnd * hostEnd) : 0,
                                    kAbsent);
    std::unordered_map<std::int64_t, std::int64_t> sparse;  // series << 32 | host
    const auto total = [&](std::int64_t series, std::int64_t host, std::int64_t seconds) {
      if (series < 0 || series >= seriesEnd || host < 0 || host >= hostEnd) return;
      if (!dense) {
        sparse[series << 32 | host] += seconds;
        return;
      }
      std::int64_t& v = table[static_cast<std::size_t>(series * hostEnd + host)];
      v = (v == kAbsent ? 0 : v) + seconds;
    };
    const auto add = [&](const char* text, std::int64_t lo, std::int64_t hi) -> util::Error {
      if (lo >= hi) return {};
      auto q = db.prepare(text);
      if (!q) return q.error();
      q->bind(1, lo).bind(2, hi);
      return q->eachRow([&] {
        const std::int64_t series = q->integer(0);
        forEachHostSeconds(q->blob(1),
                           [&](std::int64_t host, std::int64_t v) { total(series, host, v); });
      });
    };
    const char* days = "SELECT series, data FROM host_days WHERE day >= ?1 AND day < ?2";
    const std::int64_t firstBlock = (firstDay + kBlockDays - 1) / kBlockDays;
    const std::int64_t endBlock = endDay / kBlockDays;
    if (firstBlock < endBlock) {
      if (util::Error e = add(days, firstDay, firstBlock * kBlockDays)) return e;
      if (util::Error e = add("SELECT series, data FROM host_blocks "
                              "WHERE block >= ?1 AND block < ?2",
                              firstBlock, endBlock))
        return e;
      if (util::Error e = add(days, endBlock * kBlockDays, endDay)) return e;
    } else if (util::Error e = add(days, firstDay, endDay)) {
      return e;
    }
    // By number, for the hosts kept: a new host takes the highest number
    // plus one, so the numbers outgrow the hosts kept once some are pruned.
    std::unordered_map<std::int64_t, const std::string*> names;
    names.reserve(hostIds.size());
    for (const auto& [name, id] : hostIds) names.emplace(id, &name);
    // The edges' and open checkouts' sums join the totals of their host.
    Shares shares;
    for (auto& [key, seconds] : out) {
      auto id = hostIds.find(key.second);
      if (id == hostIds.end())
        shares.push_back({key.first, key.second, seconds});
      else
        total(key.first, id->second, seconds);
    }
    const auto share = [&](std::int64_t series, std::int64_t host, std::int64_t seconds) {
      if (auto name = names.find(host); name != names.end())
        shares.push_back({series, *name->second, seconds});
    };
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(table.size()); ++i) {
      if (table[static_cast<std::size_t>(i)] != kAbsent)
        share(i / hostEnd, i % hostEnd, table[static_cast<std::size_t>(i)]);
    }
    for (const auto& [key, seconds] : sparse) share(key >> 32, key & 0xffffffff, seconds);
    return shares;
  }

  // The seat-time of checkouts that ended before the totals existed,
  // gathered in memory a slice at a time, so each row is written once per
  // slice rather than once per checkout.
  util::Error fillHostTime() {
    auto q = db.prepare(
        "SELECT series, host, count, first_seen, last_seen FROM checkouts "
        "WHERE last_seen IS NOT NULL ORDER BY last_seen");
    if (!q) return q.error();
    constexpr std::size_t kSlice = 200000;
    std::map<std::tuple<std::size_t, std::int64_t, std::int64_t>, HostSeconds> pending;
    std::size_t entries = 0;
    const auto flush = [&]() -> util::Error {
      for (const auto& [key, add] : pending) {
        const auto& [level, n, series] = key;
        if (util::Error e = mergeHostTime(level, n, series, add)) return e;
      }
      pending.clear();
      entries = 0;
      return {};
    };
    for (;;) {
      auto r = q->step();
      if (!r) return r.error();
      if (!*r) break;
      const std::int64_t series = q->integer(0), count = q->integer(2);
      const std::int64_t first = q->integer(3), last = q->integer(4);
      auto id = hostId(q->text(1));
      if (!id) return id.error();
      for (std::size_t level = 0; level < std::size(kTotalsLevels); ++level) {
        forEachPart(first, last, kTotalsLevels[level].length,
                    [&](std::int64_t n, std::int64_t part) {
                      pending[{level, n, series}][*id] += count * part;
                      ++entries;
                    });
      }
      if (last - first > longest) longest = last - first;
      if (entries >= kSlice) {
        if (util::Error e = flush()) return e;
      }
    }
    if (util::Error e = flush()) return e;
    return setMeta("longest_checkout", longest);
  }
};

Store::Store(std::string path, std::int64_t trailRowsPerDay)
    : path_(std::move(path)), trailRowsPerDay_(trailRowsPerDay) {}
Store::~Store() {
  std::lock_guard lock(mu_);
  if (st_) (void)st_->writeCounts();
}

util::Error Store::open() {
  std::lock_guard lock(mu_);
  return ensureOpen();
}

util::Error Store::ensureOpen() {
  if (st_) return {};
  util::Error e = openFile();
  if (e) failed(e);
  return e;
}

util::Error Store::openFile() {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
  // The trail names client addresses: only the service may read it. SQLite
  // gives its journal files the database file's mode.
  if (const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0)
    ::close(fd);
  for (int attempt = 0;; ++attempt) {
    auto c = Connection::open(path_);
    util::Error e = c ? util::Error() : c.error();
    if (!e) {
      st_ = std::make_unique<State>(std::move(*c));
      e = load();
    }
    if (!e) return {};
    st_.reset();
    if (!isDamage(e) || attempt > 0) return util::wrap("history database " + path_, e);
    // A damaged file is kept for whoever wants to look at it, under a name
    // that says when it was set aside; its journal files go with it, or
    // they would be replayed into the fresh file.
    const auto now = unix(std::chrono::floor<seconds>(std::chrono::system_clock::now()));
    const std::string aside = path_ + ".corrupt-" + std::to_string(now);
    std::filesystem::rename(path_, aside, ec);
    if (ec) return util::wrap("history database " + path_, util::Error(ec.message()));
    for (const char* suffix : {"-wal", "-shm"}) {
      std::error_code ignored;
      if (std::filesystem::exists(path_ + suffix, ignored))
        std::filesystem::rename(path_ + suffix, aside + suffix, ignored);
    }
    std::fprintf(stderr, "history database %s is damaged (%s); set aside as %s, starting afresh\n",
                 path_.c_str(), e.message().c_str(), aside.c_str());
    std::fflush(stderr);
  }
}

util::Error Store::load() {
  Connection& db = st_->db;
  // WAL: readers (the console's queries) never wait for the sampler's write.
  // NORMAL sync loses at most the last samples on power loss, never the file.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                             "PRAGMA cache_size=-1024", "PRAGMA foreign_keys=OFF"}) {
    if (util::Error e = db.exec(pragma)) return e;
  }
  {
    auto check = db.prepare("PRAGMA quick_check(1)");
    if (!check) return check.error();
    auto row = check->step();
    if (!row) return row.error();
    if (!*row || check->text(0) != "ok")
      return damage("integrity check failed: " + (*row ? check->text(0) : std::string()));
  }
  auto v = db.prepare("PRAGMA user_version");
  if (!v) return v.error();
  auto row = v->step();
  if (!row) return row.error();
  const std::int64_t version = *row ? v->integer(0) : 0;
  if (version > kSchemaVersion)
    return util::Error("written by a newer kivo (schema " + std::to_string(version) + ")");
  for (std::int64_t next = version; next < kSchemaVersion; ++next) {
    auto tx = Transaction::begin(db);
    if (!tx) return tx.error();
    if (util::Error e = db.exec(kMigrations[next])) return e;
    if (next == 1) {
      if (util::Error e = st_->fillHostTime()) return e;
    }
    if (util::Error e = db.exec("PRAGMA user_version=" + std::to_string(next + 1))) return e;
    if (util::Error e = tx->commit()) return e;
  }

  auto series = db.prepare("SELECT id, product, version FROM series");
  if (!series) return series.error();
  if (util::Error e = series->eachRow([&] {
        st_->seriesIds.emplace(std::make_pair(series->text(1), series->text(2)),
                               series->integer(0));
      }))
    return e;
  auto hosts = db.prepare("SELECT id, name FROM hosts");
  if (!hosts) return hosts.error();
  if (util::Error e =
          hosts->eachRow([&] { st_->hostIds.emplace(hosts->text(1), hosts->integer(0)); }))
    return e;
  auto open = db.prepare(
      "SELECT id, series, host, count, checkout_time, first_seen FROM checkouts "
      "WHERE last_seen IS NULL ORDER BY id");
  if (!open) return open.error();
  std::map<CheckoutKey, int> seen;
  if (util::Error e = open->eachRow([&] {
        CheckoutKey key{open->integer(1), open->text(2), open->integer(3), open->integer(4), 0};
        key.ordinal = seen[key]++;
        st_->open.emplace(std::move(key), OpenRow{open->integer(0), open->integer(5)});
      }))
    return e;
  auto last = db.prepare("SELECT COALESCE(MAX(t), 0) FROM samples");
  if (!last) return last.error();
  if (auto r = last->step(); !r) return r.error();
  st_->lastSample = last->integer(0);
  // A restart begins a new stretch: the time the service was down is a gap.
  st_->stretch = false;
  auto rolled = st_->meta("rolled_until");
  if (!rolled) return rolled.error();
  st_->rolledUntil = *rolled;
  auto floor = st_->meta("raw_floor");
  if (!floor) return floor.error();
  st_->rawFloor = *floor;
  auto longest = st_->meta("longest_checkout");
  if (!longest) return longest.error();
  st_->longest = *longest;
  return {};
}

bool Store::failing() {
  std::lock_guard lock(mu_);
  return failing_;
}

void Store::failed(const util::Error& e) {
  if (isDamage(e)) st_.reset();
  if (failing_) return;
  failing_ = true;
  std::fprintf(stderr, "history not recorded: %s (reported once; retried at the next sample)\n",
               e.message().c_str());
  std::fflush(stderr);
}

void Store::succeeded() {
  if (!failing_) return;
  failing_ = false;
  std::fprintf(stderr, "history recorded again in %s\n", path_.c_str());
  std::fflush(stderr);
}

util::Error Store::recordSample(SysSeconds now, const rlm::RLMStatus& status, seconds maxSpan) {
  std::lock_guard lock(mu_);
  if (util::Error e = ensureOpen()) return e;
  util::Error e = writeSample(now, status, maxSpan);
  if (e) {
    // What memory says about the file may be ahead of it now; read it again.
    failed(e);
    st_.reset();
    return e;
  }
  succeeded();
  return {};
}

util::Error Store::writeSample(SysSeconds when, const rlm::RLMStatus& status, seconds maxSpan) {
  State& st = *st_;
  const std::int64_t now = unix(when);
  if (now <= st.lastSample) return {};
  const std::int64_t span =
      st.stretch ? std::min<std::int64_t>(now - st.lastSample, maxSpan.count()) : maxSpan.count();

  auto tx = Transaction::begin(st.db);
  if (!tx) return tx.error();

  // The hours before this one are complete: roll them up and prune.
  const std::int64_t hour = now - now % kHour;
  if (st.rolledUntil < hour) {
    auto q =
        st.db.prepare("SELECT t, seconds, data FROM samples WHERE t >= ?1 AND t < ?2 ORDER BY t");
    if (!q) return q.error();
    q->bind(1, st.rolledUntil).bind(2, hour);
    std::map<std::int64_t, std::map<std::uint64_t, HourEntry>> hours;
    if (util::Error e = q->eachRow([&] {
          const std::int64_t t = q->integer(0);
          const auto spanOf = nonNegative(q->integer(1));
          auto& h = hours[t - t % kHour];
          forEachSampleEntry(q->blob(2),
                             [&](const SampleEntry& e) { addToHour(h[e.series], e, spanOf); });
        }))
      return e;
    auto put = st.db.prepare("INSERT OR REPLACE INTO hours(t, data) VALUES(?1, ?2)");
    if (!put) return put.error();
    for (const auto& [t, entries] : hours) {
      if (util::Error e = put->bind(1, t).bindBlob(2, encodeHour(entries)).run()) return e;
    }
    const std::int64_t rawCut = std::min(hour, now - kRawRetention.count());
    const std::int64_t longCut = now - kLongRetention.count();
    struct Prune {
      const char* sql;
      std::int64_t cut;
      bool totals = false;  // seat-time totals, which name hosts
    };
    // Totals of a day or block that starts before the cut go with it: a
    // range that starts after the cut never uses them.
    const Prune prunes[] = {
        {"DELETE FROM samples WHERE t IN (SELECT t FROM samples WHERE t < ?1 LIMIT ?2)", rawCut},
        {"DELETE FROM hours WHERE t IN (SELECT t FROM hours WHERE t < ?1 LIMIT ?2)", longCut},
        {"DELETE FROM checkouts WHERE id IN "
         "(SELECT id FROM checkouts WHERE last_seen < ?1 LIMIT ?2)",
         longCut},
        {"DELETE FROM activity WHERE id IN (SELECT id FROM activity WHERE t < ?1 LIMIT ?2)",
         longCut},
        {"DELETE FROM host_days WHERE rowid IN "
         "(SELECT rowid FROM host_days WHERE day < ?1 LIMIT ?2)",
         longCut / kDay, true},
        {"DELETE FROM host_blocks WHERE rowid IN "
         "(SELECT rowid FROM host_blocks WHERE block < ?1 LIMIT ?2)",
         longCut / kDay / kBlockDays, true},
    };
    bool totalsPruned = false;
    for (const Prune& p : prunes) {
      auto d = st.db.prepare(p.sql);
      if (!d) return d.error();
      if (util::Error e = d->bind(1, p.cut).bind(2, kPruneBatch).run()) return e;
      if (p.totals && st.db.changes() > 0) totalsPruned = true;
    }
    if (totalsPruned) {
      if (util::Error e = st.pruneHosts()) return e;
    }
    if (util::Error e = st.setMeta("rolled_until", hour)) return e;
    if (util::Error e = st.setMeta("raw_floor", std::max(st.rawFloor, rawCut))) return e;
  }

  // The reader cuts long names; a record from elsewhere is held to the
  // same bound, so the file never keeps more.
  const auto bounded = [](const std::string& name) {
    return std::string(util::utf8Prefix(name, rlm::kMaxNameBytes));
  };
  // Entries of one product and version are one series. The seats of an
  // expired license cannot be used, so they are not the series' seats.
  const auto today = rlm::calendarDay(when);
  std::map<std::int64_t, SampleEntry> entries;
  for (const rlm::License& l : status.Pool) {
    auto id = st.seriesId(bounded(l.Product), bounded(l.Version));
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
    putVarint(blob, e.seats << 1 | (e.uncounted ? 1 : 0));
    putVarint(blob, e.inUse);
  }
  {
    auto ins = st.sql("INSERT INTO samples(t, seconds, data) VALUES(?1, ?2, ?3)");
    if (!ins) return ins.error();
    if (util::Error e = (*ins)->bind(1, now).bind(2, span).bindBlob(3, blob).run()) return e;
  }

  // Checkouts: new ones get a row, vanished ones end at the previous sample.
  std::map<CheckoutKey, OpenRow> open;
  std::map<CheckoutKey, int> seen;
  auto inserting = st.sql(
      "INSERT INTO checkouts(series, host, count, checkout_time, first_seen) "
      "VALUES(?1, ?2, ?3, ?4, ?5)");
  if (!inserting) return inserting.error();
  Statement& insert = **inserting;
  for (const rlm::Usage& u : status.Usage) {
    auto id = st.seriesId(bounded(u.Product), bounded(u.Version));
    if (!id) return id.error();
    CheckoutKey key{*id, bounded(u.Host), u.Count, unix(u.CheckoutTime), 0};
    key.ordinal = seen[key]++;
    if (auto it = st.open.find(key); it != st.open.end()) {
      open.emplace(std::move(key), it->second);
      continue;
    }
    insert.bind(1, *id).bind(2, key.host).bind(3, u.Count).bind(4, key.checkoutTime).bind(5, now);
    if (util::Error e = insert.run()) return e;
    open.emplace(std::move(key), OpenRow{st.db.lastInsertId(), now});
  }
  auto ending = st.sql("UPDATE checkouts SET last_seen = ?1 WHERE id = ?2");
  if (!ending) return ending.error();
  for (const auto& [key, row] : st.open) {
    if (open.contains(key)) continue;
    // Last seen in the sample before this one (before a restart, maybe).
    const std::int64_t end = st.lastSample ? st.lastSample : now;
    if (util::Error e = (*ending)->bind(1, end).bind(2, row.row).run()) return e;
    if (util::Error e = st.addHostTime(key.series, key.host, key.count, row.firstSeen, end))
      return e;
  }
  if (util::Error e = tx->commit()) return e;

  st.open = std::move(open);
  st.lastSample = now;
  st.stretch = true;
  if (st.rolledUntil < hour) {
    st.rawFloor = std::max(st.rawFloor, std::min(hour, now - kRawRetention.count()));
    st.rolledUntil = hour;
  }
  return {};
}

void Store::serverStopped() {
  std::lock_guard lock(mu_);
  if (!st_ || !st_->stretch) return;
  const auto end = [this]() -> util::Error {
    State& st = *st_;
    auto tx = Transaction::begin(st.db);
    if (!tx) return tx.error();
    auto q = st.db.prepare("UPDATE checkouts SET last_seen = ?1 WHERE last_seen IS NULL");
    if (!q) return q.error();
    if (util::Error e = q->bind(1, st.lastSample).run()) return e;
    for (const auto& [key, row] : st.open) {
      if (util::Error e =
              st.addHostTime(key.series, key.host, key.count, row.firstSeen, st.lastSample))
        return e;
    }
    return tx->commit();
  };
  util::Error e = end();
  if (e) {
    failed(e);
    st_.reset();
    return;
  }
  succeeded();
  st_->open.clear();
  st_->stretch = false;
}

util::Result<UsageReport> Store::usage(SysSeconds fromTime, SysSeconds toTime, seconds stepLength,
                                       std::size_t maxCheckouts) {
  std::lock_guard lock(mu_);
  if (util::Error e = ensureOpen()) return e;
  State& st = *st_;
  const std::int64_t from = unix(fromTime), to = unix(toTime), step = stepLength.count();
  if (step <= 0 || to <= from) return UsageReport{};
  const auto buckets = static_cast<std::size_t>((to - from + step - 1) / step);

  // A bucket gathers hours and samples the way an hour gathers samples.
  struct Acc : HourEntry {
    bool present = false;
  };
  // By series id: a year holds a hundred series in each of 8,760 hours,
  // and a lookup by hash for each of them shows.
  std::uint64_t seriesEnd = 0;
  for (const auto& [name, id] : st.seriesIds)
    seriesEnd = std::max(seriesEnd, static_cast<std::uint64_t>(id) + 1);
  std::vector<std::vector<Acc>> acc(seriesEnd);
  Acc ignored;  // a series the file names but this store does not know
  const auto slot = [&](std::uint64_t series, std::int64_t t) -> Acc& {
    if (series >= seriesEnd) return ignored;
    auto& v = acc[series];
    if (v.empty()) v.resize(buckets);
    return v[std::min(buckets - 1, static_cast<std::size_t>((t - from) / step))];
  };

  // Hours serve what raw samples no longer cover, and, for buckets of an
  // hour or more, everything already rolled up; raw samples serve the rest.
  const std::int64_t rawFrom = std::max(from, step >= kHour ? st.rolledUntil : st.rawFloor);
  if (from < rawFrom) {
    auto q = st.db.prepare("SELECT t, data FROM hours WHERE t >= ?1 AND t < ?2");
    if (!q) return q.error();
    q->bind(1, from).bind(2, std::min(to, rawFrom));
    if (util::Error e = q->eachRow([&] {
          const std::int64_t t = q->integer(0);
          forEachHourEntry(q->blob(1), [&](std::uint64_t series, const HourEntry& h) {
            Acc& a = slot(series, t);
            a.present = true;
            addHour(a, h);
          });
        }))
      return e;
  }
  if (rawFrom <= to) {
    auto q = st.db.prepare("SELECT t, seconds, data FROM samples WHERE t >= ?1 AND t <= ?2");
    if (!q) return q.error();
    q->bind(1, rawFrom).bind(2, to);
    if (util::Error e = q->eachRow([&] {
          const std::int64_t t = q->integer(0);
          const auto span = nonNegative(q->integer(1));
          forEachSampleEntry(q->blob(2), [&](const SampleEntry& e) {
            Acc& a = slot(e.series, t);
            a.present = true;
            addToHour(a, e, span);
          });
        }))
      return e;
  }

  std::unordered_map<std::int64_t, const std::pair<std::string, std::string>*> names;
  for (const auto& [name, id] : st.seriesIds) names.emplace(id, &name);

  UsageReport report;
  std::unordered_map<std::int64_t, std::size_t> indexOf;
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
      if (!a.present) continue;
      UsagePoint p;
      p.timestamp = fromUnix(from + static_cast<std::int64_t>(i) * step);
      p.seats = static_cast<std::int64_t>(a.seats);
      p.max = static_cast<std::int64_t>(a.max);
      p.mean = a.seconds ? static_cast<double>(a.weighted) / static_cast<double>(a.seconds) : 0.0;
      p.atLimitSeconds = static_cast<std::int64_t>(a.atLimit);
      s.seats = p.seats;
      s.uncounted = a.uncounted;
      s.points.push_back(p);
    }
    report.series.push_back(std::move(s));
  }
  std::sort(report.series.begin(), report.series.end(), [](const auto& a, const auto& b) {
    return std::tie(a.product, a.version) < std::tie(b.product, b.version);
  });
  for (std::size_t i = 0; i < report.series.size(); ++i)
    indexOf[st.seriesIds[{report.series[i].product, report.series[i].version}]] = i;

  // Open checkouts end "now" as far as the store knows: at the last sample.
  const std::int64_t openEnd = st.lastSample ? st.lastSample : to;
  {
    auto shares = st.hostShares(from, to, openEnd);
    if (!shares) return shares.error();
    for (auto& share : *shares) {
      auto it = indexOf.find(share.series);
      if (it == indexOf.end()) continue;
      report.series[it->second].hosts.push_back(
          {std::move(share.host), std::max<std::int64_t>(0, share.seconds)});
    }
    for (UsageSeries& s : report.series) {
      std::sort(s.hosts.begin(), s.hosts.end(), [](const HostShare& a, const HostShare& b) {
        return a.seatSeconds != b.seatSeconds ? a.seatSeconds > b.seatSeconds : a.host < b.host;
      });
      if (s.hosts.size() > kHostsPerSeries) s.hosts.resize(kHostsPerSeries);
    }
  }
  {
    // Open checkouts first, then the others by when they were last seen;
    // the index on last_seen walks them newest first and stops at the limit.
    auto q = st.db.prepare(
        "SELECT s.product, s.version, c.host, c.count, c.checkout_time, c.first_seen, c.last_seen "
        "FROM checkouts c JOIN series s ON s.id = c.series "
        "WHERE c.last_seen IS NULL AND c.first_seen <= ?2 "
        "UNION ALL SELECT * FROM (SELECT s.product, s.version, c.host, c.count, c.checkout_time, "
        "c.first_seen, c.last_seen FROM checkouts c JOIN series s ON s.id = c.series "
        "WHERE c.last_seen >= ?1 AND c.first_seen <= ?2 ORDER BY c.last_seen DESC LIMIT ?3)");
    if (!q) return q.error();
    q->bind(1, from).bind(2, to).bind(3, static_cast<std::int64_t>(maxCheckouts) + 1);
    for (;;) {
      auto r = q->step();
      if (!r) return r.error();
      if (!*r) break;
      if (report.checkouts.size() == maxCheckouts) {
        report.checkoutsTruncated = true;
        break;
      }
      Checkout c;
      c.product = q->text(0);
      c.version = q->text(1);
      c.host = q->text(2);
      c.count = q->integer(3);
      c.checkoutTime = fromUnix(q->integer(4));
      c.firstSeen = fromUnix(q->integer(5));
      c.open = q->isNull(6);
      c.lastSeen = fromUnix(c.open ? openEnd : q->integer(6));
      report.checkouts.push_back(std::move(c));
    }
  }
  return report;
}

void Store::record(const Event& event) {
  recordAt(std::chrono::floor<seconds>(std::chrono::system_clock::now()), event);
}

void Store::recordAt(SysSeconds when, const Event& event) {
  std::lock_guard lock(mu_);
  bool repeated = false;
  // The journal line names the row as stored (an overflow row's "*").
  Event row = event;
  util::Error e = ensureOpen();
  if (!e) e = writeEvent(when, row, repeated);
  if (e) {
    failed(e);
    if (st_) st_->forgetTrailRows();
  } else {
    succeeded();
  }
  // The journal has a line per row, even when the file could not take it:
  // an event only counted on an earlier row stays off it, so a flood is no
  // more a flood of the journal than of the file.
  if (!repeated && journal_ == Journal::Printed) journal(when, row);
}

void Store::setJournal(Journal journal) {
  std::lock_guard lock(mu_);
  journal_ = journal;
}

util::Error Store::writeEvent(SysSeconds when, Event& event, bool& repeated) {
  State& st = *st_;
  const std::int64_t t = unix(when);
  if (t != st.countsSecond) {
    if (util::Error e = st.writeCounts()) return e;
    st.countsSecond = t;
  }
  const auto countOn = [&](std::int64_t row) -> util::Result<bool> {
    ++st.pendingCounts[row];
    repeated = true;
    return true;
  };

  // Whatever a request without a session causes (a failed login, a stray
  // logout) is counted, not stored attempt by attempt: one row per address,
  // action and outcome in a minute. Past kAnonymousAddresses addresses in one
  // minute (a spread-out flood), the rest share one row under the address "*".
  constexpr std::size_t kAnonymousAddresses = 4096;
  // The service's own rows (a notice sent) have no client address and are
  // not an outsider's.
  const bool anonymous = event.user.empty() && !event.address.empty();
  std::string address = event.address;
  if (anonymous) {
    if (st.anonymousMinute != t / 60) {
      st.anonymousMinute = t / 60;
      st.anonymousRows.clear();
    }
    const auto keyOf = [&](const std::string& a) {
      return std::make_tuple(a, event.action, event.target, event.outcome);
    };
    if (st.anonymousRows.size() >= kAnonymousAddresses &&
        !st.anonymousRows.contains(keyOf(address)))
      address = "*";
    if (auto it = st.anonymousRows.find(keyOf(address)); it != st.anonymousRows.end()) {
      auto counted = countOn(it->second);
      if (!counted) return counted.error();
      if (*counted) return {};
    }
  }

  // The whole trail takes at most trailRowsPerDay_ rows a UTC day, and rows
  // without a session at most a tenth of them, so outsiders spread over many
  // addresses cannot use up the room of what administrators do. Past its
  // bound an event is counted on the day's last row of the same address,
  // action, outcome and account, or on the day's overflow row of its action
  // (address "*"). Counting the day once per day (or per opening) keeps the
  // check off every write.
  const std::int64_t day = t / kDay;
  if (st.trailDay != day) {
    auto q = st.db.prepare(
        "SELECT COUNT(*), COALESCE(SUM(user = '' AND address != ''), 0) FROM activity WHERE t >= "
        "?1 AND t < ?2");
    if (!q) return q.error();
    q->bind(1, day * kDay).bind(2, (day + 1) * kDay);
    if (auto r = q->step(); !r) return r.error();
    st.trailDay = day;
    st.dayRows = q->integer(0);
    st.dayAnonymousRows = q->integer(1);
    st.dayLastRows.clear();
  }
  bool overflow = false;
  if (st.dayRows >= trailRowsPerDay_ ||
      (anonymous && st.dayAnonymousRows >= trailRowsPerDay_ / 10)) {
    // Looked-up rows (and the absence of one, as 0) are remembered for the
    // day; past this many, only the overflow rows are looked up, so a day's
    // flood costs no more memory or lookups than this.
    constexpr std::size_t kDayLastRows = 4096;
    using Key = std::tuple<std::string, std::string, std::string, std::string>;
    const auto lastRow = [&](Key key, bool always) -> util::Result<std::int64_t> {
      if (auto it = st.dayLastRows.find(key); it != st.dayLastRows.end()) return it->second;
      if (!always && st.dayLastRows.size() >= kDayLastRows) return 0;
      auto q = st.db.prepare(
          "SELECT COALESCE(MAX(id), 0) FROM activity WHERE t >= ?1 AND t < ?2 AND address = ?3 "
          "AND action = ?4 AND outcome = ?5 AND user = ?6");
      if (!q) return q.error();
      q->bind(1, day * kDay).bind(2, (day + 1) * kDay).bind(3, std::get<0>(key));
      q->bind(4, std::get<1>(key)).bind(5, std::get<2>(key)).bind(6, std::get<3>(key));
      if (auto r = q->step(); !r) return r.error();
      const std::int64_t row = q->integer(0);
      st.dayLastRows.emplace(std::move(key), row);
      return row;
    };
    auto row = lastRow({address, event.action, event.outcome, event.user}, false);
    if (row && *row == 0) {
      overflow = true;
      address = "*";
      row = lastRow({address, event.action, event.outcome, ""}, true);
    }
    if (!row) return row.error();
    if (*row != 0) {
      auto counted = countOn(*row);
      if (!counted) return counted.error();
      if (*counted) return {};
    }
  }

  // An overflow row stands for many events: it names none of their details.
  if (overflow) {
    event.target.clear();
    event.user.clear();
    event.reason.clear();
  }
  event.address = address;
  auto q = st.sql(
      "INSERT INTO activity(t, address, action, target, outcome, count, user, reason) "
      "VALUES(?1, ?2, ?3, ?4, ?5, 1, ?6, ?7)");
  if (!q) return q.error();
  (*q)->bind(1, t).bind(2, address).bind(3, event.action).bind(4, event.target);
  (*q)->bind(5, event.outcome).bind(6, event.user);
  if (util::Error e = (*q)->bind(7, event.reason).run()) return e;
  const std::int64_t row = st.db.lastInsertId();
  ++st.dayRows;
  if (event.user.empty()) ++st.dayAnonymousRows;
  if (anonymous)
    st.anonymousRows[std::make_tuple(address, event.action, event.target, event.outcome)] = row;
  if (overflow)
    st.dayLastRows[std::make_tuple(address, event.action, event.outcome, std::string())] = row;
  return {};
}

util::Result<std::vector<std::string>> Store::targetsOf(std::string_view action) {
  std::lock_guard lock(mu_);
  if (util::Error e = ensureOpen()) return e;
  if (util::Error e = st_->writeCounts()) return e;
  auto q = st_->db.prepare(
      "SELECT target FROM activity WHERE action = ?1 AND outcome = 'ok' ORDER BY id");
  if (!q) return q.error();
  q->bind(1, std::string(action));
  std::vector<std::string> out;
  if (util::Error e = q->eachRow([&] { out.push_back(q->text(0)); })) return e;
  return out;
}

util::Result<std::vector<EventRecord>> Store::activity(std::int64_t limit,
                                                       std::optional<std::int64_t> before,
                                                       const EventFilter& filter) {
  std::lock_guard lock(mu_);
  if (util::Error e = ensureOpen()) return e;
  if (util::Error e = st_->writeCounts()) return e;
  auto q = st_->db.prepare(
      "SELECT id, t, address, action, target, outcome, count, user, reason FROM activity "
      "WHERE id < ?1 AND (?3 = '' OR action = ?3) AND (?4 = '' OR outcome = ?4) "
      "ORDER BY id DESC LIMIT ?2");
  if (!q) return q.error();
  q->bind(1, before.value_or(std::numeric_limits<std::int64_t>::max())).bind(2, limit);
  q->bind(3, filter.action).bind(4, filter.outcome);
  std::vector<EventRecord> out;
  if (util::Error e = q->eachRow([&] {
        out.push_back({q->integer(0), fromUnix(q->integer(1)), q->text(2), q->text(3), q->text(4),
                       q->text(5), q->integer(6), q->text(7), q->text(8)});
      }))
    return e;
  return out;
}

void Store::correctOutcome(const Event& recorded, std::string_view outcome,
                           std::string_view reason) {
  std::lock_guard lock(mu_);
  util::Error e = ensureOpen();
  if (!e) {
    auto q = st_->db.prepare(
        "UPDATE activity SET outcome = ?1, reason = ?2 WHERE id = (SELECT max(id) FROM activity "
        "WHERE action = ?3 AND address = ?4 AND outcome = ?5)");
    if (!q) {
      e = q.error();
    } else {
      q->bind(1, std::string(outcome)).bind(2, std::string(reason)).bind(3, recorded.action);
      e = q->bind(4, recorded.address).bind(5, recorded.outcome).run();
    }
  }
  if (e)
    failed(e);
  else
    succeeded();
  // The journal cannot be corrected: the new outcome is a line of its own.
  Event corrected = recorded;
  corrected.outcome = outcome;
  corrected.reason = reason;
  journal(std::chrono::floor<seconds>(std::chrono::system_clock::now()), corrected);
}

}  // namespace kivo::store
