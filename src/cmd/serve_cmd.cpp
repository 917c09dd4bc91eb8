/*
 * Declares the flags of `serve` and, when the command runs, reads them back by name into the
 * struct that runServe takes. The names tie the two functions together: renaming a flag means
 * changing both.
 */
#include "cmd/commands.hpp"
#include "cmd/serve.hpp"

namespace kivo::cmd {
namespace {

ActionResult serve(Invocation& inv) {
  // Positional arguments are accepted and ignored.
  ServeFlags flags;
  flags.bind = inv.flags.textValue("bind");
  flags.port = inv.flags.integerValue("port");
  flags.noPassword = inv.flags.switchValue("no-password");
  flags.sampleInterval = inv.flags.integerValue("sample-interval");
  // Serving only ends on failure, which runServe has already reported.
  return ActionResult::exitWith(runServe(flags));
}

}  // namespace

std::unique_ptr<Command> newServeCmd() {
  auto serveCmd = std::make_unique<Command>(
      "serve", "Run the KIVO web interface",
      "Run the KIVO web server to help manage licenses for Brivex software.");
  serveCmd->action = serve;
  // Defaults come from the struct's own initialisers, such as port 5050, so they are set in one
  // place.
  const ServeFlags defaults;
  serveCmd->addText("bind", 'b', defaults.bind, "The IP address to bind to");
  serveCmd->addInteger("port", 'p', defaults.port, "The TCP port to listen on");
  // The 0 in the letter's place means the flag has only its long form.
  serveCmd->addSwitch("no-password", 0, "Do not require a password for access");
  serveCmd->addInteger("sample-interval", 0, defaults.sampleInterval,
                       "Seconds between samples of license usage (0: none)");
  return serveCmd;
}

}  // namespace kivo::cmd
