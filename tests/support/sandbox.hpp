// Test fixtures: a throw-away appliance root with the stand-in license server,
// and running a program to completion with its output captured.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rlm/paths.hpp"

namespace kivo::test {

struct Outcome;

// A folder laid out like an appliance: <root>/usr/brivex/bin/{rlm,rlmutil}
// (copies of the stand-in) and an empty <root>/usr/brivex/licenses.
class Sandbox {
 public:
  // A fresh folder under the system's temporary directory, removed at the end.
  Sandbox();
  // The fixed root of the sandbox executable, emptied and laid out anew.
  explicit Sandbox(const std::string& root);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& root() const { return root_; }
  rlm::Paths paths() const { return rlm::Paths::underRoot(root_); }
  std::string binDir() const { return root_ + "/usr/brivex/bin"; }
  std::string licenseDir() const { return root_ + "/usr/brivex/licenses"; }

  // Writes a file (relative to the root), creating folders as needed.
  void writeFile(const std::string& relative, const std::string& content) const;
  std::string readFile(const std::string& relative) const;
  // Names in the license directory, sorted.
  std::vector<std::string> licenseFiles() const;

  // Makes the stand-in misbehave: `command` "rlm" names the server's fault
  // file, any other a utility command's (rlmstat, rlmhostid, rlmreread,
  // rlmdown, standin). `content` is key=value lines; see standin/README.md.
  void setFault(const std::string& command, const std::string& content) const;
  void clearFault(const std::string& command) const;
  // Runs the sandbox's rlmutil with `args` to completion.
  Outcome standinUtil(const std::vector<std::string>& args) const;

 private:
  void layOut();
  std::string root_;
  bool remove_ = true;
};

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128+signal
};

// The sandbox's stand-in license server running in the background, started
// the way the supervisor starts it. Its two output streams are collected as
// they arrive. It is killed and reaped when the object goes; it also ends by
// itself when this process does.
class StandinServer {
 public:
  // Starts it and waits until it listens or has ended.
  explicit StandinServer(const Sandbox& box);
  ~StandinServer();
  StandinServer(const StandinServer&) = delete;
  StandinServer& operator=(const StandinServer&) = delete;

  std::string out() const;
  std::string err() const;
  // Waits until its standard output holds `text`; false if it ended or
  // `limit` passed first.
  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // The same for its standard error.
  bool waitForError(const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits for its end and for the last of its output: the exit status or
  // 128+signal; -1 if it still runs after `limit` (a guard against hanging,
  // not a speed check).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  int pid() const { return pid_; }

 private:
  struct Capture;
  bool waitFor(const std::string& text, bool stdErr, std::chrono::milliseconds limit) const;
  int pid_ = -1;
  int status_ = -1;
  std::unique_ptr<Capture> capture_;
};

// Runs argv[0] (absolute) with the arguments, the current environment plus
// `env`, standard input from /dev/null; waits for it to end.
Outcome runProgram(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env = {});

// Running processes whose program is `path` (by argv[0]).
std::vector<int> processesOf(const std::string& path);

}  // namespace kivo::test
