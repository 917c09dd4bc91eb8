// The commands of the kivo program, each built by its own file and attached
// to the root in root.cpp.
#pragma once

#include <memory>

#include "cmd/command.hpp"

namespace kivo::cmd {

std::unique_ptr<Command> newAddCmd();
std::unique_ptr<Command> newHostidCmd();
std::unique_ptr<Command> newNotifyCmd();
std::unique_ptr<Command> newReloadCmd();
std::unique_ptr<Command> newServeCmd();
std::unique_ptr<Command> newUserCmd();

// The reload action, which `add` runs after storing a file. It always ends
// the program.
ActionResult reloadLicenses(Invocation& inv);

}  // namespace kivo::cmd
