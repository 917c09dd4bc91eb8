#include "cmd/root.hpp"

#include <string>
#include <vector>

#include "cmd/command.hpp"
#include "cmd/commands.hpp"

namespace kivo::cmd {

const char* const Version = KIVO_VERSION;

std::unique_ptr<Command> newRootCmd() {
  auto rootCmd = std::make_unique<Command>(
      "kivo", "The Brivex License App",
      "The Brivex License App manages and supports licenses for Nimbrel.");
  rootCmd->version = Version;
  // Lists are sorted by name, so the order here does not show.
  rootCmd->addCommand(newAddCmd());
  rootCmd->addCommand(newHostidCmd());
  rootCmd->addCommand(newNotifyCmd());
  rootCmd->addCommand(newReloadCmd());
  rootCmd->addCommand(newServeCmd());
  rootCmd->addCommand(newUserCmd());
  return rootCmd;
}

int Execute(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto rootCmd = newRootCmd();
  // Shell commands are never cancelled: the default token never stops.
  return runCommand(*rootCmd, args, Streams::standard(), std::stop_token{});
}

}  // namespace kivo::cmd
