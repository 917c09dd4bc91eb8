// Usage samples and their hourly roll-ups. A sample is one row with every
// series packed in its blob; once an hour is over, its samples are summed
// into one row of `hours`, which outlives them.
#pragma once

#include <cstdint>
#include <vector>

#include "rlm/status.hpp"
#include "store/store.hpp"
#include "util/result.hpp"

namespace kivo::store {

class Connection;
class Series;

class Samples {
 public:
  Samples(Connection& db, Series& series) : db_(db), series_(series) {}
  util::Error load();

  // The newest sample's time; 0: none yet.
  std::int64_t last() const { return last_; }
  // Whether the next sample continues from the last one, or starts a new
  // stretch after a gap (a restart, a stopped server).
  bool continues() const { return stretch_; }
  void endStretch() { stretch_ = false; }

  // Once an hour is over (the first sample of a later hour, at `now`): rolls
  // up the hours not rolled up yet and prunes samples and hours past their
  // retention. False when no hour was due.
  util::Result<bool> rollUp(std::int64_t now);
  // Stores the sample of `status` at `now`, standing for `span` seconds.
  util::Error add(std::int64_t now, std::int64_t span, const rlm::RLMStatus& status);

  // The series seen from `from` to `to` in buckets of `step` (a sample at
  // `to` belongs to the last bucket), by product and version, without hosts.
  util::Result<std::vector<UsageSeries>> usage(std::int64_t from, std::int64_t to,
                                               std::int64_t step);

 private:
  Connection& db_;
  Series& series_;
  std::int64_t last_ = 0;
  bool stretch_ = false;
  std::int64_t rolledUntil_ = 0;  // hours before this are in `hours`
  std::int64_t rawFloor_ = 0;     // samples from this on are all kept
};

}  // namespace kivo::store
