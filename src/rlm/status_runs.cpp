#include "rlm/status_runs.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "rlm/rlm.hpp"

namespace kivo::rlm {

struct StatusRuns::Waiter {
  Done done;
  std::uint64_t run = 0;  // the run it waits for; 0 while it waits for the next one
  bool waiting = true;    // false once it has gone
  // Destroyed only outside mu_: its destructor waits for a callback that
  // may be taking mu_ on another thread.
  std::optional<std::stop_callback<std::function<void()>>> onGone;
};

struct StatusRuns::Run {
  std::uint64_t id = 0;
  std::uint64_t generation = 0;  // when it started
  bool started = false;
  Clock::time_point due{};  // when a put-off run is to start
  std::vector<std::shared_ptr<Waiter>> waiters;
  std::size_t waiting = 0;
  bool abandoned = false;  // nobody waits any more: the utility is being killed
  std::stop_source stop;
};

StatusRuns::StatusRuns(Service& service) : service_(service) {}

StatusRuns::~StatusRuns() = default;

void StatusRuns::get(Done done, const std::stop_token& gone) {
  // Before mu_: Start holds the Service lock while it calls changed().
  const bool utility = service_.running();
  auto w = std::make_shared<Waiter>();
  w->done = std::move(done);
  std::unique_lock lock(mu_);
  bool runNow = false;
  if (inFlight_ && !inFlight_->abandoned &&
      (!inFlight_->started || inFlight_->generation == generation_)) {
    w->run = inFlight_->id;
    inFlight_->waiters.push_back(w);
    ++inFlight_->waiting;
    // A put-off run whose job never came (serving ended meanwhile) is
    // taken over rather than left to hold its callers for ever.
    runNow = !inFlight_->started && Clock::now() > inFlight_->due + kStatusTimeLimit;
  } else if (inFlight_) {
    nextRun_.push_back(w);
  } else {
    inFlight_ = std::make_unique<Run>();
    inFlight_->id = ++lastRunId_;
    inFlight_->due = utility ? lastStart_ + kMinGap : Clock::time_point{};
    w->run = inFlight_->id;
    inFlight_->waiters.push_back(w);
    ++inFlight_->waiting;
    runNow = true;
  }
  lock.unlock();
  // Outside the lock: a caller already gone is told so right here.
  w->onGone.emplace(gone, [this, raw = w.get()] {
    std::unique_lock gl(mu_);
    if (!raw->waiting) return;
    raw->waiting = false;
    if (!inFlight_ || raw->run != inFlight_->id || --inFlight_->waiting > 0) return;
    inFlight_->abandoned = true;
    const std::stop_source stop = inFlight_->stop;
    gl.unlock();
    stop.request_stop();
  });
  w.reset();
  if (runNow) startOrDefer(std::unique_lock(mu_));
}

void StatusRuns::startOrDefer(std::unique_lock<std::mutex> lock) {
  if (!inFlight_ || inFlight_->started) return;
  if (scheduler_ && Clock::now() < inFlight_->due) {
    const Scheduler later = scheduler_;
    const auto due = inFlight_->due;
    const std::uint64_t id = inFlight_->id;
    lock.unlock();
    later(due, [this, id] {
      std::unique_lock l(mu_);
      if (inFlight_ && inFlight_->id == id) runLoop(std::move(l));
    });
    return;
  }
  runLoop(std::move(lock));
}

void StatusRuns::runLoop(std::unique_lock<std::mutex> lock) {
  while (inFlight_ && !inFlight_->started) {
    inFlight_->started = true;
    inFlight_->generation = generation_;
    lastStart_ = Clock::now();
    const std::stop_token stop = inFlight_->stop.get_token();
    const std::uint64_t generation = generation_;
    lock.unlock();
    // A start after this look bumps the generation, so the report below is
    // kept as a stopped server's only while nothing has changed since.
    const bool stopped = !service_.running();
    // The one place the utility runs for the status; no lock is held.
    const util::Result<RLMStatus> result = service_.Status(stop);
    lock.lock();
    if (stopped && result) {
      stopped_ = *result;
      stoppedGeneration_ = generation;
    }
    std::unique_ptr<Run> ended = std::move(inFlight_);
    if (!nextRun_.empty()) {
      // Callers that came after a change: one fresh run for all of them.
      inFlight_ = std::make_unique<Run>();
      inFlight_->id = ++lastRunId_;
      inFlight_->due = lastStart_ + kMinGap;
      for (auto& w : nextRun_) {
        w->run = inFlight_->id;
        if (w->waiting) ++inFlight_->waiting;
      }
      inFlight_->waiters = std::move(nextRun_);
      nextRun_.clear();
      if (inFlight_->waiting == 0) {
        inFlight_->abandoned = true;
        inFlight_->stop.request_stop();
      }
    }
    lock.unlock();
    for (const auto& w : ended->waiters) {
      // A continuation that fails must not keep the others from their answer.
      try {
        w->done(result);
      } catch (const std::exception&) {
        // Its connection answers with the time-out answer; nothing to add.
      }
    }
    ended.reset();  // the waiters' callbacks go outside the lock
    lock.lock();
    if (inFlight_ && !inFlight_->started && scheduler_) {
      startOrDefer(std::move(lock));
      return;
    }
  }
}

std::optional<RLMStatus> StatusRuns::stoppedNow() {
  // Before mu_, as in get(): Start holds the Service lock while it calls
  // changed().
  if (service_.running()) return std::nullopt;
  std::lock_guard lock(mu_);
  if (!stopped_ || stoppedGeneration_ != generation_) return std::nullopt;
  return stopped_;
}

void StatusRuns::changed() {
  std::lock_guard lock(mu_);
  ++generation_;
}

void StatusRuns::schedule(Scheduler scheduler) {
  std::lock_guard lock(mu_);
  scheduler_ = std::move(scheduler);
}

}  // namespace kivo::rlm
