// Runs outside programs as child processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace kivo::util {

struct RunResult {
  std::string output;  // everything the child wrote to its standard output
  Error error;         // empty on exit status 0; ExitStatus or Start otherwise
};

// Runs `path` (absolute; PATH is never searched) with `args`, standard input
// from /dev/null, standard error discarded, and collects standard output.
// When `stop` is requested before the child ends, the child is killed with
// SIGKILL and the run fails like one ended by a signal ("signal: killed").
// A stop already requested makes the run fail at once with "context canceled".
// With a `timeLimit` above zero, a child still writing when it runs out is
// killed with SIGKILL and the run fails as ErrorKind::TimedOut, "did not
// finish within N s" (what it wrote until then is kept). The child is always
// reaped; no descriptor of ours leaks into it.
RunResult run(const std::string& path, const std::vector<std::string>& args,
              const std::stop_token& stop = {},
              std::chrono::milliseconds timeLimit = std::chrono::milliseconds::zero());

// "exit status N" / "signal: <description>" for a wait status.
Error exitError(int waitStatus);

// Where one output stream of a child goes.
enum class ChildOutput { Discard, Pipe };

// A started child process. Until it has been reaped its process ID cannot be
// reused, so kill() from any thread only ever reaches this child. A child
// still unreaped at destruction is killed and reaped, so none outlives its
// owner.
class Child {
 public:
  // Starts `path` with `args` (argv[0] is the path itself), standard input
  // from /dev/null, standard output and error as asked. Descriptors of ours
  // never reach the child. Fails as ErrorKind::Start with
  // "fork/exec <path>: <reason>".
  static Result<Child> spawn(const std::string& path, const std::vector<std::string>& args,
                             ChildOutput out, ChildOutput err);

  Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;
  // Read ends of the piped streams; empty for discarded ones or once taken.
  UniqueFd takeStdout();
  UniqueFd takeStderr();

  // Sends SIGKILL unless the child has been reaped. Safe against a
  // concurrent wait(). False when nothing was sent.
  bool kill();
  // Waits for the end and reaps; returns the wait status. Later calls
  // return the same status. Failures of the wait itself are reported as
  // an Error.
  Result<int> wait();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace kivo::util
