#include "api/auth.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include "api/activity.hpp"
#include "api/server.hpp"
#include "http/json_request.hpp"
#include "util/atomic_file.hpp"
#include "util/bcrypt.hpp"
#include "util/read_file.hpp"

namespace kivo::api {

static_assert(LoginThrottle::kMaxDevices >= CookieStore::kMaxDevices,
              "every remembered device has a lane of its own");

namespace {

constexpr int kBcryptCost = 10;
constexpr mode_t kPasswordFileMode = 0640;

std::int64_t nowSeconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// Replaced through a temporary file and a rename: a crash or a full disk
// leaves the old hash in place, never an empty or cut file that would lock
// everyone out. The replacement takes over the old file's mode and owner.
util::Error writePasswordFile(const std::string& path, std::string_view hash) {
  struct stat old {};
  bool exists = true;
  if (::stat(path.c_str(), &old) != 0) {
    if (errno != ENOENT) return util::Error::fromErrno("stat", path, errno);
    exists = false;
  }
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto file = util::AtomicFile::create(dir.empty() ? "/" : dir, name, kPasswordFileMode);
  if (!file) return file.error();
  const std::string& temp = file->tempPath();
  if (exists) {
    // Owner first: a change of owner clears set-id bits, which chmod restores.
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::chown(temp.c_str(), old.st_uid, old.st_gid) != 0)
      return util::Error::fromErrno("chown", temp, errno);
    if (::chmod(temp.c_str(), old.st_mode & 07777) != 0)
      return util::Error::fromErrno("chmod", temp, errno);
  }
  if (auto err = file->write(hash)) return err;
  return file->commit(path);
}

// The session cookie of the request: absent, or present and accepted or
// rejected by the store.
struct SessionLookup {
  bool present = false;
  util::Error rejected;
  Session session;
  Role role = Role::Admin;
};

SessionLookup lookUpSession(const Server& s, const http::Request& req) {
  SessionLookup out;
  std::string value;
  out.present = req.cookie(sessionName, value);
  if (!out.present) return out;
  auto opened = s.sessions().openAt(value, nowSeconds());
  if (!opened) {
    out.rejected = opened.error();
    return out;
  }
  out.session = std::move(*opened);
  if (out.session.account == kSharedAccount) return out;
  // A named account's session lasts as long as the account keeps the
  // stamp it had at sign-in; its role is the one it has now.
  const auto account =
      s.accountDirectory() ? s.accountDirectory()->find(out.session.account) : std::nullopt;
  if (!account || account->stamp != out.session.stamp)
    out.rejected = util::Error("the session has ended");
  else
    out.role = account->role;
  return out;
}

// Sets the cookie and answers `done`; when no cookie could be made, answers
// 500 "<failure>: <cause>" instead.
void answerWithCookie(http::Response& res, util::Result<std::string> cookie,
                      std::string_view failure, std::string_view done) {
  if (!cookie) {
    res.error(500, std::string(failure) + ": " + cookie.error().message());
    return;
  }
  res.addHeader("Set-Cookie", std::move(*cookie));
  res.text(done);
}

}  // namespace

util::Error Server::initPassword() {
  std::scoped_lock lock(mu_);
  const std::string path = installation_.paths.passwordFile();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return util::Error::fromErrno("stat", path, errno);
    // An empty initial password would leave the API open to anyone while it
    // looks protected; it counts as none.
    const auto& initial = installation_.initialPassword;
    if (!initial || initial->empty())
      return util::Error("no password file " + path +
                         " and no initial password set (KIVO_INITIAL_PASSWORD)");
    return savePassword(*initial);
  }
  auto content = util::readFile(path);
  if (!content) return content.error();
  // Taken as it stands: a hash followed by a line end is no bcrypt hash, and
  // every login fails rather than the file being silently repaired.
  password_ = std::move(*content);
  return {};
}

util::Error Server::savePassword(std::string_view password) {
  auto hash = util::bcryptHash(password, kBcryptCost);
  if (!hash) return hash.error();
  if (auto err = writePasswordFile(installation_.paths.passwordFile(), *hash)) return err;
  password_ = std::move(*hash);
  return {};
}

// The comparison runs on a copy of the hash, outside the Server lock: a
// check never waits for another's bcrypt, so a known browser's login is not
// held up by the checks that the throttle lets unknown clients make.
bool Server::CheckPassword(std::string_view password) {
  return util::bcryptMatches(passwordHash(), password);
}

util::Error Server::ChangePassword(std::string_view oldPassword, std::string_view newPassword,
                                   std::size_t minLength, ChangeFailure* why) {
  return replacePassword(oldPassword, newPassword, minLength, why);
}

util::Error Server::resetPassword(std::string_view newPassword, std::size_t minLength,
                                  ChangeFailure* why) {
  return replacePassword(std::nullopt, newPassword, minLength, why);
}

util::Error Server::replacePassword(std::optional<std::string_view> oldPassword,
                                    std::string_view newPassword, std::size_t minLength,
                                    ChangeFailure* why) {
  const auto fail = [why](ChangeFailure failure, util::Error e) {
    if (why) *why = failure;
    return e;
  };
  if (why) *why = ChangeFailure::None;
  const std::string checked = passwordHash();
  if (oldPassword && !util::bcryptMatches(checked, *oldPassword))
    return fail(ChangeFailure::OldPassword, util::Error("old password does not match"));
  if (auto problem = passwordProblem(newPassword, minLength))
    return fail(ChangeFailure::NewPassword, std::move(problem));
  std::scoped_lock lock(mu_);
  // Another change went through since the check: the old password given is
  // no longer the one in force, and of two changes from the same old
  // password only the first wins.
  if (oldPassword && password_ != checked)
    return fail(ChangeFailure::OldPassword, util::Error("old password does not match"));
  if (auto err = savePassword(newPassword)) return fail(ChangeFailure::Saving, err);
  return {};
}

std::string Server::passwordHash() const {
  std::scoped_lock lock(mu_);
  return password_;
}

namespace {

// What a request's device cookie names. A named account's device counts as
// unknown once the account is gone or its stamp changed: removing an
// account, changing its role or resetting its password ends its device
// cookies with its sessions.
DeviceMark deviceMarkOf(const Server& s, const http::Request& req) {
  std::string value;
  if (!req.cookie(kDeviceCookieName, value)) return {};
  DeviceMark mark = s.sessions().deviceMarkOf(value, nowSeconds());
  if (mark.id.empty() || mark.account == kSharedAccount) return mark;
  const auto account =
      s.accountDirectory() ? s.accountDirectory()->find(mark.account) : std::nullopt;
  if (!account || account->stamp != mark.stamp) return {};
  return mark;
}

// The device a request's device cookie names, or "" for an unknown client.
std::string deviceOf(const Server& s, const http::Request& req) {
  return deviceMarkOf(s, req).id;
}

// Answers a check the throttle refused with 429 and the wait. The answer is
// held on the connection's timer; the wait it names counts from the answer.
void refuseCheck(http::Response& res, const LoginThrottle::Admission& refused,
                 std::string_view what) {
  res.delay = LoginThrottle::kRefusalHold;
  const std::int64_t wait =
      std::max<std::int64_t>(1, refused.wait - LoginThrottle::kRefusalHold.count());
  res.error(
      429, "too many " + std::string(what) + ", try again in " + std::to_string(wait) + " seconds");
  res.setHeader("Retry-After", std::to_string(wait));
}

// An admitted check, finished on every way out: as a failure unless
// succeeded() was called, so an address never keeps a check that no longer
// runs, nor gains a free one.
class AdmittedCheck {
 public:
  AdmittedCheck(LoginThrottle& throttle, LoginThrottle::Admission admission)
      : throttle_(throttle), admission_(std::move(admission)) {}
  ~AdmittedCheck() { throttle_.finish(admission_, success_, LoginThrottle::Clock::now()); }
  AdmittedCheck(const AdmittedCheck&) = delete;
  AdmittedCheck& operator=(const AdmittedCheck&) = delete;
  void succeeded() { success_ = true; }

 private:
  LoginThrottle& throttle_;
  LoginThrottle::Admission admission_;
  bool success_ = false;
};

}  // namespace

bool knownClient(const Server& s, const http::Request& req) {
  const SessionLookup session = lookUpSession(s, req);
  return (session.present && !session.rejected) || !deviceOf(s, req).empty();
}

http::Middleware LoginRequired(const Server& s) {
  return [&s](http::Handler next) -> http::Handler {
    return [&s, next = std::move(next)](http::Request& req, http::Response& res) {
      const SessionLookup session = lookUpSession(s, req);
      if (session.present && session.rejected) {
        // Tells the browser to drop the stale cookie, so the next login works.
        if (auto cookie = s.sessions().deletionCookieAt(nowSeconds()))
          res.addHeader("Set-Cookie", std::move(*cookie));
        res.error(401, "invalid session: " + session.rejected.message());
        return;
      }
      if (!session.present) {
        res.error(401, "Please login.");
        return;
      }
      req.params.emplace_back(kActivityUser, session.session.account);
      req.params.emplace_back(kSessionRole, roleName(session.role));
      next(req, res);
    };
  };
}

http::Middleware openAccess() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& req, http::Response& res) {
      // Whoever reaches a server without sign-in acts as its administrator,
      // and the trail says so.
      req.params.emplace_back(kSessionRole, roleName(Role::Admin));
      req.params.emplace_back(kActivityUser, kSharedAccount);
      next(req, res);
    };
  };
}

http::Middleware roleRequired(Role least, std::string what) {
  return [least, what = std::move(what)](http::Handler next) -> http::Handler {
    return [least, what, next = std::move(next)](http::Request& req, http::Response& res) {
      const auto role = parseRole(req.param(kSessionRole));
      if (!role) {
        res.error(403, "signed-in accounts only may " + what);
        return;
      }
      if (*role < least) {
        res.error(403, std::string(roleName(*role)) + " accounts cannot " + what);
        return;
      }
      next(req, res);
    };
  };
}

namespace {

// The account lane's check, finished like AdmittedCheck (none when the
// browser's device cookie last signed in as this account).
class AccountCheck {
 public:
  AccountCheck(AccountLane& lane, AccountLane::Admission admission)
      : lane_(lane), admission_(std::move(admission)) {}
  ~AccountCheck() {
    if (cancelled_)
      lane_.cancel(admission_);
    else
      lane_.finish(admission_, success_, AccountLane::Clock::now());
  }
  AccountCheck(const AccountCheck&) = delete;
  AccountCheck& operator=(const AccountCheck&) = delete;
  void succeeded() { success_ = true; }
  void cancel() { cancelled_ = true; }

 private:
  AccountLane& lane_;
  AccountLane::Admission admission_;
  bool success_ = false;
  bool cancelled_ = false;
};

// A sign-in with an account name. An unknown name goes through the same
// lanes, the same bcrypt and the same answers as a wrong password.
void loginAccount(Server& s, http::Request& req, http::Response& res, const std::string& name,
                  const std::string& password) {
  const DeviceMark mark = deviceMarkOf(s, req);
  const bool ownDevice = !mark.id.empty() && mark.account == name;
  AccountLane::Admission named;
  if (!ownDevice) {
    named = s.accountLogins().admit(name, AccountLane::Clock::now());
    if (!named.admitted()) {
      LoginThrottle::Admission refused;
      refused.wait = named.wait;
      refused.why = LoginThrottle::Refusal::Waiting;
      refuseCheck(res, refused, "failed logins");
      return;
    }
  }
  AccountCheck lane(s.accountLogins(), std::move(named));
  auto admission = s.logins().admit({req.remoteAddress, mark.id}, LoginThrottle::Clock::now());
  if (!admission.admitted()) {
    lane.cancel();
    refuseCheck(res, admission, "failed logins");
    return;
  }
  std::optional<Account> account;
  {
    AdmittedCheck check(s.logins(), std::move(admission));
    if (s.accountDirectory()) account = s.accountDirectory()->authenticate(name, password);
    if (account) {
      check.succeeded();
      lane.succeeded();
    }
  }
  if (!account) {
    res.error(401, "Invalid password.");
    return;
  }
  if (lookUpSession(s, req).rejected) {
    res.error(401, "Invalid session");
    return;
  }
  req.params.emplace_back(kActivityUser, account->name);
  const std::int64_t now = nowSeconds();
  s.accountDirectory()->signedIn(account->name, now);
  if (auto cookie = s.sessions().deviceCookieAt(mark.id, now, account->name, account->stamp))
    res.addHeader("Set-Cookie", std::move(*cookie));
  answerWithCookie(res, s.sessions().issueCookieAt(now, account->name, account->stamp),
                   "Problem saving session information", "Login successful.\n");
}

}  // namespace

void postLogin(Server& s, http::Request& req, http::Response& res) {
  std::string password;
  std::string user;
  auto body = http::JsonObject::fromBody(*req.body);
  if (!body || body->getString("password", password) || body->getString("user", user)) {
    res.error(400, "Unable to decode login request");
    return;
  }
  // No name, or the built-in one: the shared password, exactly as before.
  if (!user.empty() && user != kSharedAccount) {
    loginAccount(s, req, res, user, password);
    return;
  }
  const std::string device = deviceOf(s, req);
  auto admission = s.logins().admit({req.remoteAddress, device}, LoginThrottle::Clock::now());
  if (!admission.admitted()) {
    refuseCheck(res, admission, "failed logins");
    return;
  }
  bool matches = false;
  {
    AdmittedCheck check(s.logins(), std::move(admission));
    matches = s.CheckPassword(password);
    if (matches) check.succeeded();
  }
  if (!matches) {
    res.error(401, "Invalid password.");
    return;
  }
  // A rejected cookie is left in the browser: the next API request answers
  // with the deletion cookie, after which the login goes through.
  if (lookUpSession(s, req).rejected) {
    res.error(401, "Invalid session");
    return;
  }
  req.params.emplace_back(kActivityUser, kSharedAccount);
  const std::int64_t now = nowSeconds();
  // The browser is known from now on (renewed at every login, keeping its
  // id). Without a device cookie the login still works, in the common lane.
  if (auto cookie = s.sessions().deviceCookieAt(device, now))
    res.addHeader("Set-Cookie", std::move(*cookie));
  answerWithCookie(res, s.sessions().issueCookieAt(now), "Problem saving session information",
                   "Login successful.\n");
}

void postLogout(Server& s, http::Request& req, http::Response& res) {
  std::string value;
  if (!req.cookie(sessionName, value)) {
    res.text("Not logged in.");
    return;
  }
  const std::int64_t now = nowSeconds();
  auto session = s.sessions().openAt(value, now);
  if (!session) {
    res.error(401, "Error looking up session");
    return;
  }
  req.params.emplace_back(kActivityUser, session->account);
  // Ended on the server too: a copy of the cookie kept elsewhere opens
  // nothing any more.
  s.sessions().revoke(*session, now);
  answerWithCookie(res, s.sessions().deletionCookieAt(now), "Unable to save session. Logout failed",
                   "Logged out.");
}

namespace {

// A named account's own password: checked and throttled like the shared
// one; the change ends the account's other sessions and devices (a new
// stamp), and the changer goes on with fresh cookies.
void changeAccountPassword(Server& s, http::Request& req, http::Response& res,
                           const std::string& name, const std::string& oldPassword,
                           const std::string& newPassword) {
  const DeviceMark mark = deviceMarkOf(s, req);
  auto admission = s.logins().admit({req.remoteAddress, mark.id}, LoginThrottle::Clock::now());
  if (!admission.admitted()) {
    refuseCheck(res, admission, "failed password checks");
    return;
  }
  AccountDirectory* directory = s.accountDirectory();
  AccountFile* file = s.accountFile();
  std::optional<Account> account;
  {
    AdmittedCheck check(s.logins(), std::move(admission));
    if (directory) account = directory->authenticate(name, oldPassword);
    if (account) check.succeeded();
  }
  if (!account) {
    res.error(403, "Unable to change password: old password does not match");
    return;
  }
  if (!file) {
    res.error(500, "Unable to change password: the accounts cannot be changed here");
    return;
  }
  AccountChange changed = file->change(name, std::nullopt, newPassword);
  if (changed.problem != AccountProblem::None) {
    const unsigned status = changed.problem == AccountProblem::Invalid   ? 400
                            : changed.problem == AccountProblem::Unknown ? 401
                                                                         : 500;
    res.error(status, "Unable to change password: " + changed.error.message());
    return;
  }
  const std::int64_t now = nowSeconds();
  if (auto cookie = s.sessions().deviceCookieAt(mark.id, now, name, changed.account.stamp))
    res.addHeader("Set-Cookie", std::move(*cookie));
  answerWithCookie(res, s.sessions().issueCookieAt(now, name, changed.account.stamp),
                   "Password updated, but no new session could be made",
                   "Password updated successfully.");
}

}  // namespace

void postPassword(Server& s, http::Request& req, http::Response& res) {
  std::string oldPassword;
  std::string newPassword;
  auto body = http::JsonObject::fromBody(*req.body);
  util::Error err = body ? body->getString("old", oldPassword) : body.error();
  if (!err) err = body->getString("new", newPassword);
  if (err) {
    res.error(400, "Unable to decode request: " + err.message());
    return;
  }
  if (const std::string account(req.param(kActivityUser));
      !account.empty() && account != kSharedAccount) {
    changeAccountPassword(s, req, res, account, oldPassword, newPassword);
    return;
  }
  if (replaceSharedPassword(s, req, res, oldPassword, newPassword))
    res.text("Password updated successfully.");
}

bool replaceSharedPassword(Server& s, http::Request& req, http::Response& res,
                           std::optional<std::string_view> oldPassword,
                           std::string_view newPassword) {
  const std::string device = deviceOf(s, req);
  Server::ChangeFailure why = Server::ChangeFailure::None;
  util::Error err;
  if (oldPassword) {
    // A session is no licence to guess: the current password is checked in
    // the same lanes, with the same counts, as a login from this client.
    auto admission = s.logins().admit({req.remoteAddress, device}, LoginThrottle::Clock::now());
    if (!admission.admitted()) {
      refuseCheck(res, admission, "failed password checks");
      return false;
    }
    AdmittedCheck check(s.logins(), std::move(admission));
    err = s.ChangePassword(*oldPassword, newPassword, kMinPasswordLength, &why);
    if (why != Server::ChangeFailure::OldPassword) check.succeeded();
  } else {
    err = s.resetPassword(newPassword, kMinPasswordLength, &why);
  }
  if (err) {
    // Refusals are the client's (the current password, the new one), not
    // the server's; 401 would read as a lost session.
    const unsigned status = why == Server::ChangeFailure::OldPassword   ? 403
                            : why == Server::ChangeFailure::NewPassword ? 400
                                                                        : 500;
    res.error(status, "Unable to change password: " + err.message());
    return false;
  }
  // Every other session and device ends with the old password; the one that
  // made the change goes on with a fresh cookie of the account it is signed
  // in as. A device cookie made before is then an unknown client's, in the
  // common lane.
  s.sessions().endAll();
  s.sessions().endDevicesBut(device);
  const std::string account(req.param(kActivityUser));
  const std::int64_t now = nowSeconds();
  util::Result<std::string> cookie = util::Error("the account is gone");
  if (account.empty() || account == kSharedAccount) {
    cookie = s.sessions().issueCookieAt(now);
  } else if (const auto named =
                 s.accountDirectory() ? s.accountDirectory()->find(account) : std::nullopt) {
    cookie = s.sessions().issueCookieAt(now, named->name, named->stamp);
  }
  if (!cookie) {
    res.error(500,
              "Password updated, but no new session could be made: " + cookie.error().message());
    return false;
  }
  res.addHeader("Set-Cookie", std::move(*cookie));
  return true;
}

}  // namespace kivo::api
