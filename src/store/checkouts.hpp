// Checkouts as the samples saw them, each with when it was first and last
// seen, and the seat-time of ended ones per series and host totalled by UTC
// day and by 30-day block: a year's range reads those few rows per series
// instead of every checkout in it, and only its part-days at the edges and
// the checkouts still open come from the checkouts themselves. A plain sum
// over a year's half a million checkouts costs about half a second of CPU,
// five times the tenth of a second a year's usage query is allowed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "rlm/status.hpp"
#include "store/store.hpp"
#include "util/result.hpp"

namespace kivo::store {

class Connection;
class Series;

// The seat-time of checkouts that ended before the totals existed, for the
// schema step that adds them.
util::Error totalEndedCheckouts(Connection& db);

// Seat-seconds of one host in one series over a range.
struct HostSeatTime {
  std::int64_t series = 0;
  std::string host;
  std::int64_t seconds = 0;
};

class Checkouts {
 public:
  Checkouts(Connection& db, Series& series) : db_(db), series_(series) {}
  util::Error load();

  // The checkouts of the sample at `now`: new ones get a row, and those no
  // longer there end at `previous`, the sample before (before a restart,
  // maybe; `now` when there was none).
  util::Error update(std::int64_t now, std::int64_t previous, const rlm::RLMStatus& status);
  // The license server stopped: every open checkout ends at `last`, the
  // last sample.
  util::Error endAll(std::int64_t last);
  // Drops what ended before `cut`, and the hosts no kept total names.
  util::Error prune(std::int64_t cut);

  // Seat-seconds per series and host from `from` to `to` of the checkouts
  // seen in that time, open ones ending at `openEnd`.
  util::Result<std::vector<HostSeatTime>> seatTime(std::int64_t from, std::int64_t to,
                                                   std::int64_t openEnd);
  // The checkouts seen from `from` to `to`, open ones first, then the others
  // newest first, at most `max` of them (`truncated` says when there were
  // more).
  util::Result<std::vector<Checkout>> seen(std::int64_t from, std::int64_t to, std::int64_t openEnd,
                                           std::size_t max, bool& truncated);

  // Every ended checkout's seat-time into the totals, when they are new.
  util::Error totalAllEnded();

  // A checkout as the report names it. Two identical lines in one report
  // are told apart by their order.
  struct Key {
    std::int64_t series = 0;
    std::string host;
    std::int64_t count = 0;
    std::int64_t checkoutTime = 0;
    int ordinal = 0;
    bool operator<(const Key& o) const {
      return std::tie(series, host, count, checkoutTime, ordinal) <
             std::tie(o.series, o.host, o.count, o.checkoutTime, o.ordinal);
    }
  };
  // A checkout in the last sample: its row and since when it has been seen.
  struct OpenRow {
    std::int64_t row = 0;
    std::int64_t firstSeen = 0;
  };

 private:
  util::Result<std::int64_t> hostId(const std::string& name);
  std::int64_t hostNumberEnd() const;
  util::Error addSeatTime(std::int64_t series, const std::string& host, std::int64_t count,
                          std::int64_t first, std::int64_t last);
  util::Error forgetUnnamedHosts();

  Connection& db_;
  Series& series_;
  std::map<Key, OpenRow> open_;  // checkouts in the last sample
  // Hosts by number, as the totals name them.
  std::map<std::string, std::int64_t> hostIds_;
  std::int64_t longest_ = 0;  // the longest ended checkout, seconds
};

}  // namespace kivo::store
