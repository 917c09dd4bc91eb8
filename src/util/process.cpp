#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "util/text.hpp"

extern char** environ;

namespace kivo::util {

struct Child::State {
  pid_t pid = -1;
  UniqueFd out, err;
  std::mutex mu;  // guards reaped/status against kill() from other threads
  bool reaped = false;
  int status = 0;
};

namespace {

// posix_spawn's file actions and attributes as owned objects. Each set-up
// call can fail (out of memory, a descriptor number out of range); the first
// failure is kept and ends the start.
class SpawnSetup {
 public:
  SpawnSetup() {
    if (check(posix_spawn_file_actions_init(&fa_))) faReady_ = true;
    if (check(posix_spawnattr_init(&attr_))) attrReady_ = true;
  }
  ~SpawnSetup() {
    if (attrReady_) posix_spawnattr_destroy(&attr_);
    if (faReady_) posix_spawn_file_actions_destroy(&fa_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void open(int target, const char* path, int flags) {
    if (ok()) check(posix_spawn_file_actions_addopen(&fa_, target, path, flags, 0));
  }
  void dup2(int from, int target) {
    if (ok()) check(posix_spawn_file_actions_adddup2(&fa_, from, target));
  }
  void closeFrom(int from) {
    if (ok()) check(posix_spawn_file_actions_addclosefrom_np(&fa_, from));
  }
  // The child starts with no blocked and no ignored signals, whatever this
  // process or the spawning thread has set up.
  void resetSignals() {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (ok()) check(posix_spawnattr_setsigmask(&attr_, &none));
    if (ok()) check(posix_spawnattr_setsigdefault(&attr_, &all));
    if (ok())
      check(posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }

  // 0, or the error number of the first failed call.
  int error() const { return error_; }
  const posix_spawn_file_actions_t* actions() const { return &fa_; }
  const posix_spawnattr_t* attributes() const { return &attr_; }

 private:
  bool ok() const { return error_ == 0; }
  bool check(int rc) {
    if (rc != 0 && error_ == 0) error_ = rc;
    return rc == 0;
  }

  posix_spawn_file_actions_t fa_;
  posix_spawnattr_t attr_;
  bool faReady_ = false, attrReady_ = false;
  int error_ = 0;
};

Error startError(const std::string& path, int err) {
  return Error("fork/exec " + path + ": " + std::strerror(err), ErrorKind::Start, err);
}

}  // namespace

Error exitError(int ws) {
  if (WIFEXITED(ws)) {
    const int code = WEXITSTATUS(ws);
    if (code == 0) return {};
    return Error("exit status " + std::to_string(code), ErrorKind::ExitStatus, code);
  }
  if (WIFSIGNALED(ws)) {
    const int sig = WTERMSIG(ws);
    std::string text = sig == SIGKILL ? "killed" : "";
    if (text.empty()) {
      const char* d = sigdescr_np(sig);
      text = d ? d : "signal " + std::to_string(sig);
      text = toLowerAscii(text);
    }
    return Error("signal: " + text, ErrorKind::ExitStatus, -1);
  }
  return Error("unknown wait status " + std::to_string(ws), ErrorKind::ExitStatus, -1);
}

Child::Child() = default;
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child old(std::move(*this));  // the previous child is killed and reaped
    s_ = std::move(other.s_);
  }
  return *this;
}

Child::~Child() {
  if (!s_) return;
  {
    std::lock_guard lk(s_->mu);
    if (s_->reaped) return;
  }
  kill();
  (void)wait();
}

pid_t Child::pid() const {
  return s_ ? s_->pid : -1;
}
UniqueFd Child::takeStdout() {
  return s_ ? std::move(s_->out) : UniqueFd();
}
UniqueFd Child::takeStderr() {
  return s_ ? std::move(s_->err) : UniqueFd();
}

bool Child::kill() {
  if (!s_) return false;
  std::lock_guard lk(s_->mu);
  if (s_->reaped) return false;
  return ::kill(s_->pid, SIGKILL) == 0;
}

Result<int> Child::wait() {
  if (!s_) return Error("wait: no child");
  {
    std::lock_guard lk(s_->mu);
    if (s_->reaped) return s_->status;
  }
  // Learn of the end without reaping, so the pid stays ours (and kill()
  // harmless) until the moment it is reaped under the lock.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(s_->pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) break;
  }
  std::lock_guard lk(s_->mu);
  if (s_->reaped) return s_->status;
  int ws = 0;
  pid_t r;
  while ((r = waitpid(s_->pid, &ws, 0)) < 0 && errno == EINTR) {
  }
  s_->reaped = true;
  if (r < 0) {
    const Error e = Error::fromErrno("wait", "", errno);
    s_->status = -1;
    return e;
  }
  s_->status = ws;
  return ws;
}

Result<Child> Child::spawn(const std::string& path, const std::vector<std::string>& args,
                           ChildOutput out, ChildOutput err) {
  Pipe outPipe, errPipe;
  for (auto [mode, pipe] : {std::pair{out, &outPipe}, std::pair{err, &errPipe}}) {
    if (mode != ChildOutput::Pipe) continue;
    auto p = makePipe();
    if (!p) return Error(startError(path, p.error().code()));
    *pipe = std::move(*p);
  }

  SpawnSetup setup;
  setup.open(0, "/dev/null", O_RDONLY);
  const std::pair<ChildOutput, Pipe*> streams[] = {{out, &outPipe}, {err, &errPipe}};
  for (int target = 1; target <= 2; ++target) {
    const auto& [mode, pipe] = streams[target - 1];
    if (mode == ChildOutput::Pipe) {
      setup.dup2(pipe->write.get(), target);
    } else {
      setup.open(target, "/dev/null", O_WRONLY);
    }
  }
  // Other threads (network sockets, libraries) may open descriptors without
  // close-on-exec at any moment; none of them may reach the child.
  setup.closeFrom(3);
  setup.resetSignals();
  if (setup.error() != 0) return startError(path, setup.error());

  std::vector<std::string> argStrings;
  argStrings.reserve(args.size() + 1);
  argStrings.push_back(path);
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argStrings.size() + 1);
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, path.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
  if (rc != 0) return startError(path, rc);

  Child c;
  c.s_ = std::make_unique<State>();
  c.s_->pid = pid;
  c.s_->out = std::move(outPipe.read);
  c.s_->err = std::move(errPipe.read);
  return c;
}

namespace {

// A timerfd that fires at the time limit (never, without one) and can be
// made to fire at once: one descriptor for the output reader to watch for
// both a stop and the end of the time allowed.
class RunTimer {
 public:
  static Result<RunTimer> make(std::chrono::milliseconds limit) {
    RunTimer t;
    t.fd_ = UniqueFd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!t.fd_) return Error::fromErrno("timerfd_create", "", errno);
    if (limit > std::chrono::milliseconds::zero()) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit);
      t.arm(secs.count(), std::chrono::nanoseconds(limit - secs).count());
    }
    return t;
  }
  int fd() const { return fd_.get(); }
  // Safe from any thread.
  void fireNow() const { arm(0, 1); }
  bool fired() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }

 private:
  void arm(std::int64_t secs, std::int64_t nanos) const {
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(secs);
    when.it_value.tv_nsec = static_cast<long>(nanos);
    (void)::timerfd_settime(fd_.get(), 0, &when, nullptr);
  }
  UniqueFd fd_;
};

// Waits until the child ends or the timer fires, whichever is first; true
// when the child ended. A utility may close its output and live on, so the
// end of its output is not the end of the time it may take.
bool awaitEndOrTimer(pid_t pid, int timerFd) {
  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage.
  const UniqueFd end(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // Without a process descriptor the wait that follows blocks, as it did
  // before kernels had them.
  if (!end) return true;
  pollfd fds[2] = {{end.get(), POLLIN, 0}, {timerFd, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  return (fds[0].revents & POLLIN) != 0;
}

std::string limitText(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

RunResult run(const std::string& path, const std::vector<std::string>& args,
              const std::stop_token& stop, std::chrono::milliseconds timeLimit) {
  RunResult res;
  if (stop.stop_requested()) {
    res.error = Error("context canceled", ErrorKind::Start);
    return res;
  }
  auto wake = RunTimer::make(timeLimit);
  if (!wake) {
    res.error = Error(wrap("fork/exec " + path, wake.error()).message(), ErrorKind::Start);
    return res;
  }
  auto spawned = Child::spawn(path, args, ChildOutput::Pipe, ChildOutput::Discard);
  if (!spawned) {
    res.error = spawned.error();
    return res;
  }
  Child& child = *spawned;
  const UniqueFd out = child.takeStdout();

  // Kept until the child has been reaped, so a stop also ends a child that
  // closed its output early but lives on. Its destructor waits for a
  // callback running on another thread.
  std::atomic<bool> cancelled = false;
  std::stop_callback onStop(stop, [&] {
    cancelled = true;
    child.kill();
    wake->fireNow();
  });

  const auto collect = [&](std::string_view chunk) { res.output.append(chunk); };
  readUntilStopped(out.get(), wake->fd(), collect);
  const bool ended = awaitEndOrTimer(child.pid(), wake->fd());
  // The timer fired without a stop, before the end: the time allowed is over.
  const bool timedOut = !cancelled && !ended && timeLimit > std::chrono::milliseconds::zero() &&
                        wake->fired() && child.kill();

  const Result<int> ws = child.wait();
  if (cancelled || timedOut) {
    // The utility is dead; keep what it wrote before that, but do not wait
    // for an end of the stream that a leftover grandchild could hold open:
    // only what is there already is read.
    readAvailable(out.get(), collect);
  }
  res.error = ws ? exitError(*ws) : Error(ws.error().message(), ErrorKind::ExitStatus, -1);
  if (timedOut && res.error)
    res.error = Error("did not finish within " + limitText(timeLimit), ErrorKind::TimedOut, -1);
  return res;
}

}  // namespace kivo::util
