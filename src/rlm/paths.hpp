// Where the license server programs and the license directory live.
#pragma once

#include <string>

namespace kivo::rlm {

// The library takes its paths as values so tests can point it at a sandbox;
// the shipped program always uses the defaults (see cmd/installed_paths).
struct Paths {
  std::string rlm = "/usr/brivex/bin/rlm";
  std::string rlmutil = "/usr/brivex/bin/rlmutil";
  std::string licenseDir = "/usr/brivex/licenses";

  std::string passwordFile() const { return licenseDir + "/passwd"; }

  // All four paths under `root` (the shipped program's root is "").
  static Paths underRoot(const std::string& root) {
    return Paths{root + "/usr/brivex/bin/rlm", root + "/usr/brivex/bin/rlmutil",
                 root + "/usr/brivex/licenses"};
  }
};

// The license server's address as given to the utility.
inline constexpr const char* kServerAddress = "5053@localhost";

}  // namespace kivo::rlm
