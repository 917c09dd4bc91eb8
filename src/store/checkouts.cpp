#include "store/checkouts.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <utility>

#include "store/history_file.hpp"
#include "store/packing.hpp"
#include "store/series.hpp"
#include "store/sqlite.hpp"

namespace kivo::store {

namespace {

constexpr std::int64_t kDay = 86400;
// Days in one block of the seat-time totals.
constexpr std::int64_t kBlockDays = 30;

// Seat-seconds by host number, and their blob form: host, then the seconds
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

// Adds `add` to the totals of one series in one period of a level.
util::Error mergeHostTime(Connection& db, std::size_t level, std::int64_t n, std::int64_t series,
                          const HostSeconds& add) {
  HostSeconds m;
  {
    auto get = db.query(kTotalsLevels[level].select);
    if (!get) return get.error();
    (*get)->bind(1, n).bind(2, series);
    auto row = (*get)->step();
    if (!row) return row.error();
    if (*row)
      forEachHostSeconds((*get)->blob(0), [&](std::int64_t h, std::int64_t v) { m[h] = v; });
  }
  for (const auto& [h, v] : add) m[h] += v;
  auto put = db.query(kTotalsLevels[level].store);
  if (!put) return put.error();
  return (*put)->bind(1, n).bind(2, series).bindBlob(3, encodeHostSeconds(m)).run();
}

}  // namespace

util::Error totalEndedCheckouts(Connection& db) {
  Series series(db);
  return Checkouts(db, series).totalAllEnded();
}

util::Error Checkouts::load() {
  {
    auto q = db_.query("SELECT id, name FROM hosts");
    if (!q) return q.error();
    Statement& s = **q;
    if (util::Error e = s.eachRow([&] { hostIds_.emplace(s.text(1), s.integer(0)); })) return e;
  }
  {
    auto q = db_.query(
        "SELECT id, series, host, count, checkout_time, first_seen FROM checkouts "
        "WHERE last_seen IS NULL ORDER BY id");
    if (!q) return q.error();
    Statement& s = **q;
    std::map<Key, int> seen;
    if (util::Error e = s.eachRow([&] {
          Key key{s.integer(1), s.text(2), s.integer(3), s.integer(4), 0};
          key.ordinal = seen[key]++;
          open_.emplace(std::move(key), OpenRow{s.integer(0), s.integer(5)});
        }))
      return e;
  }
  auto longest = readMeta(db_, "longest_checkout");
  if (!longest) return longest.error();
  longest_ = *longest;
  return {};
}

util::Error Checkouts::update(std::int64_t now, std::int64_t previous,
                              const rlm::RLMStatus& status) {
  std::map<Key, OpenRow> open;
  std::map<Key, int> seen;
  {
    auto insert = db_.query(
        "INSERT INTO checkouts(series, host, count, checkout_time, first_seen) "
        "VALUES(?1, ?2, ?3, ?4, ?5)");
    if (!insert) return insert.error();
    for (const rlm::Usage& u : status.Usage) {
      auto id = series_.id(u.Product, u.Version);
      if (!id) return id.error();
      Key key{*id, boundedName(u.Host), u.Count, u.CheckoutTime.time_since_epoch().count(), 0};
      key.ordinal = seen[key]++;
      if (auto it = open_.find(key); it != open_.end()) {
        open.emplace(std::move(key), it->second);
        continue;
      }
      (*insert)->bind(1, *id).bind(2, key.host).bind(3, u.Count).bind(4, key.checkoutTime);
      if (util::Error e = (*insert)->bind(5, now).run()) return e;
      open.emplace(std::move(key), OpenRow{db_.lastInsertId(), now});
    }
  }
  const std::int64_t end = previous ? previous : now;
  auto ending = db_.query("UPDATE checkouts SET last_seen = ?1 WHERE id = ?2");
  if (!ending) return ending.error();
  for (const auto& [key, row] : open_) {
    if (open.contains(key)) continue;
    if (util::Error e = (*ending)->bind(1, end).bind(2, row.row).run()) return e;
    if (util::Error e = addSeatTime(key.series, key.host, key.count, row.firstSeen, end)) return e;
  }
  open_ = std::move(open);
  return {};
}

util::Error Checkouts::endAll(std::int64_t last) {
  {
    auto q = db_.query("UPDATE checkouts SET last_seen = ?1 WHERE last_seen IS NULL");
    if (!q) return q.error();
    if (util::Error e = (*q)->bind(1, last).run()) return e;
  }
  for (const auto& [key, row] : open_) {
    if (util::Error e = addSeatTime(key.series, key.host, key.count, row.firstSeen, last)) return e;
  }
  open_.clear();
  return {};
}

util::Error Checkouts::prune(std::int64_t cut) {
  {
    auto q = db_.query(
        "DELETE FROM checkouts WHERE id IN "
        "(SELECT id FROM checkouts WHERE last_seen < ?1 LIMIT ?2)");
    if (!q) return q.error();
    if (util::Error e = (*q)->bind(1, cut).bind(2, kPruneBatch).run()) return e;
  }
  // Totals of a day or block that starts before the cut go with it: a range
  // that starts after the cut never uses them.
  bool totalsPruned = false;
  for (const auto& [sql, until] :
       {std::pair("DELETE FROM host_days WHERE rowid IN "
                  "(SELECT rowid FROM host_days WHERE day < ?1 LIMIT ?2)",
                  cut / kDay),
        std::pair("DELETE FROM host_blocks WHERE rowid IN "
                  "(SELECT rowid FROM host_blocks WHERE block < ?1 LIMIT ?2)",
                  cut / kDay / kBlockDays)}) {
    auto q = db_.query(sql);
    if (!q) return q.error();
    if (util::Error e = (*q)->bind(1, until).bind(2, kPruneBatch).run()) return e;
    if (db_.changes() > 0) totalsPruned = true;
  }
  return totalsPruned ? forgetUnnamedHosts() : util::Error();
}

util::Result<std::int64_t> Checkouts::hostId(const std::string& name) {
  if (auto it = hostIds_.find(name); it != hostIds_.end()) return it->second;
  {
    auto ins = db_.query("INSERT OR IGNORE INTO hosts(name) VALUES(?1)");
    if (!ins) return ins.error();
    if (util::Error e = (*ins)->bind(1, name).run()) return e;
  }
  auto q = db_.query("SELECT id FROM hosts WHERE name = ?1");
  if (!q) return q.error();
  (*q)->bind(1, name);
  auto row = (*q)->step();
  if (!row) return row.error();
  if (!*row) return util::Error("host vanished");
  const std::int64_t id = (*q)->integer(0);
  hostIds_.emplace(name, id);
  return id;
}

std::int64_t Checkouts::hostNumberEnd() const {
  std::int64_t end = 0;
  for (const auto& [name, id] : hostIds_) end = std::max(end, id + 1);
  return end;
}

// Every day and block an ended checkout touches gets a row, even for no
// time, as a host seen in a range is listed even with no seat-time.
util::Error Checkouts::addSeatTime(std::int64_t series, const std::string& host, std::int64_t count,
                                   std::int64_t first, std::int64_t last) {
  auto id = hostId(host);
  if (!id) return id.error();
  for (std::size_t level = 0; level < std::size(kTotalsLevels); ++level) {
    util::Error e;
    forEachPart(first, last, kTotalsLevels[level].length, [&](std::int64_t n, std::int64_t part) {
      if (!e) e = mergeHostTime(db_, level, n, series, {{*id, count * part}});
    });
    if (e) return e;
  }
  if (last - first > longest_) {
    if (util::Error e = writeMeta(db_, "longest_checkout", last - first)) return e;
    longest_ = last - first;
  }
  return {};
}

// Every ended checkout that is kept has a row for its last day, so the
// totals name every host the history still needs; an open checkout's host
// gets a number again when it ends. Without this, hosts with passing names
// (build containers, say) would pile up on disk and in memory for good. It
// reads every total, so it runs only when a day's totals were pruned: once
// a day.
util::Error Checkouts::forgetUnnamedHosts() {
  const std::int64_t hostEnd = hostNumberEnd();
  std::vector<bool> named(static_cast<std::size_t>(hostEnd), false);
  for (const char* text : {"SELECT data FROM host_days", "SELECT data FROM host_blocks"}) {
    auto q = db_.query(text);
    if (!q) return q.error();
    Statement& s = **q;
    if (util::Error e = s.eachRow([&] {
          forEachHostSeconds(s.blob(0), [&](std::int64_t host, std::int64_t) {
            if (host >= 0 && host < hostEnd) named[static_cast<std::size_t>(host)] = true;
          });
        }))
      return e;
  }
  auto del = db_.query("DELETE FROM hosts WHERE id = ?1");
  if (!del) return del.error();
  for (auto it = hostIds_.begin(); it != hostIds_.end();) {
    if (named[static_cast<std::size_t>(it->second)]) {
      ++it;
      continue;
    }
    if (util::Error e = (*del)->bind(1, it->second).run()) return e;
    it = hostIds_.erase(it);
  }
  return {};
}

// Each checkout counts its time in the range, the sum is what the host is
// listed with. Whole days and blocks inside the range come from their
// totals, the part-days at its edges from the checkouts, and open checkouts
// count as a whole.
util::Result<std::vector<HostSeatTime>> Checkouts::seatTime(std::int64_t from, std::int64_t to,
                                                            std::int64_t openEnd) {
  std::map<std::pair<std::int64_t, std::string>, std::int64_t> out;
  const auto sum = [&](Statement& q) -> util::Error {
    return q.eachRow([&] { out[{q.integer(0), q.text(1)}] += q.integer(2); });
  };
  const std::int64_t firstDay = (from + kDay - 1) / kDay;  // the first whole day
  const std::int64_t endDay = to / kDay;                   // the day `to` is in
  if (firstDay >= endDay) {
    auto q = db_.query(
        "SELECT series, host, SUM(count * (MIN(COALESCE(last_seen, ?3), ?2) - "
        "MAX(first_seen, ?1))) FROM checkouts "
        "WHERE (last_seen IS NULL OR last_seen >= ?1) AND first_seen <= ?2 GROUP BY series, "
        "host");
    if (!q) return q.error();
    (*q)->bind(1, from).bind(2, to).bind(3, openEnd);
    if (util::Error e = sum(**q)) return e;
    std::vector<HostSeatTime> shares;
    shares.reserve(out.size());
    for (auto& [key, seconds] : out) shares.push_back({key.first, key.second, seconds});
    return shares;
  }
  {
    // Open checkouts over the whole range, as they have no totals yet.
    auto q = db_.query(
        "SELECT series, host, SUM(count * (MIN(?3, ?2) - MAX(first_seen, ?1))) FROM checkouts "
        "WHERE last_seen IS NULL AND first_seen <= ?2 GROUP BY series, host");
    if (!q) return q.error();
    (*q)->bind(1, from).bind(2, to).bind(3, openEnd);
    if (util::Error e = sum(**q)) return e;
  }
  {
    // Ended checkouts at the edges. One that touches an edge ended at most
    // the longest checkout's length after it, which bounds the walk of the
    // index on last_seen.
    auto edge = db_.query(
        "SELECT series, host, SUM(count * (MIN(last_seen, ?2) - MAX(first_seen, ?1))) "
        "FROM checkouts WHERE last_seen >= ?1 AND last_seen <= ?3 AND first_seen <= ?2 "
        "GROUP BY series, host");
    if (!edge) return edge.error();
    for (const auto& [a, b] : {std::pair(from, firstDay * kDay), std::pair(endDay * kDay, to)}) {
      (*edge)->reset();
      (*edge)->bind(1, a).bind(2, b).bind(3, b + longest_);
      if (util::Error e = sum(**edge)) return e;
    }
  }
  // Whole days, and whole blocks where the range holds some. The totals go
  // in a table by series and host number when it stays small (a hundred
  // series of a few hundred hosts), as a year has hundreds of thousands of
  // them to add up.
  const std::int64_t seriesEnd = series_.end();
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
    auto q = db_.query(text);
    if (!q) return q.error();
    Statement& s = **q;
    s.bind(1, lo).bind(2, hi);
    return s.eachRow([&] {
      const std::int64_t series = s.integer(0);
      forEachHostSeconds(s.blob(1),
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
  // By number, for the hosts kept: a new host takes the highest number plus
  // one, so the numbers outgrow the hosts kept once some are pruned.
  std::unordered_map<std::int64_t, const std::string*> names;
  names.reserve(hostIds_.size());
  for (const auto& [name, id] : hostIds_) names.emplace(id, &name);
  // The edges' and open checkouts' sums join the totals of their host.
  std::vector<HostSeatTime> shares;
  for (auto& [key, seconds] : out) {
    auto id = hostIds_.find(key.second);
    if (id == hostIds_.end())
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

util::Result<std::vector<Checkout>> Checkouts::seen(std::int64_t from, std::int64_t to,
                                                    std::int64_t openEnd, std::size_t max,
                                                    bool& truncated) {
  // Open checkouts first, then the others by when they were last seen; the
  // index on last_seen walks them newest first and stops at the limit.
  auto q = db_.query(
      "SELECT s.product, s.version, c.host, c.count, c.checkout_time, c.first_seen, c.last_seen "
      "FROM checkouts c JOIN series s ON s.id = c.series "
      "WHERE c.last_seen IS NULL AND c.first_seen <= ?2 "
      "UNION ALL SELECT * FROM (SELECT s.product, s.version, c.host, c.count, c.checkout_time, "
      "c.first_seen, c.last_seen FROM checkouts c JOIN series s ON s.id = c.series "
      "WHERE c.last_seen >= ?1 AND c.first_seen <= ?2 ORDER BY c.last_seen DESC LIMIT ?3)");
  if (!q) return q.error();
  Statement& s = **q;
  s.bind(1, from).bind(2, to).bind(3, static_cast<std::int64_t>(max) + 1);
  const auto at = [](std::int64_t t) { return util::SysSeconds(std::chrono::seconds(t)); };
  std::vector<Checkout> out;
  truncated = false;
  for (;;) {
    auto r = s.step();
    if (!r) return r.error();
    if (!*r) break;
    if (out.size() == max) {
      truncated = true;
      break;
    }
    Checkout c;
    c.product = s.text(0);
    c.version = s.text(1);
    c.host = s.text(2);
    c.count = s.integer(3);
    c.checkoutTime = at(s.integer(4));
    c.firstSeen = at(s.integer(5));
    c.open = s.isNull(6);
    c.lastSeen = at(c.open ? openEnd : s.integer(6));
    out.push_back(std::move(c));
  }
  return out;
}

util::Error Checkouts::totalAllEnded() {
  // Gathered in memory a slice at a time, so each total is written once per
  // slice rather than once per checkout.
  auto q = db_.query(
      "SELECT series, host, count, first_seen, last_seen FROM checkouts "
      "WHERE last_seen IS NOT NULL ORDER BY last_seen");
  if (!q) return q.error();
  Statement& s = **q;
  constexpr std::size_t kSlice = 200000;
  std::map<std::tuple<std::size_t, std::int64_t, std::int64_t>, HostSeconds> pending;
  std::size_t entries = 0;
  const auto flush = [&]() -> util::Error {
    for (const auto& [key, add] : pending) {
      const auto& [level, n, series] = key;
      if (util::Error e = mergeHostTime(db_, level, n, series, add)) return e;
    }
    pending.clear();
    entries = 0;
    return {};
  };
  for (;;) {
    auto r = s.step();
    if (!r) return r.error();
    if (!*r) break;
    const std::int64_t series = s.integer(0), count = s.integer(2);
    const std::int64_t first = s.integer(3), last = s.integer(4);
    auto id = hostId(s.text(1));
    if (!id) return id.error();
    for (std::size_t level = 0; level < std::size(kTotalsLevels); ++level) {
      forEachPart(first, last, kTotalsLevels[level].length, [&](std::int64_t n, std::int64_t part) {
        pending[{level, n, series}][*id] += count * part;
        ++entries;
      });
    }
    longest_ = std::max(longest_, last - first);
    if (entries >= kSlice) {
      if (util::Error e = flush()) return e;
    }
  }
  if (util::Error e = flush()) return e;
  return writeMeta(db_, "longest_checkout", longest_);
}

}  // namespace kivo::store
