// A running web service for tests: a sandboxed appliance (stand-in license
// server), its Service, and a Server answering HTTPS on 127.0.0.1 at an
// ephemeral port with a fresh self-signed certificate.
//
//   kivo::test::TestServer srv;                       // password required
//   auto c = srv.login();                             // Client holding a session
//   auto r = c.request("GET", "/api/status");
//
//   kivo::test::TestServer open({.requireAuth = false});
//   auto r = kivo::test::request(open.port(), "GET", "/api/status");
//
// The license server is not started unless asked (startLicenseServer). The
// destructor stops serving (open connections are closed, running handlers
// are cancelled through their stop token), then ends the Service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api/server.hpp"
#include "rlm/rlm.hpp"
#include "store/store.hpp"
#include "support/https_client.hpp"
#include "support/sandbox.hpp"
#include "support/tls.hpp"

namespace kivo::store {
class Store;
}

namespace kivo::test {

struct TestServerOptions {
  bool requireAuth = true;
  bool useTLS = true;
  bool startLicenseServer = false;
  std::string initialPassword = "initial-password";
  KeyForm keyForm = KeyForm::EcSec1;
  std::optional<std::string> metricsToken = std::nullopt;  // unset: no /metrics route
  // A history file (usage and the activity trail) in the sandbox; without
  // it those routes answer 503.
  bool history = false;
  // Owned by the test, outliving the server; null: none.
  store::Store* store = nullptr;
  notify::Notifier* notifier = nullptr;
};

class TestServer {
 public:
  TestServer();
  explicit TestServer(TestServerOptions options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  Transport transport() const { return options_.useTLS ? Transport::Tls : Transport::Plain; }
  const std::string& password() const { return options_.initialPassword; }
  std::string tlsDir() const { return sandbox_.root() + "/tls"; }
  // The named accounts, under the sandbox root as on an appliance.
  std::string accountsFile() const { return sandbox_.root() + api::kAccountsFile; }

  Sandbox& sandbox() { return sandbox_; }
  rlm::Service& service() { return *service_; }
  api::Server& server() { return *server_; }

  // A fresh client (own connection and cookie jar) for this server.
  Client client() const { return Client(port_, transport()); }
  // A client that has logged in with the password; throws when login fails.
  Client login() const;
  // One request on a connection of its own.
  HttpResult request(const std::string& method, const std::string& target,
                     const std::string& body = "", const Headers& headers = {}) const;

 private:
  TestServerOptions options_;
  Sandbox sandbox_;
  std::unique_ptr<rlm::Service> service_;
  std::unique_ptr<store::Store> store_;  // outlives the server
  std::unique_ptr<api::Server> server_;
  std::thread serving_;
  std::uint16_t port_ = 0;
};

}  // namespace kivo::test
