#include "cmd/commands.hpp"
#include "cmd/installed_paths.hpp"
#include "rlm/rlm.hpp"

namespace kivo::cmd {
namespace {

ActionResult showHostid(Invocation& inv) {
  // Words after `hostid` are accepted and ignored.
  auto hostid = rlm::Hostid(std::stop_token{}, installedPaths());
  if (!hostid) {
    // Deliberately without a line end: the established output format.
    inv.io.out("Error displaying Host-ID: " + hostid.error().message());
    return ActionResult::exitWith(1);
  }
  // The host ID may carry the utility's own line end, which then shows as
  // an empty line; it is printed as obtained.
  inv.io.out(*hostid + "\n");
  return {};
}

}  // namespace

std::unique_ptr<Command> newHostidCmd() {
  auto hostidCmd = std::make_unique<Command>("hostid", "Display the Host-ID of the machine");
  hostidCmd->action = showHostid;
  return hostidCmd;
}

}  // namespace kivo::cmd
