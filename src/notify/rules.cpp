/*
 * Works out, from one sample of the license server, which notices are due. conditionsOf turns the
 * sample into a map of the conditions that hold now, and RuleState::evaluate compares that map
 * with the entries kept from earlier calls: entries whose condition ended are closed, then the
 * rest are opened, fired or repeated. Both sides meet through the key, so a condition must get the
 * same key at each sample. The times come from the observation, not from a clock, and toJson and
 * fromJson carry the entries across a restart.
 */
#include "notify/rules.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <boost/json.hpp>
#include <set>

namespace kivo::notify {

namespace bj = boost::json;

namespace {

using Details = std::vector<std::pair<std::string, std::string>>;

// Keeps product and version apart in a key; without it "A" with "B1" and "AB" with "1" would share
// one entry. Keys are saved with the state, so after a change here the kept entries would match no
// condition.
constexpr char kSep = '\x1f';
// A report with many problems names the first ones; the console has the rest.
constexpr std::size_t kMaxProblems = 20;

// One condition that holds in a sample, before evaluate decides whether to tell it. A zero delay
// fires at the first sample that shows it.
struct Condition {
  std::string event;
  std::chrono::seconds delay{0};
  std::string summary;
  Details details;
};

// The first ten characters of an RFC 3339 time are its date, as in 2030-05-03.
std::string dateOf(util::SysSeconds t) {
  return util::rfc3339(t).substr(0, 10);
}

// Takes the raw status from wait, not an exit code: on Linux 256 gives "exit status 1" and 9 gives
// "ended by signal 9". The last line covers a status that is neither.
std::string exitText(int ws) {
  if (WIFEXITED(ws)) return "exit status " + std::to_string(WEXITSTATUS(ws));
  if (WIFSIGNALED(ws)) return "ended by signal " + std::to_string(WTERMSIG(ws));
  return "wait status " + std::to_string(ws);
}

std::string subject(const std::string& product, const std::string& version) {
  return version.empty() ? product : product + " " + version;
}

// Rules that read the license pool; without a report (the server is down)
// they keep what they last saw rather than calling everything ended.
bool readsPool(const std::string& event) {
  // Must name the rules conditionsOf judges only with a report at hand. One left out would be
  // resolved at each outage and start afresh after it.
  return event == "license-expiring" || event == "support-ending" || event == "product-at-limit" ||
         event == "report-problems";
}

// Has to agree with the tests in conditionsOf. An event it does not know, perhaps from a kept
// state file, counts as turned off, so evaluate drops its entry silently.
bool enabled(const std::string& event, const RuleSettings& r) {
  if (event == "license-expiring") return r.expiryDays > 0;
  if (event == "support-ending") return r.supportDays > 0;
  if (event == "product-at-limit") return r.atLimitMinutes > 0;
  if (event == "license-server-down") return r.serverDownMinutes > 0;
  if (event == "report-problems") return r.reportProblems;
  if (event == "history-failing") return r.historyFailing;
  if (event == "guessing") return r.guessing;
  return false;
}

// A date the license pool names, per product and version: the earliest one
// within `days` of now.
void addDated(std::map<std::string, Condition>& out, const Observation& o, std::int64_t days,
              const char* event, std::optional<rlm::TimePoint> rlm::License::*field,
              const char* what) {
  if (days <= 0) return;
  // There is no lower bound: a date already past is within the limit too, so an expired license
  // stays a condition until it leaves the pool or the rule is turned off.
  const auto limit = o.at + std::chrono::days(days);
  std::map<std::pair<std::string, std::string>, util::SysSeconds> earliest;
  for (const rlm::License& l : o.status.Pool) {
    const auto& when = l.*field;
    // Permanent rules out the expiry only; such a license can still have support that ends. A date
    // exactly at the limit counts.
    if (!when || (field == &rlm::License::Expiration && l.Permanent) || *when > limit) continue;
    // Licenses of one product and version share a key, so they give one notice: with dates of 10
    // May and 3 May, 3 May is kept.
    auto [it, added] = earliest.try_emplace({l.Product, l.Version}, *when);
    if (!added) it->second = std::min(it->second, *when);
  }
  for (const auto& [pv, when] : earliest) {
    // Rounds down to whole days: 36 hours left give 1. Twelve hours past give -1, which the
    // details show as 0.
    const auto left = std::chrono::floor<std::chrono::days>(when - o.at).count();
    Condition c{event, {}, {}, {}};
    const bool past = when <= o.at;
    c.summary = std::string(what) + " " + subject(pv.first, pv.second) +
                (past ? (field == &rlm::License::Expiration ? " expired on " : " ended on ")
                      : (field == &rlm::License::Expiration ? " expires on " : " ends on ")) +
                dateOf(when);
    c.details = {{"product", pv.first},
                 {"version", pv.second},
                 {"date", dateOf(when)},
                 {"days_left", std::to_string(std::max<std::int64_t>(0, left))}};
    out.emplace(std::string(event) + kSep + pv.first + kSep + pv.second, std::move(c));
  }
}

std::map<std::string, Condition> conditionsOf(const Observation& o, const RuleSettings& r) {
  std::map<std::string, Condition> out;
  // A running server may still have given no report, seen by the empty host. evaluate makes the
  // same test, and the two must stay alike, or missing data would be taken for an ended condition.
  const bool poolSeen = o.serverRunning && !o.status.RLMHost.empty();
  if (poolSeen) {
    addDated(out, o, r.expiryDays, "license-expiring", &rlm::License::Expiration, "License of");
    addDated(out, o, r.supportDays, "support-ending", &rlm::License::MSA, "Support for");
    if (r.atLimitMinutes > 0) {
      std::map<std::pair<std::string, std::string>, std::pair<std::int64_t, std::int64_t>> seats;
      for (const rlm::License& l : o.status.Pool) {
        // Uncounted licenses have no limit to reach, and a count of zero would read as full with 0
        // of 0 in use.
        if (l.Uncounted || l.Count <= 0) continue;
        // A new pair starts at 0 and 0, then sums over the licenses: 5 of 5 and 3 of 5 in use make
        // 8 of 10, which is not at the limit.
        auto& [count, inUse] = seats[{l.Product, l.Version}];
        count += l.Count;
        inUse += l.InUse;
      }
      for (const auto& [pv, n] : seats) {
        if (n.second < n.first) continue;
        Condition c{"product-at-limit", std::chrono::minutes(r.atLimitMinutes), {}, {}};
        c.summary = "Every seat of " + subject(pv.first, pv.second) + " is in use (" +
                    std::to_string(n.second) + " of " + std::to_string(n.first) + ")";
        c.details = {{"product", pv.first},
                     {"version", pv.second},
                     {"seats", std::to_string(n.first)},
                     {"in_use", std::to_string(n.second)}};
        out.emplace("product-at-limit" + std::string(1, kSep) + pv.first + kSep + pv.second,
                    std::move(c));
      }
    }
    if (r.reportProblems) {
      Details problems;
      auto add = [&](const util::Error& e) {
        // The report's own problems are added first, then those of the pool, then of the usage, so
        // the earlier sources take the places when there are too many.
        if (problems.size() < kMaxProblems) problems.emplace_back("problem", e.message());
      };
      for (const auto& e : o.status.Errors) add(e);
      for (const auto& l : o.status.Pool)
        for (const auto& e : l.Errors) add(e);
      for (const auto& u : o.status.Usage)
        for (const auto& e : u.Errors) add(e);
      if (!problems.empty()) {
        // All problems share one condition and one key; evaluate finds a changed list by comparing
        // the details.
        Condition c{"report-problems", {}, {}, std::move(problems)};
        c.summary = "The license server's status report has problems";
        out.emplace("report-problems", std::move(c));
      }
    }
  }
  // Stands outside the block above because it has to work when there is no report.
  if (r.serverDownMinutes > 0 && !o.serverRunning) {
    Condition c{"license-server-down", std::chrono::minutes(r.serverDownMinutes), {}, {}};
    // Tested before the exit status, so a server stopped on purpose is not told as one that exited
    // by itself.
    if (o.stoppedByAdministrator) {
      c.summary =
          "The license server was stopped by an administrator; it stays down until it "
          "is started";
      c.details = {{"cause", "stopped by an administrator"}};
    } else if (o.lastExitStatus) {
      c.summary = "The license server is down (" + exitText(*o.lastExitStatus) + ")";
      c.details = {{"cause", "exited"}, {"exit", exitText(*o.lastExitStatus)}};
    } else {
      c.summary = "The license server is not running";
      c.details = {{"cause", "not started"}};
    }
    out.emplace("license-server-down", std::move(c));
  }
  if (r.historyFailing && o.historyFailing)
    out.emplace("history-failing",
                Condition{"history-failing", {}, "The usage history cannot be written", {}});
  if (r.guessing && o.guessing)
    out.emplace("guessing", Condition{"guessing",
                                      {},
                                      "Passwords are being guessed: every unknown client is "
                                      "made to wait before signing in",
                                      {}});
  return out;
}

// Problems in `now` that `before` did not name.
bool hasNewProblems(const Details& before, const Details& now) {
  // The views point into `before`, which outlives this set. A problem that went away is not news:
  // from A and B to A gives false, to A and C gives true.
  std::set<std::string_view> known;
  for (const auto& [k, v] : before) known.insert(v);
  return std::any_of(now.begin(), now.end(),
                     [&](const auto& d) { return !known.contains(d.second); });
}

}  // namespace

const char* stateName(NoticeState s) {
  return s == NoticeState::Firing ? "firing" : "resolved";
}

// Ended conditions are handled first, then the ones that hold, so resolved notices come before
// firing ones. Each group follows the order of the keys.
std::vector<Notice> RuleState::evaluate(const Observation& o, const RuleSettings& rules) {
  std::vector<Notice> out;
  auto conditions = conditionsOf(o, rules);
  const bool poolSeen = o.serverRunning && !o.status.RLMHost.empty();
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    // A rule turned off forgets its conditions without a word: nothing ended.
    if (!enabled(e.event, rules)) {
      it = entries_.erase(it);
      continue;
    }
    // Keeps an entry that still holds, and one that cannot be judged because the pool was not
    // seen.
    if (conditions.contains(it->first) || (!poolSeen && readsPool(e.event))) {
      ++it;
      continue;
    }
    // A condition that ended before it fired was never told, so it goes without a notice. The text
    // comes from the entry, as the sample no longer has it.
    if (e.lastSent)
      out.push_back({e.event, NoticeState::Resolved, o.at, "Resolved: " + e.summary, e.details});
    // Comes after the notice is built, because `e` refers into the erased node.
    it = entries_.erase(it);
  }
  const auto repeat = std::chrono::hours(rules.repeatHours);
  for (auto& [key, c] : conditions) {
    // Leaves an entry that exists untouched, so `since` stays at the first sighting and the delay
    // is measured from there.
    auto [it, added] = entries_.try_emplace(key, Entry{c.event, o.at, std::nullopt, {}, {}});
    Entry& e = it->second;
    bool send = false;
    if (!e.lastSent) {
      // With a delay of 15 minutes and a first sighting at 10:00, a sample at 10:14 sends nothing
      // and one at 10:15 sends.
      send = o.at - e.since >= c.delay;
    } else if (c.event == "report-problems" && hasNewProblems(e.details, c.details)) {
      send = true;
    } else {
      // Counted from the last notice, not from the start: told at 10:00 with 24 hours set, it is
      // due at the first sample from 10:00 the next day.
      send = rules.repeatHours > 0 && o.at - *e.lastSent >= repeat;
    }
    if (!send) {
      // Follows the list even when nothing is sent, so a problem that returns is new again: A and
      // B, then A alone, then A and B sends at the third sample.
      if (e.lastSent && c.event == "report-problems") e.details = c.details;
      continue;
    }
    // Marks the condition as told; firing() and the resolved notice depend on it.
    e.lastSent = o.at;
    e.summary = c.summary;
    e.details = c.details;
    out.push_back({c.event, NoticeState::Firing, o.at, c.summary, c.details});
  }
  return out;
}

std::vector<RuleState::Entry> RuleState::firing() const {
  std::vector<Entry> out;
  for (const auto& [k, e] : entries_)
    if (e.lastSent) out.push_back(e);
  // Entries first seen at the same moment keep the order of their keys.
  std::stable_sort(out.begin(), out.end(),
                   [](const Entry& a, const Entry& b) { return a.since < b.since; });
  return out;
}

std::string RuleState::toJson() const {
  util::JsonWriter w;
  w.beginObject().key("version").number(1).key("entries").beginArray();
  for (const auto& [key, e] : entries_) {
    w.beginObject().key("key").string(key).key("event").string(e.event);
    w.key("since").number(e.since.time_since_epoch().count());
    w.key("last_sent");
    if (e.lastSent) {
      w.number(e.lastSent->time_since_epoch().count());
    } else {
      w.null();
    }
    w.key("summary").string(e.summary).key("details").beginArray();
    // Pairs are written as arrays, not as an object, because names repeat ("problem" for each
    // problem) and their order matters.
    for (const auto& [k, v] : e.details) w.beginArray().string(k).string(v).endArray();
    w.endArray().endObject();
  }
  w.endArray().endObject();
  return w.take();
}

util::Result<RuleState> RuleState::fromJson(std::string_view text) {
  boost::system::error_code ec;
  const bj::value v = bj::parse(text, ec);
  if (ec) return util::Error("read notification state: " + ec.message());
  RuleState s;
  // at() and the conversions throw on a missing field or a wrong type. One bad entry fails the
  // whole read, so the caller never gets half a state.
  try {
    for (const bj::value& item : v.at("entries").as_array()) {
      const bj::object& o = item.as_object();
      Entry e;
      e.event = bj::value_to<std::string>(o.at("event"));
      e.since = util::SysSeconds(std::chrono::seconds(o.at("since").to_number<std::int64_t>()));
      if (!o.at("last_sent").is_null())
        e.lastSent =
            util::SysSeconds(std::chrono::seconds(o.at("last_sent").to_number<std::int64_t>()));
      e.summary = bj::value_to<std::string>(o.at("summary"));
      for (const bj::value& d : o.at("details").as_array())
        e.details.emplace_back(bj::value_to<std::string>(d.at(0)),
                               bj::value_to<std::string>(d.at(1)));
      s.entries_.emplace(bj::value_to<std::string>(o.at("key")), std::move(e));
    }
  } catch (const std::exception& e) {
    return util::Error(std::string("read notification state: ") + e.what());
  }
  return s;
}

}  // namespace kivo::notify
