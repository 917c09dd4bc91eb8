#include "rlm/status_runs.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "rlm/rlm.hpp"

namespace kivo::rlm {

using Clock = std::chrono::steady_clock;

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
  std::uint64_t generation = 0;
  std::vector<std::shared_ptr<Waiter>> waiters;
  std::size_t waiting = 0;
  bool abandoned = false;  // nobody waits any more: the utility is being killed
  std::stop_source stop;
};

StatusRuns::StatusRuns(Service& service) : service_(service) {}

StatusRuns::~StatusRuns() = default;

void StatusRuns::get(Done done, const std::stop_token& gone) {
  auto w = std::make_shared<Waiter>();
  w->done = std::move(done);
  std::unique_lock lock(mu_);
  if (last_ && lastGeneration_ == generation_ && Clock::now() - lastAt_ < kReuse) {
    const util::Result<RLMStatus> recent(*last_);
    lock.unlock();
    w->done(recent);
    return;
  }
  const bool first = !inFlight_;
  if (first) {
    inFlight_ = std::make_unique<Run>();
    inFlight_->id = ++lastRunId_;
    inFlight_->generation = generation_;
  }
  if (inFlight_->generation == generation_ && !inFlight_->abandoned) {
    w->run = inFlight_->id;
    inFlight_->waiters.push_back(w);
    ++inFlight_->waiting;
  } else {
    nextRun_.push_back(w);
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
  if (first) runLoop(std::unique_lock(mu_));
}

void StatusRuns::runLoop(std::unique_lock<std::mutex> lock) {
  while (inFlight_) {
    const std::stop_token stop = inFlight_->stop.get_token();
    lock.unlock();
    // The one place the utility runs for the status; no lock is held.
    const util::Result<RLMStatus> result = service_.Status(stop);
    lock.lock();
    std::unique_ptr<Run> ended = std::move(inFlight_);
    if (result && !ended->abandoned) {
      last_ = std::make_unique<RLMStatus>(*result);
      lastAt_ = Clock::now();
      lastGeneration_ = ended->generation;
    }
    if (!nextRun_.empty()) {
      // Callers that came after a change: one fresh run for all of them.
      inFlight_ = std::make_unique<Run>();
      inFlight_->id = ++lastRunId_;
      inFlight_->generation = generation_;
      for (auto& w : nextRun_) {
        w->run = inFlight_->id;
        if (w->waiting) ++inFlight_->waiting;
      }
      inFlight_->waiters = std::move(nextRun_);
      nextRun_.clear();
      if (inFlight_->waiting == 0) inFlight_->abandoned = true;
    }
    const bool startGone = inFlight_ && inFlight_->abandoned;
    if (startGone) inFlight_->stop.request_stop();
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
  }
}

void StatusRuns::changed() {
  std::lock_guard lock(mu_);
  ++generation_;
}

}  // namespace kivo::rlm
