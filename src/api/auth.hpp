// The shared password and the cookie sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "util/result.hpp"

namespace kivo::api {

class Server;

inline constexpr const char* sessionName = "kivo-session";
inline constexpr std::int64_t sessionLifetime = 86400;  // seconds

// Authenticated, encrypted cookie values carrying their creation time. Keys
// are drawn afresh at every start and never stored.
class CookieStore {
  struct Private {
    explicit Private() = default;
  };

 public:
  static util::Result<std::unique_ptr<CookieStore>> New();
  ~CookieStore();

  // A fresh value made now.
  std::string encode() const;
  // Empty Error when the value is authentic, decrypts and is at most
  // sessionLifetime seconds old; otherwise the reason.
  util::Error decode(std::string_view value) const;

  // Complete Set-Cookie header values.
  std::string issueCookie() const;
  std::string deletionCookie() const;

  // The same with the clock given as seconds since 1970 and encoding
  // failures (no random bytes for a value) reported. Tests use the clock to
  // age values without waiting; encode() and the cookies above give "" on
  // such a failure.
  util::Result<std::string> encodeAt(std::int64_t now) const;
  util::Error decodeAt(std::string_view value, std::int64_t now) const;
  util::Result<std::string> issueCookieAt(std::int64_t now) const;
  util::Result<std::string> deletionCookieAt(std::int64_t now) const;

  // Public for make_unique, but only New() can name the tag.
  explicit CookieStore(Private);

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

// Passwords set through the API are at least this long (bytes): shorter
// ones fall to guessing even at the throttled pace of one guess a minute.
inline constexpr std::size_t kMinPasswordLength = 8;

http::Middleware LoginRequired(const Server& s);
void postLogin(Server& s, http::Request& req, http::Response& res);
void postLogout(Server& s, http::Request& req, http::Response& res);
void postPassword(Server& s, http::Request& req, http::Response& res);

}  // namespace kivo::api
