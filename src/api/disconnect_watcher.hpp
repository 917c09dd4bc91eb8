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

namespace kivo::api {

class DisconnectWatcher {
 public:
  DisconnectWatcher();
  ~DisconnectWatcher();
  DisconnectWatcher(const DisconnectWatcher&) = delete;
  DisconnectWatcher& operator=(const DisconnectWatcher&) = delete;

  // Registrations are known by a number that is never reused, so an event
  // that races with a removal finds nothing to stop. 0: not watched.
  std::uint64_t add(int fd, std::stop_source& source);
  void remove(int fd, std::uint64_t id);

 private:
  void run();

  util::UniqueFd epoll_;
  util::Wakeup wake_;
  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::unordered_map<std::uint64_t, std::stop_source*> watched_;
  std::thread thread_;
};

// Watches a connection for the length of one handler call (no watcher:
// nothing is watched).
class WatchGuard {
 public:
  WatchGuard(DisconnectWatcher* w, int fd, std::stop_source& s)
      : w_(w), fd_(fd), id_(w ? w->add(fd, s) : 0) {}
  ~WatchGuard() {
    if (w_) w_->remove(fd_, id_);
  }
  WatchGuard(const WatchGuard&) = delete;
  WatchGuard& operator=(const WatchGuard&) = delete;

 private:
  DisconnectWatcher* w_;
  int fd_;
  std::uint64_t id_;
};

}  // namespace kivo::api
