// The web service record: routes, settings, password hash and session store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/account_lane.hpp"
#include "api/accounts.hpp"
#include "api/login_throttle.hpp"
#include "api/usage.hpp"
#include "http/http.hpp"
#include "http/https.hpp"
#include "rlm/paths.hpp"
#include "util/result.hpp"

namespace kivo::rlm {
class Service;
struct RLMStatus;
}  // namespace kivo::rlm

namespace kivo::store {
class Store;
}

namespace kivo::notify {
class Notifier;
}

namespace kivo::http {
class Router;
class HttpListener;
}  // namespace kivo::http

namespace kivo::api {

class CookieStore;

inline constexpr std::int64_t DefaultPort = 5050;
inline constexpr const char* DefaultListen = "";

// Settings of the installation (environment of the shipped program).
struct Installation {
  std::optional<std::string> tlsDir;           // KIVO_TLS_DIR
  std::optional<std::string> initialPassword;  // KIVO_INITIAL_PASSWORD
  std::optional<std::string> metricsToken;     // KIVO_METRICS_TOKEN; unset: no /metrics
  rlm::Paths paths;                            // license directory, password file
  // The named accounts (kAccountsFile on an appliance); "": only the
  // shared password signs in.
  std::string accountsFile;
  // Told the bound port once ListenAndServe listens (tests ask for port 0).
  std::function<void(std::uint16_t port)> listening;
  // Usage history and the activity trail; null: neither is kept.
  store::Store* store = nullptr;
  // How often usage is sampled (0: never); the shortest step of a usage query.
  std::chrono::seconds sampleInterval{60};
  // Told every status record a request has read, so a console that is open
  // takes the sampler's place.
  std::function<void(const rlm::RLMStatus&)> statusSeen;
  // Work of the program's own run on the web server's threads while it
  // serves (the usage sampler).
  http::BackgroundTask background;
  // Notices by e-mail and webhook; null: none are sent.
  notify::Notifier* notifier = nullptr;
};

// How the service listens and whether it asks for a password.
struct ServerOptions {
  bool requireAuth = true;
  std::int64_t port = DefaultPort;
  std::string listen = DefaultListen;
  // Plain HTTP instead of HTTPS: nothing in the program uses it; tests do.
  bool useTLS = true;
};

class Server {
  struct Private {
    explicit Private() = default;
  };

 public:
  static util::Result<std::unique_ptr<Server>> New(rlm::Service& service, ServerOptions options,
                                                   Installation installation);
  ~Server();

  // Serves until the listener fails; returns only with that failure.
  util::Error ListenAndServe();

  // Places one request from its head (what the HTTP layer calls before any
  // body is read): false with the refusal in `res`, or true with the
  // endpoint that answers it.
  bool dispatch(http::Request& req, http::Response& res, http::Endpoint& out) const;

  // Makes ListenAndServe return after closing every connection. The program
  // never stops serving; tests do.
  void stopServing();

  // The password operations compare against a copy of the hash taken under
  // the Server lock, so checks never wait for one another's bcrypt; a save
  // holds the lock, so no check ever sees a hash that is not yet on disk.
  // False when no hash is held (requireAuth off).
  bool CheckPassword(std::string_view password);
  // Which part of a password change failed.
  enum class ChangeFailure { None, OldPassword, NewPassword, Saving };
  // The old password is checked first; then the new one must be non-empty,
  // not only blanks and at least `minLength` bytes. The save happens only if
  // the hash is still the one the old password was checked against: of two
  // changes from the same old password only the first wins.
  util::Error ChangePassword(std::string_view oldPassword, std::string_view newPassword,
                             std::size_t minLength = 1, ChangeFailure* why = nullptr);
  // An administrator's reset: the same rules for the new password, and no
  // old one asked for (the caller's role is the check).
  util::Error resetPassword(std::string_view newPassword, std::size_t minLength,
                            ChangeFailure* why = nullptr);
  // The bcrypt hash held now (empty with requireAuth off).
  std::string passwordHash() const;

  rlm::Service& rlm() const { return rlm_; }
  const CookieStore& sessions() const { return *sessions_; }
  LoginThrottle& logins() { return logins_; }                // failed logins and password checks
  LoginThrottle& metricsTokens() { return metricsTokens_; }  // failed tokens per address
  AccountLane& accountLogins() { return accountLogins_; }    // failed sign-ins per name
  // Where named sign-ins are checked; null when no accounts file is set.
  AccountDirectory* accountDirectory() const { return accounts_.get(); }
  // The same when the accounts can be changed here (the file).
  AccountFile* accountFile() const { return accounts_.get(); }
  UsageGate& usageQueries() { return usageQueries_; }  // usage queries running
  bool requireAuth() const { return options_.requireAuth; }
  const Installation& installation() const { return installation_; }
  store::Store* store() const { return installation_.store; }

  // The trail for work that a request leaves running and that may end after
  // the Server (a license server it started): its store is null once the
  // Server is gone, and is used under its lock.
  struct TrailLink {
    std::mutex mu;
    store::Store* store = nullptr;
  };
  std::shared_ptr<TrailLink> trailLink() const { return trailLink_; }

  // Public for make_unique, but only New() can name the tag.
  Server(Private, rlm::Service& service, ServerOptions options, Installation installation);

 private:
  // Loads the hash from the password file, or creates the file from the
  // initial password.
  util::Error initPassword();
  // Writes the file and replaces the hash; the caller holds mu_.
  util::Error savePassword(std::string_view password);
  // A change or a reset: `oldPassword`, when given, must match the hash in
  // force, and still be the one in force when the new one is saved.
  util::Error replacePassword(std::optional<std::string_view> oldPassword,
                              std::string_view newPassword, std::size_t minLength,
                              ChangeFailure* why);

  mutable std::mutex mu_;  // the Server lock; guards password_
  rlm::Service& rlm_;
  std::unique_ptr<http::Router> mux_;
  std::unique_ptr<CookieStore> sessions_;
  std::string password_;  // bcrypt hash
  LoginThrottle logins_;
  LoginThrottle metricsTokens_{LoginThrottle::Scope::PerAddress};
  std::unique_ptr<AccountFile> accounts_;
  AccountLane accountLogins_;
  UsageGate usageQueries_;
  std::optional<std::string> tlsFS_;
  ServerOptions options_;
  Installation installation_;
  std::string pagePolicy_;  // from the embedded page; set once by New()
  http::Handler harden_;    // runs after every handler
  std::unique_ptr<http::HttpListener> listener_;
  std::shared_ptr<TrailLink> trailLink_ = std::make_shared<TrailLink>();
};

}  // namespace kivo::api
