// The activity trail as the file keeps it. What requests without a session
// cause is counted per address, action and minute rather than stored one by
// one; a UTC day holds at most a ceiling of rows, past which events only
// raise counts; and raised counts reach the file once a second.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "store/activity.hpp"
#include "util/result.hpp"

namespace kivo::store {

class Connection;

class Trail {
 public:
  Trail(Connection& db, std::int64_t rowsPerDay) : db_(db), rowsPerDay_(rowsPerDay) {}

  // Stores `event` at `t`, leaving it as stored (an overflow row's address
  // and blanks); `repeated` when it only raised the count of an earlier row.
  util::Error write(std::int64_t t, Event& event, bool& repeated);
  // Writes the counts raised and not written yet, in one transaction.
  util::Error writeCounts();
  // After a failed write: what it knew of the rows may be ahead of the file.
  void forget();
  // Drops the rows from before `cut`.
  util::Error prune(std::int64_t cut);

  util::Result<std::vector<EventRecord>> read(std::int64_t limit,
                                              std::optional<std::int64_t> before,
                                              const EventFilter& filter);
  util::Result<std::vector<std::string>> targetsOf(std::string_view action);
  util::Error correct(const Event& recorded, std::string_view outcome, std::string_view reason);

 private:
  // Four texts that name a row: address, action, target and outcome for
  // the minute's rows without a session; address, action, outcome and
  // account for the day's last rows.
  using RowKey = std::tuple<std::string, std::string, std::string, std::string>;

  Connection& db_;
  const std::int64_t rowsPerDay_;
  // Rows of the current minute that a request without a session caused:
  // (address, action, target, outcome) -> row.
  std::int64_t anonymousMinute_ = -1;
  std::map<RowKey, std::int64_t> anonymousRows_;
  // The rows of the current UTC day and, once that reached the ceiling, the
  // day's last row of each (address, action, outcome, user) that further
  // events were counted on.
  std::int64_t day_ = std::numeric_limits<std::int64_t>::min();
  std::int64_t dayRows_ = 0;
  std::int64_t dayAnonymousRows_ = 0;  // rows of requests without a session
  std::map<RowKey, std::int64_t> dayLastRows_;
  // Counts raised and not yet written: row -> how many more. A flood raises
  // counts thousands of times a second; they reach the file once a second
  // (or when the trail is read) in one transaction, not as a write each.
  std::map<std::int64_t, std::int64_t> pendingCounts_;
  std::int64_t countsSecond_ = 0;
};

}  // namespace kivo::store
