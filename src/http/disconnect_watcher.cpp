#include "http/disconnect_watcher.hpp"

#include <sys/epoll.h>

#include <cerrno>

namespace kivo::http {

// Without its epoll set or its wake-up the watcher watches nothing: requests
// still run, they only go on after their client has gone.
DisconnectWatcher::DisconnectWatcher() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  auto wake = util::Wakeup::make();
  if (!epoll_ || !wake) return;
  wake_ = std::move(*wake);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.fd(), &ev) == 0)
    thread_ = std::thread([this] { run(); });
}

DisconnectWatcher::~DisconnectWatcher() {
  if (!thread_.joinable()) return;
  wake_.notify();
  thread_.join();
}

std::uint64_t DisconnectWatcher::attach(int fd) {
  if (!thread_.joinable()) return 0;
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_++;
  epoll_event ev{};
  // Edge-triggered: a hang-up is reported once, whether or not a handler
  // runs at that moment.
  ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLET;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  watched_.emplace(id, Watched{});
  return id;
}

void DisconnectWatcher::detach(int fd, std::uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  watched_.erase(id);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void DisconnectWatcher::watch(std::uint64_t id, std::stop_source* source) {
  std::lock_guard lock(mu_);
  const auto it = watched_.find(id);
  if (it == watched_.end()) return;
  it->second.source = source;
  if (source && it->second.gone) source->request_stop();
}

void DisconnectWatcher::run() {
  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(epoll_.get(), events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mu_);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == 0) return;
      const auto it = watched_.find(events[i].data.u64);
      if (it == watched_.end()) continue;
      it->second.gone = true;
      if (it->second.source) it->second.source->request_stop();
    }
  }
}

}  // namespace kivo::http
