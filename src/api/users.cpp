/*
 * Answers the requests about accounts: who is signed in, and the list, addition, change and
 * removal of accounts. The handlers decode the request, leave the work to the AccountFile and turn
 * its AccountChange into the account as JSON or an error status. The built-in account is put
 * together from the password file's time instead of being read from the account file, so it takes
 * a separate path in the list and in changes. On the way the handlers add the target, and for
 * changes the action, to req.params for the activity trail.
 */
#include "api/users.hpp"

#include <sys/stat.h>

#include <optional>

#include "api/accounts.hpp"
#include "api/activity.hpp"
#include "api/auth.hpp"
#include "api/server.hpp"
#include "http/json_request.hpp"
#include "store/store.hpp"
#include "util/json_writer.hpp"

namespace kivo::api {

namespace {

// Account times are whole seconds since the Unix epoch.
std::string timeText(std::int64_t seconds) {
  return util::rfc3339(util::SysSeconds(std::chrono::seconds(seconds)));
}

void writeAccount(util::JsonWriter& w, const Account& a, bool builtin) {
  w.beginObject();
  w.key("name").string(a.name);
  w.key("role").string(roleName(a.role));
  w.key("created").string(timeText(a.created));
  w.key("last_login");
  // Zero stands for no login and must not show up as a date in 1970.
  if (a.lastLogin > 0)
    w.string(timeText(a.lastLogin));
  else
    w.null();
  w.key("builtin").boolean(builtin);
  w.endObject();
}

// Only a change of the shared password passes builtin as true.
void answerAccount(http::Response& res, const Account& a, bool builtin = false) {
  util::JsonWriter w;
  writeAccount(w, a, builtin);
  res.json(w.take());
}

// The built-in account: the shared password's. Its creation is the
// password file's last change, the best the appliance knows.
Account builtinAccount(const Server& s) {
  Account a;
  a.name = kSharedAccount;
  a.role = Role::Admin;
  struct stat st {};
  // When the password file cannot be read, created keeps the default of Account and the account is
  // still listed.
  if (::stat(s.installation().paths.passwordFile().c_str(), &st) == 0) a.created = st.st_mtime;
  return a;
}

// Answers a failed change with the status its kind calls for.
void answerProblem(http::Response& res, const AccountChange& c) {
  // Any kind not named here ends as 500, and so would None: callers test for None first.
  const unsigned status = c.problem == AccountProblem::Invalid   ? 400
                          : c.problem == AccountProblem::InUse   ? 409
                          : c.problem == AccountProblem::Unknown ? 404
                                                                 : 500;
  res.error(status, c.error.message());
}

// The account a {name} route names, or none with the answer written. The
// built-in account is refused here: it is never removed, and a change of it
// is only a new shared password (putUser).
AccountFile* accountsFor(Server& s, http::Request& req, http::Response& res, std::string& name) {
  name = req.param("name");
  // Only a valid name becomes the trail's target, so arbitrary text from the path does not get in.
  // It is added before the checks, so a refused request carries it too.
  if (validAccountName(name)) req.params.emplace_back(kActivityTarget, name);
  // The message speaks of removal because putUser() handles this name before it calls here; only
  // deleteUser() gets this far with it.
  if (name == kSharedAccount) {
    res.error(400, "the built-in account admin cannot be removed");
    return nullptr;
  }
  // Without an account file the built-in account is the only one, so any other name is unknown.
  if (!s.accountFile()) {
    res.error(404, "no account named " + name);
    return nullptr;
  }
  return s.accountFile();
}

}  // namespace

// A request that carries no user name is reported as the shared account; the role is taken from
// the request as it stands.
void getMe(Server&, http::Request& req, http::Response& res) {
  std::string_view user = req.param(kActivityUser);
  if (user.empty()) user = kSharedAccount;
  util::JsonWriter w;
  w.beginObject();
  w.key("user").string(user);
  w.key("role").string(req.param(kSessionRole));
  w.endObject();
  res.json(w.take());
}

void getUsers(Server& s, http::Request&, http::Response& res) {
  std::vector<Account> accounts;
  // Having no account file is not an error: the list then holds just the built-in account. A file
  // that cannot be read is one, and gives 500 rather than a list that looks complete.
  if (AccountFile* file = s.accountFile()) {
    auto listed = file->list();
    if (!listed) {
      res.error(500, "unable to read the accounts: " + listed.error().message());
      return;
    }
    accounts = std::move(*listed);
  }
  util::JsonWriter w;
  w.beginObject().key("users").beginArray();
  writeAccount(w, builtinAccount(s), true);
  for (const Account& a : accounts) writeAccount(w, a, false);
  w.endArray().endObject();
  res.json(w.take());
}

void postUsers(Server& s, http::Request& req, http::Response& res) {
  std::string name;
  std::string role;
  std::string password;
  auto body = http::JsonObject::fromBody(*req.body);
  // The first error is kept and skips the later reads. This also protects body, which may only be
  // dereferenced when decoding succeeded, as a failed decode has already set err.
  util::Error err = body ? body->getString("name", name) : body.error();
  if (!err) err = body->getString("role", role);
  if (!err) err = body->getString("password", password);
  if (err) {
    res.error(400, "Unable to decode request: " + err.message());
    return;
  }
  if (validAccountName(name)) req.params.emplace_back(kActivityTarget, name);
  const auto parsed = parseRole(role);
  if (!parsed) {
    res.error(400, "the role must be viewer, operator or admin");
    return;
  }
  if (!s.accountFile()) {
    res.error(500, "accounts cannot be added here");
    return;
  }
  // The name was not refused above, so an invalid one is left to add(), and the problem it reports
  // picks the status.
  const AccountChange added =
      s.accountFile()->add(name, *parsed, password, static_cast<std::int64_t>(std::time(nullptr)));
  if (added.problem != AccountProblem::None) return answerProblem(res, added);
  answerAccount(res, added.account);
}

namespace {

// The built-in account: its role stays, its password is the shared one,
// which an admin may set as the password dialog's change does, with the
// same rules and the same sessions ended.
void putSharedAccount(Server& s, http::Request& req, http::Response& res,
                      const std::optional<std::string>& role,
                      const std::optional<std::string>& password) {
  // Both entries go in before any check, so each refusal below carries them as well.
  req.params.emplace_back(kActivityTarget, kSharedAccount);
  req.params.emplace_back(kActivityAction, role ? "account-role" : "account-password");
  // A role refuses the whole request, even the built-in account's own role, and a password sent
  // along with it is not set.
  if (role) {
    res.error(400, "the built-in account admin is always an admin");
    return;
  }
  if (!password) {
    res.error(400, "nothing to change: give the shared password");
    return;
  }
  if (!s.requireAuth()) {
    res.error(400, "this service asks for no password");
    return;
  }
  // On false nothing more is written here, as replaceSharedPassword() was given the response to
  // answer. On success the account is built afresh, because its created time follows the password
  // file.
  if (replaceSharedPassword(s, req, res, std::nullopt, *password))
    answerAccount(res, builtinAccount(s), true);
}

}  // namespace

void putUser(Server& s, http::Request& req, http::Response& res) {
  // Optional, to tell a field left out from one given empty: an empty password still counts as a
  // change and goes on to change().
  std::optional<std::string> role;
  std::optional<std::string> password;
  auto body = http::JsonObject::fromBody(*req.body);
  util::Error err = body ? body->getString("role", role) : body.error();
  if (!err) err = body->getString("password", password);
  if (err) {
    res.error(400, "Unable to decode request: " + err.message());
    return;
  }
  // Must come before accountsFor(), which refuses this name.
  if (req.param("name") == kSharedAccount) return putSharedAccount(s, req, res, role, password);
  std::string name;
  AccountFile* file = accountsFor(s, req, res, name);
  if (!file) return;
  std::optional<Role> newRole;
  if (role) {
    newRole = parseRole(*role);
    if (!newRole) {
      res.error(400, "the role must be viewer, operator or admin");
      return;
    }
  }
  if (!newRole && !password) {
    res.error(400, "nothing to change: give a role, a password or both");
    return;
  }
  // The trail names what changed; both in one request make two rows.
  req.params.emplace_back(kActivityAction, newRole ? "account-role" : "account-password");
  // An empty optional leaves that part as it is. The view points into password, which outlives the
  // call.
  const AccountChange changed = file->change(
      name, newRole, password ? std::optional<std::string_view>(*password) : std::nullopt);
  if (changed.problem != AccountProblem::None) return answerProblem(res, changed);
  // The request carries one action, and with both changes that is "account-role"; the password's
  // row is therefore written here, after the change has succeeded, which is why "ok" is fixed.
  if (newRole && password && s.store())
    s.store()->record({activityAddress(req), "account-password", name, "ok",
                       std::string(req.param(kActivityUser)), ""});
  answerAccount(res, changed.account);
}

// Sets no action, unlike putUser(), where one route covers two kinds of change.
void deleteUser(Server& s, http::Request& req, http::Response& res) {
  std::string name;
  AccountFile* file = accountsFor(s, req, res, name);
  if (!file) return;
  const AccountChange removed = file->remove(name);
  if (removed.problem != AccountProblem::None) return answerProblem(res, removed);
  res.text("Account removed.");
}

}  // namespace kivo::api
