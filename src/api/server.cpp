#include "api/server.hpp"

#include <utility>

#include "api/auth.hpp"
#include "api/control.hpp"
#include "api/files.hpp"
#include "api/https.hpp"
#include "api/metrics.hpp"
#include "api/router.hpp"
#include "api/static_files.hpp"
#include "assets/assets.hpp"

namespace kivo::api {

Option WithRequireAuth(bool v) {
  return [v](Server& s) { s.requireAuth = v; };
}
Option WithPort(std::int64_t v) {
  return [v](Server& s) { s.port = v; };
}
Option WithListen(std::string v) {
  return [v = std::move(v)](Server& s) { s.listen = v; };
}
Option WithUseTLS(bool v) {
  return [v](Server& s) { s.useTLS = v; };
}

Server::Server(rlm::Service& service)
    : rlm(service), mux(std::make_unique<Router>()), listener_(std::make_unique<HttpListener>()) {}

Server::~Server() = default;

namespace {

// Route handlers are free functions over the Server; the Server owns the
// router, so the captured pointer lives as long as the route.
using ServerHandler = void (*)(Server&, Request&, Response&);

Handler bind(Server& s, ServerHandler h) {
  return [&s, h](Request& req, Response& res) { h(s, req, res); };
}

}  // namespace

Result<std::unique_ptr<Server>> Server::New(rlm::Service& service,
                                            const std::vector<Option>& options,
                                            Installation installation) {
  std::unique_ptr<Server> s(new Server(service));
  s->installation = std::move(installation);
  for (const auto& option : options) option(*s);
  if (s->useTLS && !s->tlsFS) s->tlsFS = s->installation.tlsDir;

  auto store = CookieStore::New();
  if (!store) return store.error();
  s->sessions = std::move(*store);
  if (s->requireAuth) {
    if (Error e = initPassword(*s)) return e;
  }

  Server& srv = *s;
  RouteGroup& api = s->mux->group("/api");
  if (s->requireAuth) api.use(LoginRequired(srv));
  api.handle("GET", "/status", bind(srv, getStatus));
  api.handle("POST", "/licenses", bind(srv, postLicenses));
  api.handle("POST", "/reread", bind(srv, postReread));
  api.handle("POST", "/shutdown", bind(srv, postShutdown));
  api.handle("POST", "/startup", bind(srv, postStartup));
  api.handle("GET", "/log", bind(srv, getLog));
  api.handle("POST", "/password", bind(srv, postPassword));
  api.handle("GET", "/history", bind(srv, getFiles));
  RouteGroup& history = api.group("/history/{id}");
  history.use(verifyHash(srv));
  history.handle("POST", "/enable", bind(srv, postEnableFile));
  history.handle("POST", "/disable", bind(srv, postDisableFile));
  history.handle("POST", "/destroy", bind(srv, postDestroyFile));

  RouteGroup& auth = s->mux->group("/auth");
  auth.handle("POST", "/login", bind(srv, postLogin));
  auth.handle("POST", "/logout", bind(srv, postLogout));

  // Outside /api: a session does not open the metrics, and their token opens
  // nothing else. Without a token the path stays the interface's.
  if (s->installation.metricsToken && !s->installation.metricsToken->empty()) {
    RouteGroup& metrics = s->mux->group("/metrics");
    metrics.use(BearerRequired(*s->installation.metricsToken));
    metrics.handle("GET", "", bind(srv, getMetrics));
  }

  auto tree = UiTree::open(assets::files());
  if (!tree) return tree.error();
  s->mux->fallback(staticHandler(std::move(*tree)));
  return s;
}

void Server::handle(Request& req, Response& res) const {
  mux->serve(req, res);
}

Error Server::ListenAndServe() {
  ListenConfig config;
  config.address = listen + ":" + std::to_string(port);
  config.listening = installation.listening;
  auto handler = [this](Request& req, Response& res) { handle(req, res); };
  if (!useTLS) return listener_->serve(config, handler);
  if (!tlsFS) return Error("TLS has not been configured");
  auto identity = getCertificate(*tlsFS);
  if (!identity) return identity.error();
  config.tls = std::move(*identity);
  return listener_->serve(config, handler);
}

void Server::stopServing() {
  listener_->stop();
}

}  // namespace kivo::api
