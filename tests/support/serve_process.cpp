/*
 * Runs the program under test as a child process with the "serve" argument and collects its output
 * while the test goes on. The constructor forks, and two threads copy the child's pipes into
 * strings that the accessors return under a mutex. The child is reaped once, either by running or
 * by wait, and the saved wait status then serves later calls. Two helpers find a port and repeat a
 * request until a server answers.
 */
#include "support/serve_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kivo::test {

struct ServeProcess::Streams {
  mutable std::mutex mu;
  std::string out;
  std::string err;
  std::thread outReader;
  std::thread errReader;

  // Copies `fd` into `into` until its end or `limit` bytes, then closes it.
  void read(int fd, std::string& into, std::size_t limit) {
    char buf[4096];
    ssize_t n;
    std::size_t total = 0;
    // The read size is capped by what is left: with a limit of 5000, a full first read of 4096
    // leaves at most 904 for the next.
    while (total < limit && (n = ::read(fd, buf, std::min(sizeof buf, limit - total))) > 0) {
      std::lock_guard lock(mu);
      into.append(buf, static_cast<std::size_t>(n));
      total += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  // The joinable checks let wait and the destructor both call this.
  void join() {
    if (outReader.joinable()) outReader.join();
    if (errReader.joinable()) errReader.join();
  }
};

ServeProcess::ServeProcess(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, ServeOptions options)
    : streams_(std::make_unique<Streams>()) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("pipe");
  }
  std::vector<std::string> argv{KIVO_BIN, "serve"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The child gets this PATH and the entries of env, and nothing else from the test's own
  // environment.
  std::vector<std::string> envs{"PATH=/usr/bin:/bin"};
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  for (auto& s : envs) e.push_back(s.data());
  a.push_back(nullptr);
  e.push_back(nullptr);
  const rlimit fsize{options.fileSizeLimit, options.fileSizeLimit};
  // Everything the child needs is ready before the fork: between fork and
  // exec it only makes async-signal-safe calls.
  pid_ = ::fork();
  if (pid_ == 0) {
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0)
      ::_exit(127);
    // A limit of 0 means none is set. Status 127 marks a child that failed before or at the exec.
    if (options.fileSizeLimit && ::setrlimit(RLIMIT_FSIZE, &fsize) != 0) ::_exit(127);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid_ < 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("fork");
  }
  // The threads refer to the Streams object on the heap, so it must outlive them; the destructor
  // joins them before it goes.
  Streams& s = *streams_;
  s.outReader =
      std::thread([&s, fd = out[0], limit = options.readLimit] { s.read(fd, s.out, limit); });
  s.errReader = std::thread([&s, fd = err[0]] { s.read(fd, s.err, SIZE_MAX); });
}

ServeProcess::~ServeProcess() {
  if (pid_ > 0) stop(SIGKILL);
  streams_->join();
}

// Although const, this reaps a child that has ended and keeps its status for wait, since the
// kernel hands it out once.
bool ServeProcess::running() const {
  if (reaped_ || pid_ <= 0) return false;
  int ws = 0;
  if (::waitpid(pid_, &ws, WNOHANG) != pid_) return true;
  reaped_ = true;
  waitStatus_ = ws;
  return false;
}

int ServeProcess::stop(int signal) {
  // Once reaped, the pid may be reused by another process, so no signal is sent.
  if (!reaped_) ::kill(pid_, signal);
  return wait();
}

int ServeProcess::wait() {
  if (!reaped_) {
    int ws = 0;
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    waitStatus_ = ws;
  }
  pid_ = -1;
  // Joining first means the output is complete, up to the read limit, when the status is returned.
  streams_->join();
  const int ws = waitStatus_;
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

std::string ServeProcess::output() const {
  std::lock_guard lock(streams_->mu);
  return streams_->out;
}

std::string ServeProcess::errors() const {
  std::lock_guard lock(streams_->mu);
  return streams_->err;
}

namespace {

template <class Read>
bool waitFor(const Read& read, const ServeProcess& p, const std::string& text) {
  using namespace std::chrono_literals;
  // Generous: the bound only ends a broken run, and the sanitizer builds on a
  // loaded machine take many seconds to start, sample and send.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    // Each look searches a copy of the whole text so far, so a match split over two reads is
    // found.
    if (read().find(text) != std::string::npos) return true;
    if (!p.running()) return read().find(text) != std::string::npos;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

bool ServeProcess::waitForOutput(const std::string& text) const {
  return waitFor([this] { return output(); }, *this, text);
}

bool ServeProcess::waitForErrors(const std::string& text) const {
  return waitFor([this] { return errors(); }, *this, text);
}

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reports. The
// socket is closed so that a server can bind there.
std::uint16_t freePort() {
  const int s = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(s);
  return ntohs(sa.sin6_port);
}

// Each attempt uses a new Client, so no state carries over. After 500 pauses of 20 ms, 10 seconds
// in all, the last failure goes to the caller.
HttpResult requestWhenUp(std::uint16_t port, const std::string& host, const std::string& target) {
  using namespace std::chrono_literals;
  for (int attempt = 0;; ++attempt) {
    try {
      return Client(port, Transport::Tls, host).request("GET", target);
    } catch (const std::exception&) {
      if (attempt == 500) throw;
      std::this_thread::sleep_for(20ms);
    }
  }
}

}  // namespace kivo::test
