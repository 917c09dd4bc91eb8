#include "api/io_threads.hpp"

#include <exception>

namespace kivo::api {

IoThreads::IoThreads(boost::asio::io_context& io, std::size_t ioThreads, std::size_t maxHandlers,
                     std::chrono::seconds idleLife)
    : io_(io), want_(ioThreads), maxHandlers_(maxHandlers), idleLife_(idleLife) {}

IoThreads::~IoThreads() {
  endAll();
}

void IoThreads::endAll() {
  std::list<std::thread> running;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    wake_.notify_all();
    running.swap(threads_);
  }
  for (auto& t : running) t.join();
  std::lock_guard lock(mu_);
  for (auto& t : exited_) t.join();
  exited_.clear();
}

void IoThreads::run() {
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 1; i < want_; ++i) {
      try {
        threads_.emplace_front();
        const auto self = threads_.begin();
        *self = std::thread([this] { loop(Role::Core); });
      } catch (const std::exception&) {
        threads_.pop_front();
        break;  // fewer threads serve as well, only slower
      }
    }
  }
  loop(Role::Core);
  endAll();
}

void IoThreads::startSpare() {
  if (sleeping_ > 0) {
    wake_.notify_one();
    return;
  }
  // Threads that ended keep their stacks until joined. They have given up
  // the lock already (it is held here), so joining them is quick.
  for (auto& t : exited_) t.join();
  exited_.clear();
  try {
    threads_.emplace_front();
    *threads_.begin() = std::thread([this] { loop(Role::Spare); });
  } catch (const std::exception&) {
    threads_.pop_front();  // the I/O threads left carry on
  }
}

bool IoThreads::enterHandler() {
  std::lock_guard lock(mu_);
  if (handlers_ >= maxHandlers_) return false;
  ++handlers_;
  --free_;
  // Waking a thread for every request would cost more than most handlers
  // take; one free thread is enough for I/O never to stall.
  if (free_ == 0) startSpare();
  return true;
}

void IoThreads::leaveHandler() {
  std::lock_guard lock(mu_);
  --handlers_;
  ++free_;
}

void IoThreads::loop(Role role) {
  std::unique_lock lock(mu_);
  ++free_;
  for (;;) {
    if (ended_) break;
    if (role == Role::Spare && free_ > want_) {
      // More threads free for I/O than needed: this one sleeps.
      --free_;
      ++sleeping_;
      const bool needed = wake_.wait_for(lock, idleLife_, [&] { return ended_ || free_ == 0; });
      --sleeping_;
      ++free_;
      if (!needed || ended_) break;
    }
    lock.unlock();
    const std::size_t ran = io_.run_one();
    lock.lock();
    if (ran == 0) {
      // Out of work: serving has ended.
      ended_ = true;
      wake_.notify_all();
      break;
    }
  }
  --free_;
  if (role == Role::Spare && !ended_) {
    // Ending after a while without work: someone joins this thread later.
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() == std::this_thread::get_id()) {
        exited_.push_back(std::move(*it));
        threads_.erase(it);
        break;
      }
    }
  }
}

}  // namespace kivo::api
