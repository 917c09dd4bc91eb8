// Runs outside programs as child processes.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace kivo::proc {

struct RunResult {
  std::string output;  // everything the child wrote to its standard output
  Error error;         // empty on exit status 0; ExitStatus or Start otherwise
};

// Runs `path` (absolute; PATH is never searched) with `args`, standard input
// from /dev/null, standard error discarded, and collects standard output.
// When `stop` is requested before the child ends, the child is killed with
// SIGKILL and the run fails like one ended by a signal ("signal: killed").
// A stop already requested makes the run fail at once with "context canceled".
// The child is always reaped; no descriptor of ours leaks into it.
RunResult run(const std::string& path, const std::vector<std::string>& args,
              std::stop_token stop = {});

// "exit status N" / "signal: <description>" for a wait status.
Error exitError(int waitStatus);

}  // namespace kivo::proc
