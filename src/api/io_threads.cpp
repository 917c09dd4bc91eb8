#include "api/io_threads.hpp"

#include <exception>

#include "api/http_limits.hpp"

namespace kivo::api {

using Clock = std::chrono::steady_clock;

IoThreads::IoThreads(std::atomic<std::size_t>& handlers, std::size_t maxHandlers,
                     StallMonitor& monitor, std::chrono::seconds idleLife)
    : handlers_(handlers), maxHandlers_(maxHandlers), monitor_(monitor), idleLife_(idleLife) {}

IoThreads::~IoThreads() {
  endAll();
}

void IoThreads::endAll() {
  std::list<std::thread> running;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    wake_.notify_all();
    running.swap(spares_);
  }
  for (auto& t : running) t.join();
  std::lock_guard lock(mu_);
  for (auto& t : exited_) t.join();
  exited_.clear();
}

void IoThreads::release() {
  busy_.reset();
}

void IoThreads::run() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  running_ = true;
  // The core thread runs the context without a lock per handler: only the
  // spares need to decide, between handlers, whether they are still needed.
  io_.run();
  running_ = false;
  {
    std::lock_guard lock(mu_);
    --free_;
    ended_ = true;
    wake_.notify_all();
  }
  endAll();
}

bool IoThreads::enterHandler() {
  if (handlers_.fetch_add(1) >= maxHandlers_) {
    handlers_.fetch_sub(1);
    return false;
  }
  bool alone = false;
  {
    std::lock_guard lock(mu_);
    --free_;
    if (free_ == 0 && wakeups_ == 0 && starting_ == 0) {
      allBusySince_ = Clock::now();
      alone = true;
    }
  }
  if (alone) monitor_.poke();
  return true;
}

void IoThreads::leaveHandler() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  handlers_.fetch_sub(1);
}

bool IoThreads::checkStall(Clock::time_point stalledBefore) {
  std::lock_guard lock(mu_);
  if (ended_ || free_ > 0 || wakeups_ > 0 || starting_ > 0) return false;
  if (allBusySince_ < stalledBefore) startSpare();
  return true;
}

void IoThreads::startSpare() {
  if (sleeping_ > wakeups_) {
    ++wakeups_;
    wake_.notify_one();
    return;
  }
  // Spares that ended keep their stacks until joined. They have given up
  // the lock already (it is held here), so joining them is quick.
  for (auto& t : exited_) t.join();
  exited_.clear();
  try {
    spares_.emplace_front();
    *spares_.begin() = std::thread([this] { spareLoop(); });
    ++starting_;
  } catch (const std::exception&) {
    spares_.pop_front();  // the threads left carry on
  }
}

void IoThreads::spareLoop() {
  std::unique_lock lock(mu_);
  --starting_;
  ++free_;
  for (;;) {
    if (ended_) break;
    if (free_ > 1) {
      // Another thread is free for I/O: this one sleeps until a stall.
      --free_;
      ++sleeping_;
      const bool needed = wake_.wait_for(lock, idleLife_, [&] { return ended_ || wakeups_ > 0; });
      --sleeping_;
      ++free_;
      if (ended_ || !needed) break;
      --wakeups_;
    }
    lock.unlock();
    const std::size_t ran = io_.run_one();
    lock.lock();
    if (ran == 0) break;  // out of work: serving has ended
  }
  --free_;
  if (!ended_) {
    // Ending after a while without work: someone joins this thread later.
    for (auto it = spares_.begin(); it != spares_.end(); ++it) {
      if (it->get_id() == std::this_thread::get_id()) {
        exited_.push_back(std::move(*it));
        spares_.erase(it);
        break;
      }
    }
  }
}

StallMonitor::StallMonitor() : thread_([this] { run(); }) {}

StallMonitor::~StallMonitor() {
  stop();
}

void StallMonitor::stop() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void StallMonitor::watch(IoThreads* shard) {
  std::lock_guard lock(mu_);
  shards_.push_back(shard);
}

void StallMonitor::poke() {
  std::lock_guard lock(mu_);
  if (!ticking_) {
    ticking_ = true;
    cv_.notify_one();
  }
}

void StallMonitor::run() {
  // Ticking goes on for a while after the last stall seen, so that a steady
  // stream of short handlers does not wake the monitor for each.
  constexpr auto kLinger = std::chrono::seconds(1);
  std::unique_lock lock(mu_);
  Clock::time_point lastBusy{};
  for (;;) {
    cv_.wait(lock, [&] { return ended_ || ticking_; });
    if (ended_) return;
    if (cv_.wait_for(lock, kStallGrace, [&] { return ended_; })) return;
    // Lock order: the monitor's lock, then a context's.
    const auto now = Clock::now();
    bool busy = false;
    for (IoThreads* shard : shards_) busy = shard->checkStall(now - kStallGrace) || busy;
    if (busy) {
      lastBusy = now;
    } else if (now - lastBusy > kLinger) {
      ticking_ = false;  // a handler that starts from now on pokes again
    }
  }
}

IoShards::IoShards(std::size_t count, std::size_t maxHandlers, std::chrono::seconds idleLife) {
  for (std::size_t i = 0; i < std::max<std::size_t>(1, count); ++i) {
    shards_.push_back(std::make_unique<IoThreads>(handlers_, maxHandlers, monitor_, idleLife));
    monitor_.watch(shards_.back().get());
  }
}

IoShards::~IoShards() {
  monitor_.stop();
}

void IoShards::release() {
  for (auto& shard : shards_) shard->release();
}

void IoShards::run() {
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < shards_.size(); ++i) {
    try {
      others.emplace_back([shard = shards_[i].get()] { shard->run(); });
    } catch (const std::exception&) {
      shards_[i]->release();  // gets no connections: fewer threads serve as well
    }
  }
  shards_[0]->run();
  for (auto& t : others) t.join();
}

std::size_t IoShards::next() {
  for (std::size_t tries = 0; tries < shards_.size(); ++tries) {
    const std::size_t i = next_++ % shards_.size();
    if (shards_[i]->running()) return i;
  }
  return 0;
}

}  // namespace kivo::api
