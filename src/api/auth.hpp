// The shared password and the cookie sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/accounts.hpp"
#include "http/http.hpp"
#include "util/result.hpp"

namespace kivo::api {

class Server;

inline constexpr const char* sessionName = "kivo-session";
inline constexpr std::int64_t sessionLifetime = 86400;  // seconds

// A session as its cookie value carries it: the id that logout revokes and
// the time it was made.
struct Session {
  std::uint64_t id = 0;
  std::int64_t made = 0;
  // The account it was made for, with the account's stamp then (0 for the
  // shared password's "admin", whose sessions end through endAll()).
  std::string account;
  std::uint64_t stamp = 0;
};

// What a device cookie names: the device ("" when the value is refused) and
// the account that last signed in on it.
struct DeviceMark {
  std::string id;
  std::string account;
  std::uint64_t stamp = 0;
};

// Authenticated, encrypted cookie values: sessions (with their creation time
// and an id) and devices (a browser that signed in before). Keys are drawn
// afresh at every start and never stored, so a restart ends every session
// and every device is unknown again.
class CookieStore {
  struct Private {
    explicit Private() = default;
  };

 public:
  // Revoked session ids remembered at once. Past it the older half of them,
  // and every session made before them, end at once, so the memory stays
  // bounded whatever a client does.
  static constexpr std::size_t kMaxRevoked = 4096;

  static util::Result<std::unique_ptr<CookieStore>> New();
  ~CookieStore();

  // A fresh value made now.
  std::string encode() const;
  // Empty Error when the value is authentic, decrypts, is at most
  // sessionLifetime seconds old and its session has not ended; otherwise the
  // reason.
  util::Error decode(std::string_view value) const;

  // Complete Set-Cookie header values.
  std::string issueCookie() const;
  std::string deletionCookie() const;

  // The same with the clock given as seconds since 1970 and encoding
  // failures (no random bytes for a value) reported. Tests use the clock to
  // age values without waiting; encode() and the cookies above give "" on
  // such a failure.
  util::Result<std::string> encodeAt(std::int64_t now) const;
  util::Result<std::string> encodeAt(std::int64_t now, std::string_view account,
                                     std::uint64_t stamp) const;
  util::Error decodeAt(std::string_view value, std::int64_t now) const;
  util::Result<std::string> issueCookieAt(std::int64_t now) const;
  // A session of a named account, carrying its stamp.
  util::Result<std::string> issueCookieAt(std::int64_t now, std::string_view account,
                                          std::uint64_t stamp) const;
  util::Result<std::string> deletionCookieAt(std::int64_t now) const;

  // The session a value carries, or why it is refused.
  util::Result<Session> openAt(std::string_view value, std::int64_t now) const;
  // Ends one session (logout).
  void revoke(const Session& session, std::int64_t now) const;
  // Ends every session made so far (a password change, before the changer
  // gets a fresh one).
  void endAll() const;
  std::size_t revokedCount() const;

  // Devices remembered at once. A device cookie names a browser only while
  // its device is remembered; a new one past this forgets the device least
  // recently signed in with, so no number of correct logins makes more
  // lanes for guessing than this.
  static constexpr std::size_t kMaxDevices = 64;

  // The device cookie: a Set-Cookie value naming `device` (a fresh id when
  // empty), remembered as used at `now` (a sign-in); and the device id a
  // value names ("" when it names none, or a device no longer remembered).
  util::Result<std::string> deviceCookieAt(std::string_view device, std::int64_t now) const;
  std::string deviceOf(std::string_view value, std::int64_t now) const;
  // The same, remembering the account that signed in on the device.
  util::Result<std::string> deviceCookieAt(std::string_view device, std::int64_t now,
                                           std::string_view account, std::uint64_t stamp) const;
  DeviceMark deviceMarkOf(std::string_view value, std::int64_t now) const;
  // Forgets every device but `keep` (a password change: cookies made with
  // the old password name no device any more, the changer's goes on).
  void endDevicesBut(std::string_view keep) const;
  // The remembered devices and when each was last signed in with.
  std::vector<std::pair<std::string, std::int64_t>> devices() const;

  // Public for make_unique, but only New() can name the tag.
  explicit CookieStore(Private);

 private:
  struct Keys;
  struct Revocations;
  struct Devices;
  std::unique_ptr<Keys> keys_;
  std::unique_ptr<Revocations> revoked_;
  std::unique_ptr<Devices> devices_;
};

inline constexpr const char* kDeviceCookieName = "kivo-device";
// Long-lived: as long as browsers keep a cookie at all (400 days).
inline constexpr std::int64_t kDeviceLifetime = std::int64_t{400} * 86400;

// Passwords set through the API are at least this long (bytes): shorter
// ones fall to guessing even at the throttled pace of one guess a minute.
inline constexpr std::size_t kMinPasswordLength = 8;
// The account that the shared password of the password file signs in as.
inline constexpr std::string_view kSharedAccount = "admin";

// The role a request acts with ("viewer", "operator", "admin"), left in the
// request by the session gate from the account as it is now.
inline constexpr std::string_view kSessionRole = "session_role";

http::Middleware LoginRequired(const Server& s);
// Without sign-in (requireAuth off) every request acts as an admin.
http::Middleware openAccess();
// A gate that lets through roles from `least` up and refuses the others
// with 403 "<role> accounts cannot <what>", from the head alone. It must
// follow the session gate (or openAccess): a request without a role is
// refused.
http::Middleware roleRequired(Role least, std::string what);
// Whether the request's head carries a valid session or a known device's
// cookie: the HTTP engine then holds the client to a known one's bounds.
bool knownClient(const Server& s, const http::Request& req);
void postLogin(Server& s, http::Request& req, http::Response& res);
void postLogout(Server& s, http::Request& req, http::Response& res);
void postPassword(Server& s, http::Request& req, http::Response& res);
// Replaces the shared password (the built-in account admin's): checked
// against `oldPassword` in the login lanes when one is given (a change by
// whoever knows it), without when not (an admin's reset). Every session and
// remembered device made before ends, but the caller's, which goes on with a
// fresh session cookie, set in `res`. False with the refusal answered.
bool replaceSharedPassword(Server& s, http::Request& req, http::Response& res,
                           std::optional<std::string_view> oldPassword,
                           std::string_view newPassword);

}  // namespace kivo::api
