// Test fixtures: a throw-away appliance root with the stand-in license server,
// and running a program to completion with its output captured.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "rlm/paths.hpp"

namespace kivo::test {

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

// Runs argv[0] (absolute) with the arguments, the current environment plus
// `env`, standard input from /dev/null; waits for it to end.
Outcome runProgram(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env = {});

}  // namespace kivo::test
