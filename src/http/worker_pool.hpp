// A bounded pool of threads for the work that blocks (handlers). Threads are
// started as work comes, up to a maximum, and end after a while without
// work; jobs beyond the running threads wait their turn in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace kivo::http {

class WorkerPool {
 public:
  WorkerPool(std::size_t maxThreads, std::chrono::seconds idleLife);
  ~WorkerPool();  // waits for the jobs taken and drops the others
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on a pool thread. When no thread can be started at all, the
  // job runs on the calling thread instead.
  void submit(std::function<void()> job);

 private:
  void loop(std::list<std::thread>::iterator self);
  void joinExited();

  const std::size_t max_;
  const std::chrono::seconds idleLife_;
  std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;   // running
  std::vector<std::thread> exited_;  // ended, to be joined
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace kivo::http
