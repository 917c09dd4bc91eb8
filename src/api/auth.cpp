#include "api/auth.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "api/server.hpp"
#include "http/json_request.hpp"
#include "util/atomic_file.hpp"
#include "util/bcrypt.hpp"
#include "util/read_file.hpp"

namespace kivo::api {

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
};

SessionLookup lookUpSession(const Server& s, const http::Request& req) {
  SessionLookup out;
  std::string value;
  out.present = req.cookie(sessionName, value);
  if (out.present) out.rejected = s.sessions().decode(value);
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

bool Server::CheckPassword(std::string_view password) {
  std::scoped_lock lock(mu_);
  return util::bcryptMatches(password_, password);
}

util::Error Server::ChangePassword(std::string_view oldPassword, std::string_view newPassword,
                                   std::size_t minLength) {
  std::scoped_lock lock(mu_);
  if (!util::bcryptMatches(password_, oldPassword))
    return util::Error("old password does not match");
  if (newPassword.empty()) return util::Error("new password must not be empty");
  if (newPassword.size() < minLength)
    return util::Error("new password must be at least " + std::to_string(minLength) +
                       " characters long");
  return savePassword(newPassword);
}

std::string Server::passwordHash() const {
  std::scoped_lock lock(mu_);
  return password_;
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
      next(req, res);
    };
  };
}

void postLogin(Server& s, http::Request& req, http::Response& res) {
  std::string password;
  auto body = http::JsonObject::fromBody(*req.body);
  if (!body || body->getString("password", password)) {
    res.error(400, "Unable to decode login request");
    return;
  }
  const std::string& address = req.remoteAddress;
  LoginThrottle::Refusal why{};
  if (auto wait = s.logins().admit(address, LoginThrottle::Clock::now(), &why)) {
    // A full queue is answered at once: holding it would hold up everyone.
    if (why != LoginThrottle::Refusal::QueueFull) {
      res.delay = LoginThrottle::kRefusalHold;
      wait = std::max<std::int64_t>(1, wait - LoginThrottle::kRefusalHold.count());
    }
    res.error(429, "too many failed logins, try again in " + std::to_string(wait) + " seconds");
    res.setHeader("Retry-After", std::to_string(wait));
    return;
  }
  bool matches = false;
  {
    // Finishes the admitted check on every way out, so the address never
    // keeps a check that no longer runs.
    struct Finish {
      Server& s;
      const std::string& address;
      const bool& success;
      ~Finish() { s.logins().finish(address, success, LoginThrottle::Clock::now()); }
    } finish{s, address, matches};
    matches = s.CheckPassword(password);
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
  answerWithCookie(res, s.sessions().issueCookieAt(nowSeconds()),
                   "Problem saving session information", "Login successful.\n");
}

void postLogout(Server& s, http::Request& req, http::Response& res) {
  const SessionLookup session = lookUpSession(s, req);
  if (session.rejected) {
    res.error(401, "Error looking up session");
    return;
  }
  if (!session.present) {
    res.text("Not logged in.");
    return;
  }
  answerWithCookie(res, s.sessions().deletionCookieAt(nowSeconds()),
                   "Unable to save session. Logout failed", "Logged out.");
}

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
  if (auto changeErr = s.ChangePassword(oldPassword, newPassword, kMinPasswordLength)) {
    res.error(500, "Unable to change password: " + changeErr.message());
    return;
  }
  res.text("Password updated successfully.");
}

}  // namespace kivo::api
