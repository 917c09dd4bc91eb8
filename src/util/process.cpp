#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

// posix_spawn's file actions and attributes as owned objects.
struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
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
  posix_spawn_file_actions_addopen(&setup.fa, 0, "/dev/null", O_RDONLY, 0);
  const std::pair<ChildOutput, Pipe*> streams[] = {{out, &outPipe}, {err, &errPipe}};
  for (int target = 1; target <= 2; ++target) {
    const auto& [mode, pipe] = streams[target - 1];
    if (mode == ChildOutput::Pipe) {
      posix_spawn_file_actions_adddup2(&setup.fa, pipe->write.get(), target);
    } else {
      posix_spawn_file_actions_addopen(&setup.fa, target, "/dev/null", O_WRONLY, 0);
    }
  }
  // Other threads (network sockets, libraries) may open descriptors without
  // close-on-exec at any moment; none of them may reach the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.fa, 3);

  // The child starts with no blocked and no ignored signals, whatever this
  // process or the spawning thread has set up.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argStrings;
  argStrings.reserve(args.size() + 1);
  argStrings.push_back(path);
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &setup.fa, &setup.attr, argv.data(), environ);
  if (rc != 0) return startError(path, rc);

  Child c;
  c.s_ = std::make_unique<State>();
  c.s_->pid = pid;
  c.s_->out = std::move(outPipe.read);
  c.s_->err = std::move(errPipe.read);
  return c;
}

RunResult run(const std::string& path, const std::vector<std::string>& args, std::stop_token stop) {
  RunResult res;
  if (stop.stop_requested()) {
    res.error = Error("context canceled", ErrorKind::Start);
    return res;
  }
  auto wake = Wakeup::make();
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
    wake->notify();
  });

  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {wake->fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    res.output.append(buf, static_cast<std::size_t>(n));
  }

  const Result<int> ws = child.wait();
  if (cancelled) {
    // The utility is dead; keep what it wrote before that, but do not wait
    // for an end of the stream that a leftover grandchild could hold open.
    fcntl(out.get(), F_SETFL, fcntl(out.get(), F_GETFL) | O_NONBLOCK);
    for (;;) {
      const ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      res.output.append(buf, static_cast<std::size_t>(n));
    }
  }
  res.error = ws ? exitError(*ws) : Error(ws.error().message(), ErrorKind::ExitStatus, -1);
  return res;
}

}  // namespace kivo::util
