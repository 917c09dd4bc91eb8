#include "store/trail.hpp"

#include <chrono>
#include <cstdio>

#include "store/history_file.hpp"
#include "store/sqlite.hpp"
#include "store/state.hpp"
#include "store/store.hpp"
#include "util/text.hpp"

namespace kivo::store {

namespace {

constexpr std::int64_t kDay = 86400;

// Printable on one journal line whatever a name holds.
std::string oneLine(std::string_view s) {
  std::string out = util::escapeControls(s, util::LineBreaks::Escape);
  return out.empty() ? "-" : out;
}

// The trail's line in the journal. Who and why come last, named, so the
// five fields before them keep their places for whatever reads it.
void journal(util::SysSeconds when, const Event& event) {
  std::string extra;
  if (!event.user.empty()) extra += " user=" + oneLine(event.user);
  if (!event.reason.empty()) extra += " reason=" + oneLine(event.reason);
  std::printf("activity: %s %s %s %s %s%s\n", util::rfc3339(when).c_str(),
              oneLine(event.address).c_str(), oneLine(event.action).c_str(),
              oneLine(event.target).c_str(), oneLine(event.outcome).c_str(), extra.c_str());
  std::fflush(stdout);
}

util::SysSeconds currentSecond() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

}  // namespace

util::Error Trail::writeCounts() {
  if (pendingCounts_.empty()) return {};
  auto tx = Transaction::begin(db_);
  if (!tx) return tx.error();
  {
    auto q = db_.query("UPDATE activity SET count = count + ?2 WHERE id = ?1");
    if (!q) return q.error();
    for (const auto& [row, more] : pendingCounts_) {
      if (util::Error e = (*q)->bind(1, row).bind(2, more).run()) return e;
    }
  }
  if (util::Error e = tx->commit()) return e;
  pendingCounts_.clear();
  return {};
}

void Trail::forget() {
  pendingCounts_.clear();
  anonymousMinute_ = -1;
  anonymousRows_.clear();
  day_ = std::numeric_limits<std::int64_t>::min();
  dayLastRows_.clear();
}

util::Error Trail::prune(std::int64_t cut) {
  auto q =
      db_.query("DELETE FROM activity WHERE id IN (SELECT id FROM activity WHERE t < ?1 LIMIT ?2)");
  if (!q) return q.error();
  return (*q)->bind(1, cut).bind(2, kPruneBatch).run();
}

util::Error Trail::write(std::int64_t t, Event& event, bool& repeated) {
  if (t != countsSecond_) {
    if (util::Error e = writeCounts()) return e;
    countsSecond_ = t;
  }
  const auto countOn = [&](std::int64_t row) {
    ++pendingCounts_[row];
    repeated = true;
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
    if (anonymousMinute_ != t / 60) {
      anonymousMinute_ = t / 60;
      anonymousRows_.clear();
    }
    const auto keyOf = [&](const std::string& a) {
      return RowKey(a, event.action, event.target, event.outcome);
    };
    if (anonymousRows_.size() >= kAnonymousAddresses && !anonymousRows_.contains(keyOf(address)))
      address = "*";
    if (auto it = anonymousRows_.find(keyOf(address)); it != anonymousRows_.end()) {
      countOn(it->second);
      return {};
    }
  }

  // The whole trail takes at most rowsPerDay_ rows a UTC day, and rows
  // without a session at most a tenth of them, so outsiders spread over many
  // addresses cannot use up the room of what administrators do. Past its
  // bound an event is counted on the day's last row of the same address,
  // action, outcome and account, or on the day's overflow row of its action
  // (address "*"). Counting the day once per day (or per opening) keeps the
  // check off every write.
  const std::int64_t day = t / kDay;
  if (day_ != day) {
    auto q = db_.query(
        "SELECT COUNT(*), COALESCE(SUM(user = '' AND address != ''), 0) FROM activity WHERE t >= "
        "?1 AND t < ?2");
    if (!q) return q.error();
    (*q)->bind(1, day * kDay).bind(2, (day + 1) * kDay);
    if (auto r = (*q)->step(); !r) return r.error();
    day_ = day;
    dayRows_ = (*q)->integer(0);
    dayAnonymousRows_ = (*q)->integer(1);
    dayLastRows_.clear();
  }
  bool overflow = false;
  if (dayRows_ >= rowsPerDay_ || (anonymous && dayAnonymousRows_ >= rowsPerDay_ / 10)) {
    // Looked-up rows (and the absence of one, as 0) are remembered for the
    // day; past this many, only the overflow rows are looked up, so a day's
    // flood costs no more memory or lookups than this.
    constexpr std::size_t kDayLastRows = 4096;
    const auto lastRow = [&](RowKey key, bool always) -> util::Result<std::int64_t> {
      if (auto it = dayLastRows_.find(key); it != dayLastRows_.end()) return it->second;
      if (!always && dayLastRows_.size() >= kDayLastRows) return 0;
      auto q = db_.query(
          "SELECT COALESCE(MAX(id), 0) FROM activity WHERE t >= ?1 AND t < ?2 AND address = ?3 "
          "AND action = ?4 AND outcome = ?5 AND user = ?6");
      if (!q) return q.error();
      Statement& s = **q;
      s.bind(1, day * kDay).bind(2, (day + 1) * kDay).bind(3, std::get<0>(key));
      s.bind(4, std::get<1>(key)).bind(5, std::get<2>(key)).bind(6, std::get<3>(key));
      if (auto r = s.step(); !r) return r.error();
      const std::int64_t row = s.integer(0);
      dayLastRows_.emplace(std::move(key), row);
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
      countOn(*row);
      return {};
    }
  }

  // An overflow row stands for many events: it names none of their details.
  if (overflow) {
    event.target.clear();
    event.user.clear();
    event.reason.clear();
  }
  event.address = address;
  {
    auto q = db_.query(
        "INSERT INTO activity(t, address, action, target, outcome, count, user, reason) "
        "VALUES(?1, ?2, ?3, ?4, ?5, 1, ?6, ?7)");
    if (!q) return q.error();
    Statement& s = **q;
    s.bind(1, t).bind(2, address).bind(3, event.action).bind(4, event.target);
    s.bind(5, event.outcome).bind(6, event.user);
    if (util::Error e = s.bind(7, event.reason).run()) return e;
  }
  const std::int64_t row = db_.lastInsertId();
  ++dayRows_;
  if (event.user.empty()) ++dayAnonymousRows_;
  if (anonymous) anonymousRows_[RowKey(address, event.action, event.target, event.outcome)] = row;
  if (overflow) dayLastRows_[RowKey(address, event.action, event.outcome, std::string())] = row;
  return {};
}

util::Result<std::vector<std::string>> Trail::targetsOf(std::string_view action) {
  if (util::Error e = writeCounts()) return e;
  auto q =
      db_.query("SELECT target FROM activity WHERE action = ?1 AND outcome = 'ok' ORDER BY id");
  if (!q) return q.error();
  Statement& s = **q;
  s.bind(1, action);
  std::vector<std::string> out;
  if (util::Error e = s.eachRow([&] { out.push_back(s.text(0)); })) return e;
  return out;
}

util::Result<std::vector<EventRecord>> Trail::read(std::int64_t limit,
                                                   std::optional<std::int64_t> before,
                                                   const EventFilter& filter) {
  if (util::Error e = writeCounts()) return e;
  auto q = db_.query(
      "SELECT id, t, address, action, target, outcome, count, user, reason FROM activity "
      "WHERE id < ?1 AND (?3 = '' OR action = ?3) AND (?4 = '' OR outcome = ?4) "
      "ORDER BY id DESC LIMIT ?2");
  if (!q) return q.error();
  Statement& s = **q;
  s.bind(1, before.value_or(std::numeric_limits<std::int64_t>::max())).bind(2, limit);
  s.bind(3, filter.action).bind(4, filter.outcome);
  std::vector<EventRecord> out;
  if (util::Error e = s.eachRow([&] {
        out.push_back({s.integer(0), util::SysSeconds(std::chrono::seconds(s.integer(1))),
                       s.text(2), s.text(3), s.text(4), s.text(5), s.integer(6), s.text(7),
                       s.text(8)});
      }))
    return e;
  return out;
}

util::Error Trail::correct(const Event& recorded, std::string_view outcome,
                           std::string_view reason) {
  auto q = db_.query(
      "UPDATE activity SET outcome = ?1, reason = ?2 WHERE id = (SELECT max(id) FROM activity "
      "WHERE action = ?3 AND address = ?4 AND outcome = ?5)");
  if (!q) return q.error();
  Statement& s = **q;
  s.bind(1, outcome).bind(2, reason).bind(3, recorded.action);
  return s.bind(4, recorded.address).bind(5, recorded.outcome).run();
}

// The store's side of the trail: each row also goes to the journal, and a
// trail that cannot be written costs history, never the action.

void Store::record(const Event& event) {
  recordAt(currentSecond(), event);
}

void Store::recordAt(util::SysSeconds when, const Event& event) {
  std::lock_guard lock(mu_);
  bool repeated = false;
  // The journal line names the row as stored (an overflow row's "*").
  Event row = event;
  util::Error e = ensureOpen();
  if (!e) e = st_->trail.write(when.time_since_epoch().count(), row, repeated);
  if (e) {
    failed(e);
    if (st_) st_->trail.forget();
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

util::Result<std::vector<std::string>> Store::targetsOf(std::string_view action) {
  std::lock_guard lock(mu_);
  if (util::Error e = ensureOpen()) return e;
  return st_->trail.targetsOf(action);
}

util::Result<std::vector<EventRecord>> Store::activity(std::int64_t limit,
                                                       std::optional<std::int64_t> before,
                                                       const EventFilter& filter) {
  std::lock_guard lock(mu_);
  if (util::Error e = ensureOpen()) return e;
  return st_->trail.read(limit, before, filter);
}

void Store::correctOutcome(const Event& recorded, std::string_view outcome,
                           std::string_view reason) {
  std::lock_guard lock(mu_);
  util::Error e = ensureOpen();
  if (!e) e = st_->trail.correct(recorded, outcome, reason);
  if (e)
    failed(e);
  else
    succeeded();
  // The journal cannot be corrected: the new outcome is a line of its own.
  Event corrected = recorded;
  corrected.outcome = outcome;
  corrected.reason = reason;
  journal(currentSecond(), corrected);
}

}  // namespace kivo::store
