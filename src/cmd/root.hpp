// The command tree of the kivo program.
#pragma once

namespace kivo::cmd {

// Runs the root command over the process's arguments. Returns the process's
// exit status (0, or 1 after a reported error); some commands end the process
// themselves.
int Execute(int argc, char** argv);

}  // namespace kivo::cmd
