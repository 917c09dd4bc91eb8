#include "http/io_threads.hpp"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "http/http_limits.hpp"

namespace kivo::http {

using Clock = std::chrono::steady_clock;

IoThreads::IoThreads(std::atomic<std::size_t>& handlers, std::size_t maxHandlers,
                     std::chrono::seconds idleLife)
    : handlers_(handlers),
      maxHandlers_(maxHandlers),
      idleLife_(idleLife),
      timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {}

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
  std::lock_guard lock(mu_);
  --free_;
  if (free_ == 0 && wakeups_ == 0 && starting_ == 0) {
    busySince_ = Clock::now();
    // An armed timer is left to run out rather than cleared when the handler
    // returns: under a stream of short handlers that costs one timer setting
    // and one monitor wake-up per grace time, not two system calls a request.
    if (!armed_) setTimer(kStallGrace);
  }
  return true;
}

void IoThreads::leaveHandler() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  handlers_.fetch_sub(1);
}

void IoThreads::setTimer(Clock::duration after) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(after).count();
  itimerspec when{};
  when.it_value.tv_sec = ns / 1'000'000'000;
  when.it_value.tv_nsec = std::max<long>(1, ns % 1'000'000'000);
  // Without its timer (no descriptor) a context gets no spares: handlers
  // that block then hold up its other connections until they return.
  armed_ = timer_ && ::timerfd_settime(timer_.get(), 0, &when, nullptr) == 0;
}

void IoThreads::stalled() {
  std::lock_guard lock(mu_);
  armed_ = false;
  if (ended_ || free_ > 0 || wakeups_ > 0 || starting_ > 0) return;
  const auto busy = Clock::now() - busySince_;
  if (busy >= kStallGrace) {
    startSpare();
  } else {
    setTimer(kStallGrace - busy);  // a later handler: its own grace time
  }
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

StallMonitor::StallMonitor(const std::vector<std::unique_ptr<IoThreads>>& shards)
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  auto end = util::Wakeup::make();
  if (!epoll_ || !end) return;  // no spares: see IoThreads::setTimer
  end_ = std::move(*end);
  auto watch = [&](int fd, std::uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  if (!watch(end_.fd(), 0)) return;
  for (std::size_t i = 0; i < shards.size(); ++i) watch(shards[i]->stallTimer(), i + 1);
  thread_ = std::thread([this, &shards] { run(shards); });
}

StallMonitor::~StallMonitor() {
  if (!thread_.joinable()) return;
  end_.notify();
  thread_.join();
}

void StallMonitor::run(const std::vector<std::unique_ptr<IoThreads>>& shards) {
  epoll_event events[8];
  for (;;) {
    const int n = ::epoll_wait(epoll_.get(), events, 8, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == 0) return;
      IoThreads& shard = *shards[tag - 1];
      std::uint64_t expirations = 0;
      if (::read(shard.stallTimer(), &expirations, sizeof expirations) > 0) shard.stalled();
    }
  }
}

IoShards::IoShards(std::size_t count, std::size_t maxHandlers, std::chrono::seconds idleLife) {
  for (std::size_t i = 0; i < std::max<std::size_t>(1, count); ++i)
    shards_.push_back(std::make_unique<IoThreads>(handlers_, maxHandlers, idleLife));
  monitor_ = std::make_unique<StallMonitor>(shards_);
}

IoShards::~IoShards() {
  monitor_.reset();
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

}  // namespace kivo::http
