// Owned file descriptors and directory streams; whole writes and reads that a
// wake-up can end.
#pragma once

#include <dirent.h>

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace kivo::util {

// Sole owner of one file descriptor; closes it when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the current descriptor (errors ignored) and takes `fd`.
  void reset(int fd = -1);
  // Closes the descriptor and reports the outcome, for writers that must know.
  Error close(std::string_view path);

 private:
  int fd_ = -1;
};

// Sole owner of an open directory stream.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// A pipe whose both ends are close-on-exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
Result<Pipe> makePipe();

// A descriptor that turns readable once notify() has been called, so another
// thread can wake a poll() loop.
class Wakeup {
 public:
  static Result<Wakeup> make();
  int fd() const { return fd_.get(); }
  void notify() const;

 private:
  UniqueFd fd_;
};

// Writes all of `data`, going on after partial writes and interruptions.
// `path` only names the target in the failure text.
Error writeAll(int fd, std::string_view data, std::string_view path);

// Reads `fd` to its end (or a read failure), handing each piece to `sink`,
// unless `stopFd` turns readable first: then it returns at once, even with
// the stream still open (a grandchild may hold a child's output for ever).
void readUntilStopped(int fd, int stopFd, const std::function<void(std::string_view)>& sink);

// Reads what `fd` holds now, without waiting for more: up to its end, a read
// failure, or the moment it has nothing more to give.
void readAvailable(int fd, const std::function<void(std::string_view)>& sink);

// Writes straight to descriptor 1 without any buffering, so lines written by
// different threads and child-output copies appear in the order of events.
Error writeStdout(std::string_view data);

}  // namespace kivo::util
