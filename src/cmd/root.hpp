// The command tree of the kivo program.
#pragma once

#include <memory>

namespace kivo::cmd {

class Command;

// The program's version, shown by `kivo --version` (from the VERSION file).
extern const char* const Version;

// The root command `kivo` with every sub-command attached.
std::unique_ptr<Command> newRootCmd();

// Runs the root command over the process's arguments. Returns the process's
// exit status (0, or 1 after a reported error, or the status a command
// chose for itself).
int Execute(int argc, char** argv);

}  // namespace kivo::cmd
