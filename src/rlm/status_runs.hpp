// One status run at a time, shared by everyone who asks while it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "rlm/status.hpp"
#include "util/result.hpp"

namespace kivo::rlm {

class Service;

// A slow or stuck utility must cost one child and one thread, however many
// consoles, scrapes and samples ask meanwhile; and none of them may wait
// for it as a thread. So a caller either runs the utility itself (it is the
// first), or leaves its continuation with the run in flight and returns.
class StatusRuns {
 public:
  using Done = std::function<void(const util::Result<RLMStatus>&)>;

  // A report that finished this recently is handed out again: a hundred
  // consoles polling every second cost about one run a second.
  static constexpr std::chrono::seconds kReuse{1};

  explicit StatusRuns(Service& service);
  ~StatusRuns();
  StatusRuns(const StatusRuns&) = delete;
  StatusRuns& operator=(const StatusRuns&) = delete;

  // `done` is called exactly once with a result no older than the run in
  // flight when this was called:
  // - at once, on this thread, with a report finished less than kReuse ago;
  // - by the thread that finishes the run in flight, which this caller joins
  //   and returns from at once;
  // - when no run is in flight, this thread runs the utility now (blocking
  //   work: call it where blocking work runs) and, before returning, answers
  //   everyone who joined meanwhile.
  // `gone` requested means this caller no longer waits: once no caller of a
  // run waits, the utility gets SIGKILL (it also does at kStatusTimeLimit).
  // `done` runs on a thread that may block, and must not throw.
  void get(Done done, const std::stop_token& gone);

  // What the report shows has changed (a start, a stop, a reread): no report
  // from before is handed out again, and a caller that comes while a run
  // begun before the change is in flight waits for the next run.
  void changed();

 private:
  struct Waiter;
  struct Run;
  // Runs the run in flight, and the next one while callers wait for it.
  void runLoop(std::unique_lock<std::mutex> lock);

  Service& service_;
  std::mutex mu_;
  std::uint64_t generation_ = 0;  // bumped by changed()
  std::uint64_t lastRunId_ = 0;
  std::unique_ptr<Run> inFlight_;                 // null: no run
  std::vector<std::shared_ptr<Waiter>> nextRun_;  // came after a change, during a run
  // The last report and when its run ended, with the generation it began in.
  std::unique_ptr<RLMStatus> last_;
  std::chrono::steady_clock::time_point lastAt_;
  std::uint64_t lastGeneration_ = 0;
};

}  // namespace kivo::rlm
