/*
 * Brings a web service up inside the constructor, layer by layer: certificate, Service, optional
 * history store, Server, then a thread that sits in ListenAndServe(). Two promises report back to
 * the constructor, one with the bound port and one with an early end of serving, so a TestServer
 * that exists already knows its port. The destructor ends that thread before it frees what the
 * thread uses.
 */
#include "support/test_server.hpp"

#include <future>
#include <stdexcept>
#include <stop_token>

#include "store/store.hpp"

namespace kivo::test {

TestServer::TestServer() : TestServer(TestServerOptions{}) {}

TestServer::TestServer(TestServerOptions options) : options_(std::move(options)) {
  writeSelfSignedCert(tlsDir(), options_.keyForm);
  auto service = rlm::Service::New(std::stop_token{}, sandbox_.paths());
  if (!service) throw std::runtime_error("Service::New: " + service.error().message());
  service_ = std::move(*service);
  if (options_.startLicenseServer) {
    if (util::Error e = service_->Start()) throw std::runtime_error("Start: " + e.message());
  }

  std::promise<std::uint16_t> bound;
  auto boundFuture = bound.get_future();
  api::Installation installation;
  installation.tlsDir = tlsDir();
  installation.initialPassword = options_.initialPassword;
  installation.metricsToken = options_.metricsToken;
  installation.paths = sandbox_.paths();
  installation.accountsFile = accountsFile();
  installation.store = options_.store;
  installation.notifier = options_.notifier;
  // The callback refers to a local of this constructor and a promise takes one value, so it may
  // fire once, and only while the loop below still waits.
  installation.listening = [&bound](std::uint16_t port) { bound.set_value(port); };
  // A history store opened here takes the place of options_.store.
  if (options_.history) {
    store_ = std::make_unique<store::Store>(sandbox_.root() + "/kivo.db");
    if (util::Error e = store_->open()) throw std::runtime_error("Store::open: " + e.message());
    installation.store = store_.get();
  }
  auto server = api::Server::New(*service_,
                                 {.requireAuth = options_.requireAuth,
                                  .port = 0,
                                  .listen = "127.0.0.1",
                                  .useTLS = options_.useTLS},
                                 std::move(installation));
  if (!server) throw std::runtime_error("Server::New: " + server.error().message());
  server_ = std::move(*server);

  std::promise<util::Error> ended;
  auto endedFuture = ended.get_future();
  serving_ = std::thread(
      [this, ended = std::move(ended)]() mutable { ended.set_value(server_->ListenAndServe()); });
  // Either the listener reports its port or serving fails at once.
  while (boundFuture.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    if (endedFuture.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
      // A throwing constructor never reaches ~TestServer(), and destroying a joinable std::thread
      // terminates the process, so the join comes first.
      serving_.join();
      throw std::runtime_error("ListenAndServe: " + endedFuture.get().message());
    }
  }
  port_ = boundFuture.get();
}

TestServer::~TestServer() {
  // The join waits for ListenAndServe() to return, so the stop has to precede it. The Server goes
  // before the Service is closed because it was built on a reference to it.
  if (server_) server_->stopServing();
  if (serving_.joinable()) serving_.join();
  server_.reset();
  if (service_) service_->Close();
}

Client TestServer::login() const {
  Client c = client();
  const std::string body = "{\"password\":\"" + options_.initialPassword + "\"}";
  HttpResult r = c.request("POST", "/auth/login", body);
  if (r.status != 200)
    throw std::runtime_error("login: " + std::to_string(r.status) + " " + r.body);
  return c;
}

HttpResult TestServer::request(const std::string& method, const std::string& target,
                               const std::string& body, const Headers& headers) const {
  // Qualified, since a plain request() would find this member instead of the free function.
  return test::request(port_, method, target, body, headers, transport());
}

}  // namespace kivo::test
