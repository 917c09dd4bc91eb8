/*
 * Closes owned descriptors, makes pipes and eventfd wake-ups, and runs the write and read loops
 * over plain descriptors. readUntilStopped() waits in poll() with no time limit until data, the
 * end or its stop descriptor arrives, while readAvailable() polls without waiting. notify() only
 * adds to the eventfd's count and neither loop reads it back, so a stop signalled that way also
 * holds for later calls.
 */
#include "util/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kivo::util {

void UniqueFd::reset(int fd) {
  // Linux frees the descriptor even when close() reports EINTR, so it is
  // never retried.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error UniqueFd::close(std::string_view path) {
  // Ownership ends before the close, so even after a failure the destructor does not close a
  // number that may by then belong to another file.
  const int fd = release();
  if (fd < 0) return {};
  if (::close(fd) != 0) return Error::fromErrno("close", path, errno);
  return {};
}

Result<Pipe> makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Error::fromErrno("pipe", "", errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<Wakeup> Wakeup::make() {
  // Non-blocking, so notify() cannot hang when the counter is full.
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Error::fromErrno("eventfd", "", errno);
  Wakeup w;
  w.fd_.reset(fd);
  return w;
}

void Wakeup::notify() const {
  const std::uint64_t one = 1;
  // Only fails when the counter would overflow, which leaves it readable anyway.
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

Error writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void readUntilStopped(int fd, int stopFd, const std::function<void(std::string_view)>& sink) {
  char buf[32768];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the data: when both are ready, what `fd` still holds is left unread.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A hang-up also sets revents and leads here; read() first yields what is left, then 0 at the
    // end.
    if (n <= 0) return;
    sink(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

void readAvailable(int fd, const std::function<void(std::string_view)>& sink) {
  char buf[32768];
  for (;;) {
    // A read that poll() calls ready does not block, so the descriptor's
    // own flags need no change.
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || p.revents == 0) return;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sink(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

Error writeStdout(std::string_view data) {
  return writeAll(1, data, "/dev/stdout");
}

}  // namespace kivo::util
