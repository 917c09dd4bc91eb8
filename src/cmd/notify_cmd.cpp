// `kivo notify test`: a test notice to every channel of the saved settings,
// each channel's outcome on its own line.
#include <unistd.h>

#include <cstring>
#include <optional>

#include "api/notifications.hpp"
#include "cmd/commands.hpp"
#include "cmd/installed_paths.hpp"
#include "cmd/shell_trail.hpp"
#include "notify/notifier.hpp"

namespace kivo::cmd {
namespace {

ActionResult notifyTest(Invocation& inv) {
  notify::NotifierOptions options;
  options.settingsPath = installedNotifySettings();
  options.statePath = installedNotifyState();
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) std::strcpy(name, "localhost");
  options.appliance.host = name;
  auto settings = notify::loadSettings(options.settingsPath);
  if (!settings) {
    inv.io.err(settings.error().message() + "\n");
    return ActionResult::exitWith(1);
  }
  auto notifier = notify::Notifier::New(std::move(options));
  if (!notifier) {
    inv.io.err(notifier.error().message() + "\n");
    return ActionResult::exitWith(1);
  }
  auto sent = (*notifier)->sendTest(inv.stop);
  if (!sent) {
    inv.io.err(sent.error().message() + "\n");
    return ActionResult::exitWith(1);
  }
  if (sent->empty()) {
    inv.io.err("No channel is set up: add an e-mail relay or a webhook in the console first.\n");
    return ActionResult::exitWith(1);
  }
  // Each channel's outcome in the trail, as the service records its own;
  // the service runs as root and so does the shell that may write its file.
  ShellTrail trail(inv.io);
  for (const auto& d : *sent) api::recordDelivery(trail, d);
  bool allSent = true;
  for (const auto& d : *sent) {
    allSent = allSent && d.outcome == "ok";
    inv.io.out(d.channel + " " + d.target + ": " + d.outcome +
               (d.reason.empty() ? "" : " (" + d.reason + ")") + "\n");
  }
  return ActionResult::exitWith(allSent ? 0 : 1);
}

}  // namespace

std::unique_ptr<Command> newNotifyCmd() {
  auto notifyCmd = std::make_unique<Command>("notify", "Notices by e-mail and webhook",
                                             "Check the channels that notices are sent through.");
  auto test = std::make_unique<Command>(
      "test", "Send a test notice to every channel",
      "Send a test notice to the e-mail recipients and every webhook of the saved settings, and "
      "print each channel's outcome.");
  test->action = notifyTest;
  notifyCmd->addCommand(std::move(test));
  return notifyCmd;
}

}  // namespace kivo::cmd
