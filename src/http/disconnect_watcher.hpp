// One epoll thread that notices clients going away while their handlers run:
// a watched socket is observed for the peer's hang-up only (never for input,
// which belongs to the handler's reads), and the request's stop source is
// triggered when it comes.
#pragma once

#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "util/fd.hpp"

namespace kivo::http {

class DisconnectWatcher {
 public:
  DisconnectWatcher();
  ~DisconnectWatcher();
  DisconnectWatcher(const DisconnectWatcher&) = delete;
  DisconnectWatcher& operator=(const DisconnectWatcher&) = delete;

  // A connection's socket is watched from its first handler until `detach`
  // (before it closes), so that each later handler costs no system call.
  // Registrations are known by a number that is never reused, so an event
  // that races with a detach finds nothing to stop. 0: not watched.
  std::uint64_t attach(int fd);
  void detach(int fd, std::uint64_t id);
  // The stop source of the handler now running on the connection; a client
  // gone already stops it at once.
  void watch(std::uint64_t id, std::stop_source* source);

 private:
  struct Watched {
    std::stop_source* source = nullptr;
    bool gone = false;
  };
  void run();

  util::UniqueFd epoll_;
  util::Wakeup wake_;
  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::unordered_map<std::uint64_t, Watched> watched_;
  std::thread thread_;
};

// Watches a connection for the length of one handler call (id 0: nothing is
// watched).
class WatchGuard {
 public:
  WatchGuard(DisconnectWatcher* w, std::uint64_t id, std::stop_source& s)
      : w_(id ? w : nullptr), id_(id) {
    if (w_) w_->watch(id_, &s);
  }
  ~WatchGuard() {
    if (w_) w_->watch(id_, nullptr);
  }
  WatchGuard(const WatchGuard&) = delete;
  WatchGuard& operator=(const WatchGuard&) = delete;

 private:
  DisconnectWatcher* w_;
  std::uint64_t id_;
};

}  // namespace kivo::http
