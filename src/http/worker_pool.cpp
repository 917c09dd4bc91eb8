/*
 * Keeps jobs in a queue whose mutex submit, the workers and the destructor share. submit queues a
 * job and wakes a worker or starts one; loop takes jobs until it is told to stop or has waited too
 * long, then moves its own thread handle to exited_, because a thread cannot join itself.
 */
#include "http/worker_pool.hpp"

#include <exception>

namespace kivo::http {

WorkerPool::WorkerPool(std::size_t maxThreads, std::chrono::seconds idleLife)
    : max_(maxThreads), idleLife_(idleLife) {}

WorkerPool::~WorkerPool() {
  std::list<std::thread> running;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    jobs_.clear();
    work_.notify_all();
    running.swap(threads_);
  }
  for (auto& t : running) t.join();
  joinExited();
}

void WorkerPool::joinExited() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(exited_);
  }
  for (auto& t : done) t.join();
}

void WorkerPool::submit(std::function<void()> job) {
  joinExited();
  std::unique_lock lock(mu_);
  jobs_.push_back(std::move(job));
  // A woken worker stays in idle_ until it has the lock, so waiting jobs are counted too: with one
  // idle worker and two jobs queued, another thread starts.
  if (idle_ >= jobs_.size() || threads_.size() >= max_) {
    work_.notify_one();
    return;
  }
  try {
    threads_.emplace_front();
    // The new thread blocks on mu_, held here, so *self is set before loop can move it out.
    const auto self = threads_.begin();
    *self = std::thread([this, self] { loop(self); });
  } catch (const std::exception&) {
    if (!threads_.empty() && !threads_.front().joinable()) threads_.pop_front();
    if (!threads_.empty()) return;  // the running threads get to it
    // No thread at all: run it here rather than never.
    auto own = std::move(jobs_.back());
    jobs_.pop_back();
    lock.unlock();
    own();
  }
}

void WorkerPool::loop(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool got = work_.wait_for(lock, idleLife_, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;  // the destructor joins this thread
    if (!got) break;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the next wait
    lock.lock();
  }
  exited_.push_back(std::move(*self));
  threads_.erase(self);
}

}  // namespace kivo::http
