#include "cmd/commands.hpp"
#include "cmd/installed_paths.hpp"
#include "rlm/rlm.hpp"

namespace kivo::cmd {

ActionResult reloadLicenses(Invocation& inv) {
  const util::RunResult reread = rlm::Reread(inv.stop, installedPaths());
  // The utility's own words are the report, whatever the outcome.
  inv.io.out(reread.output + "\n");
  if (!reread.error) return ActionResult::exitWith(0);
  // The utility's status passes through, so scripts see what it said; one
  // ended by a signal counts as -1, which the system shows as 255.
  if (reread.error.kind() == util::ErrorKind::ExitStatus) {
    return ActionResult::exitWith(reread.error.code() < 0 ? 255 : reread.error.code());
  }
  // The utility could not be run at all, so there is no status of its own
  // to pass on: this is a plain failure.
  return ActionResult::exitWith(1);
}

std::unique_ptr<Command> newReloadCmd() {
  auto reloadCmd = std::make_unique<Command>(
      "reload", "Reload the license directory",
      "Instruct the underlying license server to reread its license directory for any changes.");
  reloadCmd->action = reloadLicenses;
  return reloadCmd;
}

}  // namespace kivo::cmd
