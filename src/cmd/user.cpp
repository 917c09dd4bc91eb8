// `kivo user`: the named accounts from the appliance's shell. The running
// service sees each change at its next request (it re-reads the file when
// the file changed), so no restart is needed.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include "api/accounts.hpp"
#include "api/auth.hpp"
#include "cmd/commands.hpp"
#include "cmd/installed_paths.hpp"
#include "cmd/shell_trail.hpp"
#include "util/json_writer.hpp"
#include "util/utf8.hpp"

namespace kivo::cmd {
namespace {

// Exit statuses, as the manual page lists them.
constexpr int kBadInput = 1;    // a bad name, role or password (or wrong use)
constexpr int kNoAccount = 2;   // no account of that name
constexpr int kNameInUse = 3;   // add: the name is taken
constexpr int kFileFailed = 4;  // the accounts file could not be read or written
constexpr std::size_t kMaxPasswordLine = 4096;

ActionResult failWith(Invocation& inv, int status, std::string_view message) {
  inv.io.err("Error: " + std::string(message) + "\n");
  return ActionResult::exitWith(status);
}

// The change's row in the trail, as the service records the same change
// made through its API: ok, or failed with the reason the shell was told.
// What never reached the accounts (a password not typed, a role
// misspelt) is no change and leaves no row.
void recordChange(const Invocation& inv, std::string_view action, const std::string& name,
                  const util::Error& failure = {}) {
  constexpr std::size_t kReasonLimit = 255;
  store::Event e;
  e.action = action;
  if (api::validAccountName(name)) e.target = name;
  e.outcome = failure ? "failed" : "ok";
  if (failure) e.reason = util::utf8Prefix(failure.message(), kReasonLimit);
  ShellTrail(inv.io).record(e);
}

ActionResult failWith(Invocation& inv, const api::AccountChange& c) {
  const int status = c.problem == api::AccountProblem::Invalid   ? kBadInput
                     : c.problem == api::AccountProblem::Unknown ? kNoAccount
                     : c.problem == api::AccountProblem::InUse   ? kNameInUse
                                                                 : kFileFailed;
  return failWith(inv, status, c.error.message());
}

// Records the change's outcome, then says a refusal as failWith does.
ActionResult recorded(Invocation& inv, std::string_view action, const std::string& name,
                      const api::AccountChange& c) {
  const bool ok = c.problem == api::AccountProblem::None;
  recordChange(inv, action, name, ok ? util::Error() : c.error);
  return ok ? ActionResult() : failWith(inv, c);
}

// A refusal of the built-in account, recorded like the service's.
ActionResult refuseBuiltin(Invocation& inv, std::string_view action, std::string_view message) {
  recordChange(inv, action, std::string(api::kSharedAccount), util::Error(std::string(message)));
  return failWith(inv, kBadInput, message);
}

// Echo off for as long as it lives, restored on every way out. Applied at
// once (not after flushing), so a password pasted ahead of the prompt is
// kept rather than silently dropped.
class NoEcho {
 public:
  explicit NoEcho(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = ::tcsetattr(fd_, TCSANOW, &quiet) == 0;
  }
  ~NoEcho() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// One line from standard input, without its line end; nullopt at once on
// end of input, or with `tooLong` set past kMaxPasswordLine bytes.
std::optional<std::string> readLine(bool& tooLong) {
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') break;
    if (line.size() == kMaxPasswordLine) {
      tooLong = true;
      return std::nullopt;
    }
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The new password: typed twice without echo at a terminal, else the first
// line of standard input (a pipe, a file).
util::Result<std::string> readPassword(Invocation& inv) {
  bool tooLong = false;
  if (!::isatty(STDIN_FILENO)) {
    auto line = readLine(tooLong);
    if (tooLong) return util::Error("the password is longer than 4096 bytes");
    if (!line) return util::Error("no password on standard input");
    return std::move(*line);
  }
  const NoEcho quiet(STDIN_FILENO);
  inv.io.err("New password: ");
  auto first = readLine(tooLong);
  if (!first) return util::Error(tooLong ? "the password is too long" : "no password given");
  inv.io.err("Retype new password: ");
  auto second = readLine(tooLong);
  if (!second || *second != *first) return util::Error("the passwords do not match");
  return std::move(*first);
}

util::Error oneName(const Invocation& inv, std::size_t count, std::string_view what) {
  if (inv.args.size() != count) return util::Error("please give " + std::string(what));
  return {};
}

std::optional<api::Role> roleOf(Invocation& inv, const std::string& text) {
  auto role = api::parseRole(text);
  if (!role) failWith(inv, kBadInput, "the role must be viewer, operator or admin");
  return role;
}

std::string when(std::int64_t seconds) {
  if (seconds <= 0) return "never";
  return util::rfc3339(util::SysSeconds(std::chrono::seconds(seconds)));
}

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

api::AccountFile accounts() {
  return api::AccountFile(installedAccounts());
}

ActionResult addUser(Invocation& inv) {
  const std::string& name = inv.args[0];
  const std::string roleText = inv.flags.textValue("role");
  const auto role = api::parseRole(roleText);
  if (!role) return failWith(inv, kBadInput, "the role must be viewer, operator or admin");
  if (!api::validAccountName(name) || name == api::kSharedAccount) {
    // Said before the password is asked for.
    return recorded(inv, "account-add", name, accounts().add(name, *role, "", 0));
  }
  auto password = readPassword(inv);
  if (!password) return failWith(inv, kBadInput, password.error().message());
  const api::AccountChange c =
      accounts().add(name, *role, *password, static_cast<std::int64_t>(std::time(nullptr)));
  if (ActionResult r = recorded(inv, "account-add", name, c); r.exitStatus()) return r;
  inv.io.out("Added " + name + " as " + std::string(api::roleName(*role)) + ".\n");
  return {};
}

ActionResult passwdUser(Invocation& inv) {
  const std::string& name = inv.args[0];
  if (name == api::kSharedAccount)
    return refuseBuiltin(inv, "account-password",
                         "the password of admin is the shared password: change it in the web "
                         "interface");
  auto file = accounts();
  if (!file.find(name)) {
    const std::string unknown = "no account named " + name;
    recordChange(inv, "account-password", name, util::Error(unknown));
    return failWith(inv, kNoAccount, unknown);
  }
  auto password = readPassword(inv);
  if (!password) return failWith(inv, kBadInput, password.error().message());
  const api::AccountChange c = file.change(name, std::nullopt, *password);
  if (ActionResult r = recorded(inv, "account-password", name, c); r.exitStatus()) return r;
  inv.io.out("Password of " + name + " changed; its sessions have ended.\n");
  return {};
}

ActionResult roleUser(Invocation& inv) {
  const std::string& name = inv.args[0];
  const auto role = roleOf(inv, inv.args[1]);
  if (!role) return ActionResult::exitWith(kBadInput);
  if (name == api::kSharedAccount)
    return refuseBuiltin(inv, "account-role", "the built-in account admin is always an admin");
  const api::AccountChange c = accounts().change(name, *role, std::nullopt);
  if (ActionResult r = recorded(inv, "account-role", name, c); r.exitStatus()) return r;
  inv.io.out(name + " is now " + std::string(api::roleName(*role)) +
             "; its sessions have ended.\n");
  return {};
}

ActionResult removeUser(Invocation& inv) {
  const std::string& name = inv.args[0];
  if (name == api::kSharedAccount)
    return refuseBuiltin(inv, "account-remove", "the built-in account admin cannot be removed");
  const api::AccountChange c = accounts().remove(name);
  if (ActionResult r = recorded(inv, "account-remove", name, c); r.exitStatus()) return r;
  inv.io.out("Removed " + name + "; its sessions have ended.\n");
  return {};
}

ActionResult listUsers(Invocation& inv) {
  auto file = accounts();
  auto list = file.list();
  if (!list) return failWith(inv, kFileFailed, list.error().message());
  constexpr std::size_t kName = 20, kRole = 10, kTime = 22;
  std::string out =
      padded("NAME", kName) + padded("ROLE", kRole) + padded("CREATED", kTime) + "LAST SIGN-IN\n";
  out += padded(std::string(api::kSharedAccount), kName) + padded("admin", kRole) +
         padded("built-in", kTime) + "-\n";
  for (const api::Account& a : *list)
    out += padded(a.name, kName - 1) + ' ' + padded(std::string(api::roleName(a.role)), kRole) +
           padded(when(a.created), kTime) + when(a.lastLogin) + "\n";
  inv.io.out(out);
  return {};
}

std::unique_ptr<Command> leaf(std::string use, std::string shortText, std::string longText,
                              std::size_t args, std::string what, Action action) {
  auto c = std::make_unique<Command>(std::move(use), std::move(shortText), std::move(longText));
  c->checkArgs = [args, what = std::move(what)](const Invocation& inv) {
    return oneName(inv, args, what);
  };
  c->action = std::move(action);
  return c;
}

}  // namespace

std::unique_ptr<Command> newUserCmd() {
  auto userCmd = std::make_unique<Command>(
      "user", "Manage the named accounts of the web interface",
      "Manage the named accounts of the web interface. Each has a role: viewer (looks),\n"
      "operator (also starts, stops and rereads the license server, uploads, enables and\n"
      "disables license files) or admin (also retires license files and manages\n"
      "accounts). The shared password is the built-in account admin. The running service\n"
      "sees every change at once; a change of role or password, or a removal, ends the\n"
      "account's sessions.\n"
      "\n"
      "Passwords are read from standard input (a prompt without echo at a terminal)\n"
      "and are at least 8 characters long.");
  auto add = leaf("add <name>", "Add an account",
                  "Add an account with a role, reading its password from standard input.", 1,
                  "an account name", addUser);
  add->addText("role", 'r', "viewer", "The role: viewer, operator or admin");
  userCmd->addCommand(std::move(add));
  userCmd->addCommand(leaf("passwd <name>", "Set an account's password",
                           "Set an account's password, reading it from standard input.", 1,
                           "an account name", passwdUser));
  userCmd->addCommand(leaf("list", "List the accounts",
                           "List the accounts with their role, creation and last sign-in (UTC).", 0,
                           "no arguments", listUsers));
  userCmd->addCommand(leaf("role <name> <role>", "Change an account's role",
                           "Change an account's role to viewer, operator or admin.", 2,
                           "an account name and a role", roleUser));
  userCmd->addCommand(leaf("remove <name>", "Remove an account", "Remove an account.", 1,
                           "an account name", removeUser));
  return userCmd;
}

}  // namespace kivo::cmd
