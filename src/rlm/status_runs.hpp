// One status run at a time, shared by everyone who asks while it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  using Clock = std::chrono::steady_clock;
  using Done = std::function<void(const util::Result<RLMStatus>&)>;
  // Runs `job` at `at` or soon after, where blocking work runs, without a
  // thread waiting meanwhile (a timer). It must run every job it is given.
  using Scheduler = std::function<void(Clock::time_point at, std::function<void()> job)>;

  // With a scheduler, runs start at least this far apart: a hundred
  // consoles polling every second cost about one run a second, and a
  // caller that comes sooner waits (as a continuation) for the next run
  // rather than being handed an older report.
  static constexpr std::chrono::seconds kMinGap{1};

  explicit StatusRuns(Service& service);
  ~StatusRuns();
  StatusRuns(const StatusRuns&) = delete;
  StatusRuns& operator=(const StatusRuns&) = delete;

  // `done` is called exactly once, with the result of the run in flight
  // when this was called or of a run that starts later:
  // - at once, on this thread, when the license server is not running (its
  //   record needs no utility);
  // - by the thread that finishes the run this caller joins (in flight, or
  //   waiting for its start), while this call returns at once;
  // - when no run is in flight and none started within kMinGap (or there is
  //   no scheduler), this thread runs the utility now (blocking work: call
  //   it where blocking work runs) and, before returning, answers everyone
  //   who joined meanwhile.
  // `gone` requested means this caller no longer waits: once no caller of a
  // run waits, the utility gets SIGKILL (it also does at kStatusTimeLimit).
  // `done` runs on a thread that may block, and must not throw.
  void get(Done done, const std::stop_token& gone);

  // The report of a stopped license server, at once and without blocking,
  // when a run since the last change (a start, a stop, a reread, the
  // server's end) found it stopped; null otherwise, and then get() is the
  // way. Such a report needs no utility, and get()'s callers (the console,
  // which offers what it reads to the sampler) have seen it once already,
  // so the readers that follow may take it on an I/O thread.
  std::optional<RLMStatus> stoppedNow();

  // What the report shows has changed (a start, a stop, a reread): a caller
  // that comes while a run begun before the change is in flight waits for
  // the next run.
  void changed();

  // How later runs are put off; null (the default) starts each at once.
  // Set while the web service serves.
  void schedule(Scheduler scheduler);

 private:
  struct Waiter;
  struct Run;
  // Runs the run in flight, and the next one while callers wait for it.
  void runLoop(std::unique_lock<std::mutex> lock);
  // Puts off the run in flight until `due`, or runs it now.
  void startOrDefer(std::unique_lock<std::mutex> lock);

  Service& service_;
  std::mutex mu_;
  std::uint64_t generation_ = 0;  // bumped by changed()
  std::uint64_t lastRunId_ = 0;
  std::unique_ptr<Run> inFlight_;                 // null: no run, running or due
  std::vector<std::shared_ptr<Waiter>> nextRun_;  // came after a change, during a run
  Clock::time_point lastStart_{};
  // What the last run of a stopped server found, and the generation it
  // began in: current while generation_ has not moved on.
  std::optional<RLMStatus> stopped_;
  std::uint64_t stoppedGeneration_ = 0;
  Scheduler scheduler_;
};

}  // namespace kivo::rlm
