// The web service record: routes, settings, password hash and session store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/http.hpp"
#include "api/login_throttle.hpp"
#include "rlm/paths.hpp"
#include "util/result.hpp"

namespace kivo::rlm {
class Service;
}

namespace kivo::api {

class Router;
class CookieStore;
class HttpListener;

inline constexpr std::int64_t DefaultPort = 5050;
inline constexpr const char* DefaultListen = "";

// Settings of the installation (environment of the shipped program).
struct Installation {
  std::optional<std::string> tlsDir;           // KIVO_TLS_DIR
  std::optional<std::string> initialPassword;  // KIVO_INITIAL_PASSWORD
  std::optional<std::string> metricsToken;     // KIVO_METRICS_TOKEN; unset: no /metrics
  rlm::Paths paths;                            // license directory, password file
  // Told the bound port once ListenAndServe listens (tests ask for port 0).
  std::function<void(std::uint16_t port)> listening;
};

class Server;
using Option = std::function<void(Server&)>;

Option WithRequireAuth(bool requireAuth);
Option WithPort(std::int64_t port);
Option WithListen(std::string listen);
// Plain HTTP instead of HTTPS: nothing in the program uses it; tests do.
Option WithUseTLS(bool useTLS);

class Server {
 public:
  static util::Result<std::unique_ptr<Server>> New(rlm::Service& service,
                                                   const std::vector<Option>& options,
                                                   Installation installation);
  ~Server();

  // Serves until the listener fails; returns only with that failure.
  util::Error ListenAndServe();

  // Runs one request through the routes (what the HTTP layer calls).
  void handle(Request& req, Response& res) const;

  // Makes ListenAndServe return after closing every connection. The program
  // never stops serving; tests do.
  void stopServing();

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  rlm::Service& rlm;
  std::unique_ptr<Router> mux;
  std::unique_ptr<CookieStore> sessions;
  std::string password;  // bcrypt hash; guarded by the Server lock
  LoginThrottle logins;  // failed logins per client address
  std::optional<std::string> tlsFS;
  bool useTLS = true;
  bool requireAuth = true;
  std::int64_t port = DefaultPort;
  std::string listen = DefaultListen;
  Installation installation;

 private:
  explicit Server(rlm::Service& service);
  std::mutex mu_;
  std::unique_ptr<HttpListener> listener_;
};

}  // namespace kivo::api
