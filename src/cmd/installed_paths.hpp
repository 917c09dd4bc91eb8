// The install paths of this build of the program.
#pragma once

#include <string>

#include "rlm/paths.hpp"

namespace kivo::cmd {

// The shipped program answers the fixed paths under "/"; the sandbox build
// answers the same paths under a folder fixed when it was built.
rlm::Paths installedPaths();
// The history database (usage and activity) of this build.
std::string installedDatabase();
// The named accounts of this build.
std::string installedAccounts();
// The notices' settings, the rules' state and the notices not yet delivered.
std::string installedNotifySettings();
std::string installedNotifyState();
std::string installedNotifyQueue();

}  // namespace kivo::cmd
