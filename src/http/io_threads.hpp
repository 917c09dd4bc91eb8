// The threads that run the I/O. There is one I/O context per core, each run
// by one thread of its own, and each connection belongs to one of them: a
// connection's work never moves between threads, so serving a request costs
// no thread wake-up. A request's handler runs on the thread that read its
// head (a hand-off to another thread and back cost a third of the requests
// per second). Handlers may block (the Service lock, utility runs, bcrypt,
// uploads): when every thread of a context has been in a handler for a
// moment (`kStallGrace`), a spare thread is woken or started for that
// context's other connections. The moment is kept by a timer of the
// context's own, set when its last free thread enters a handler (unless set
// already) and checked by one monitor thread when it runs out. Spares sleep
// while not needed and end after a while without work.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/fd.hpp"

namespace kivo::http {

// One I/O context with its core thread and its spares.
class IoThreads {
 public:
  IoThreads(std::atomic<std::size_t>& handlers, std::size_t maxHandlers,
            std::chrono::seconds idleLife);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  boost::asio::io_context& context() { return io_; }

  // Runs the context on the calling thread until it runs out of work (the
  // context is kept busy until `release`), then joins the spares.
  void run();
  // Lets the context end once its connections have.
  void release();
  bool running() const { return running_; }

  // Called on an I/O thread before a handler runs on it. False when the
  // handlers of every context together are at their limit: the handler must
  // wait elsewhere.
  bool enterHandler();
  void leaveHandler();

  // The timer that fires a grace time after every thread was in a handler;
  // the monitor waits on it and then calls `stalled`.
  int stallTimer() const { return timer_.get(); }
  // Wakes or starts a spare when every thread is still in a handler.
  void stalled();

 private:
  void spareLoop();
  void startSpare();                                         // with mu_ held
  void setTimer(std::chrono::steady_clock::duration after);  // with mu_ held
  // Tells every spare to end and joins them all; safe to call again.
  void endAll();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy_{
      io_.get_executor()};
  std::atomic<std::size_t>& handlers_;  // shared by every context
  const std::size_t maxHandlers_;
  const std::chrono::seconds idleLife_;
  util::UniqueFd timer_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::size_t free_ = 0;      // threads running the context, not in a handler, not asleep
  std::size_t wakeups_ = 0;   // sleeping spares told to wake, not yet awake
  std::size_t starting_ = 0;  // spares started, not yet running
  std::size_t sleeping_ = 0;
  std::chrono::steady_clock::time_point busySince_;  // every thread in a handler since
  bool armed_ = false;
  bool ended_ = false;
  std::atomic<bool> running_{false};
  std::list<std::thread> spares_;
  std::vector<std::thread> exited_;
};

// One thread that waits on the contexts' stall timers.
class StallMonitor {
 public:
  explicit StallMonitor(const std::vector<std::unique_ptr<IoThreads>>& shards);
  ~StallMonitor();
  StallMonitor(const StallMonitor&) = delete;
  StallMonitor& operator=(const StallMonitor&) = delete;

 private:
  void run(const std::vector<std::unique_ptr<IoThreads>>& shards);

  util::UniqueFd epoll_;
  util::Wakeup end_;
  std::thread thread_;
};

// Every I/O context of one server, with the monitor they share.
class IoShards {
 public:
  IoShards(std::size_t count, std::size_t maxHandlers, std::chrono::seconds idleLife);
  ~IoShards();
  IoShards(const IoShards&) = delete;
  IoShards& operator=(const IoShards&) = delete;

  std::size_t size() const { return shards_.size(); }
  IoThreads& operator[](std::size_t i) { return *shards_[i]; }
  // The context for a new connection: each running one in turn. Only from
  // one thread (the accept loop).
  std::size_t next();

  // Runs every context, one of them on the calling thread, until all have
  // run out of work.
  void run();
  void release();

 private:
  std::atomic<std::size_t> handlers_{0};
  std::vector<std::unique_ptr<IoThreads>> shards_;
  std::unique_ptr<StallMonitor> monitor_;  // goes first: it reaches into the shards
  std::size_t next_ = 0;
};

}  // namespace kivo::http
