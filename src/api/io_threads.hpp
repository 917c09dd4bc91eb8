// The threads that run the I/O context. A request's handler runs on the I/O
// thread that read its head, with no hand-off (a hand-off to another thread
// and back cost a third of the requests per second); before it may block,
// another thread is woken (or started) when none would be left free for
// I/O. Threads beyond the core count sleep while not needed and end after a
// while without work.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace kivo::api {

class IoThreads {
 public:
  IoThreads(boost::asio::io_context& io, std::size_t ioThreads, std::size_t maxHandlers,
            std::chrono::seconds idleLife);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // Runs the context on the calling thread and the others until it runs out
  // of work; then joins them.
  void run();

  // Called on an I/O thread before a handler runs on it. False when
  // `maxHandlers` are running already: the handler must wait elsewhere.
  bool enterHandler();
  void leaveHandler();

 private:
  // A core thread serves until the end; a spare one sleeps when not needed
  // and ends after idleLife_ without work.
  enum class Role { Core, Spare };
  void loop(Role role);
  void startSpare();  // with mu_ held
  // Tells every thread to end and joins them all; safe to call again.
  void endAll();

  boost::asio::io_context& io_;
  const std::size_t want_, maxHandlers_;
  const std::chrono::seconds idleLife_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::size_t free_ = 0;      // threads in the loop, not running a handler, not asleep
  std::size_t handlers_ = 0;  // threads running a handler
  std::size_t sleeping_ = 0;
  bool ended_ = false;
  std::list<std::thread> threads_;
  std::vector<std::thread> exited_;
};

}  // namespace kivo::api
