#include "support/sandbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace kivo::test {

Sandbox::Sandbox() {
  std::string tmpl = (fs::temp_directory_path() / "kivo-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl afterwards holds the name of the created folder.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  layOut();
}

// Whatever the folder held is deleted first; with remove_ false the new contents stay on disk
// after the object is gone.
Sandbox::Sandbox(const std::string& root) : root_(root), remove_(false) {
  fs::remove_all(root_);
  layOut();
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // If a test took away rights on the license folder, remove_all could not empty it. Errors go to
  // ec because a destructor must not throw.
  fs::permissions(licenseDir(), fs::perms::owner_all, fs::perm_options::add, ec);
  if (remove_) fs::remove_all(root_, ec);
}

void Sandbox::layOut() {
  fs::create_directories(binDir());
  fs::create_directories(licenseDir());
  for (const char* name : {"rlm", "rlmutil"}) {
    fs::copy_file(std::string(STANDIN_DIR) + "/" + name, binDir() + "/" + name,
                  fs::copy_options::overwrite_existing);
  }
}

void Sandbox::writeFile(const std::string& relative, const std::string& content) const {
  // The relative path must not start with a slash: joining an absolute path would discard the
  // root.
  const fs::path p = fs::path(root_) / relative;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A file that cannot be opened reads as "", just like an empty one.
std::string Sandbox::readFile(const std::string& relative) const {
  std::ifstream in(fs::path(root_) / relative, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Sandbox::licenseFiles() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(licenseDir())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// For example, "rlm" gives rlm.fault and "rlmstat" gives rlmutil.rlmstat.fault, both in the bin
// folder.
std::string faultPath(const Sandbox& box, const std::string& command) {
  return box.binDir() + (command == "rlm" ? "/rlm.fault" : "/rlmutil." + command + ".fault");
}

struct Spawned {
  pid_t pid;
  int out, err;  // read ends of its standard output and error
};

// Starts argv[0] (absolute) with standard input from /dev/null and both
// output streams piped back. Children start with no blocked signals and
// default handlers, whatever the test runner passed down to us (some block
// SIGTERM).
Spawned spawnPiped(std::vector<std::string> argv, char* const* envp) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of other children, where a stray write end would
  // hold the stream open. The dup2 copies at 1 and 2 lose the flag and so survive the exec.
  if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must give up its write ends, or reading would never reach the end after the child
  // exits.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("spawn failed: " + argv[0]);
  }
  return {pid, outPipe[0], errPipe[0]};
}

}  // namespace

void Sandbox::setFault(const std::string& command, const std::string& content) const {
  std::ofstream(faultPath(*this, command), std::ios::binary) << content;
}

void Sandbox::clearFault(const std::string& command) const {
  std::error_code ec;
  fs::remove(faultPath(*this, command), ec);
}

Outcome Sandbox::standinUtil(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{binDir() + "/rlmutil"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv);
}

// The mutex guards out, err and ended, which the reader thread fills. The reader is declared last
// so that it is destroyed, and thereby joined, before the members it uses.
struct StandinServer::Capture {
  mutable std::mutex m;
  mutable std::condition_variable changed;
  std::string out, err;
  bool ended = false;  // both streams reached their end
  std::jthread reader;
};

StandinServer::StandinServer(const Sandbox& box) : capture_(std::make_unique<Capture>()) {
  const Spawned child = spawnPiped(
      {box.binDir() + "/rlm", "-iai", "-noudp", "-nows", "-c", box.licenseDir()}, environ);
  pid_ = child.pid;
  capture_->reader = std::jthread([c = capture_.get(), outFd = child.out, errFd = child.err] {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    char buf[4096];
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) continue;
      for (int i = 0; i < 2; ++i) {
        // At the end of a stream poll may report POLLHUP without POLLIN; read then returns 0 and
        // the slot is closed. poll ignores a slot set to -1, so the other stream is still
        // followed.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        std::lock_guard lock(c->m);
        if (n > 0) {
          (i == 0 ? c->out : c->err).append(buf, static_cast<size_t>(n));
        } else {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
        c->changed.notify_all();
      }
    }
    std::lock_guard lock(c->m);
    c->ended = true;
    c->changed.notify_all();
  });
  // The result is ignored: the constructor also returns when the server ended early or the default
  // limit passed.
  waitForOutput("listening");
}

StandinServer::~StandinServer() {
  // A status of 0 or more means wait has already reaped the process; its pid may belong to another
  // one by now, so it gets no signal.
  if (status_ < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    int ws = 0;
    while (waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
  }
  // The reader ends once the server's streams close; the jthread joins.
}

std::string StandinServer::out() const {
  std::lock_guard lock(capture_->m);
  return capture_->out;
}

std::string StandinServer::err() const {
  std::lock_guard lock(capture_->m);
  return capture_->err;
}

bool StandinServer::waitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
  return waitFor(text, false, limit);
}

bool StandinServer::waitForError(const std::string& text, std::chrono::milliseconds limit) const {
  return waitFor(text, true, limit);
}

bool StandinServer::waitFor(const std::string& text, bool stdErr,
                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(capture_->m);
  const std::string& seen = stdErr ? capture_->err : capture_->out;
  // The end of both streams also stops the wait, so a server that dies early does not cost the
  // full limit. The second search, still under the lock, tells whether the text came.
  return capture_->changed.wait_for(lock, limit, [&] {
    return seen.find(text) != std::string::npos || capture_->ended;
  }) && seen.find(text) != std::string::npos;
}

int StandinServer::wait(std::chrono::milliseconds limit) {
  if (status_ >= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int ws = 0;
    const pid_t r = waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137. Neither form is
      // negative, so -1 can mean not yet reaped.
      status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      // Its last lines may still be in the pipes: take them in before
      // anyone looks at the output.
      std::unique_lock lock(capture_->m);
      capture_->changed.wait_until(lock, deadline, [&] { return capture_->ended; });
      return status_;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Outcome runProgram(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    // An inherited variable that env also names is left out, so the child sees one entry for it,
    // with the value from env.
    if (!env.count(s.substr(0, s.find('=')))) envStrings.push_back(s);
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  const Spawned child = spawnPiped(argv, envp.data());

  Outcome o;
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  // Both pipes are drained together: reading one to its end first could leave the child blocked on
  // the other, once that is full.
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int ws = 0;
  while (waitpid(child.pid, &ws, 0) < 0 && errno == EINTR) {
  }
  o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return o;
}

std::vector<int> processesOf(const std::string& path) {
  std::vector<int> pids;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    // Entries that are not processes, such as "self", give 0 and are skipped.
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/cmdline");
    std::string argv0;
    // The arguments in cmdline are separated by NUL bytes, so this reads just the first. If the
    // process has gone meanwhile, argv0 stays empty.
    std::getline(in, argv0, '\0');
    if (argv0 == path) pids.push_back(pid);
  }
  closedir(d);
  return pids;
}

}  // namespace kivo::test
