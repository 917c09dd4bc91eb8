#include "api/server.hpp"

#include <utility>

#include "api/activity.hpp"
#include "api/auth.hpp"
#include "api/control.hpp"
#include "api/files.hpp"
#include "api/metrics.hpp"
#include "api/notifications.hpp"
#include "api/page_policy.hpp"
#include "api/static_files.hpp"
#include "api/usage.hpp"
#include "assets/assets.hpp"
#include "http/https.hpp"
#include "http/router.hpp"
#include "http/tls_identity.hpp"
#include "util/text.hpp"

namespace kivo::api {

Server::Server(Private, rlm::Service& service, ServerOptions options, Installation installation)
    : rlm_(service),
      mux_(std::make_unique<http::Router>()),
      options_(std::move(options)),
      installation_(std::move(installation)),
      listener_(std::make_unique<http::HttpListener>()) {}

Server::~Server() = default;

namespace {

// Route handlers are free functions over the Server; the Server owns the
// router, so the captured pointer lives as long as the route.
using ServerHandler = void (*)(Server&, http::Request&, http::Response&);

http::Handler bind(Server& s, ServerHandler h) {
  return [&s, h](http::Request& req, http::Response& res) { h(s, req, res); };
}

bool inGroup(std::string_view path, std::string_view prefix) {
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// A browser says where a request comes from; a page of another site (or of
// another port or subdomain of this host) must not make the service act,
// whatever cookie the browser adds. Clients that send no such header
// (scripts, curl) are no browser acting for someone else.
bool refusedFromElsewhere(const http::Request& req) {
  if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return false;
  const std::string_view site = req.header("Sec-Fetch-Site");
  return util::equalsIgnoreCase(site, "cross-site") || util::equalsIgnoreCase(site, "same-site");
}

std::string_view contentTypeOf(const http::Response& res) {
  for (const auto& [k, v] : res.headers)
    if (util::equalsIgnoreCase(k, "Content-Type")) return v;
  return {};
}

// Answer headers that keep browsers from guessing types, caching API
// answers (status, history, the log) on shared machines, and framing or
// leaking the page; `pagePolicy` is the page's Content-Security-Policy.
void harden(const http::Request& req, http::Response& res, const std::string& pagePolicy) {
  if (!res.hasHeader("X-Content-Type-Options")) res.setHeader("X-Content-Type-Options", "nosniff");
  if (inGroup(req.path, "/api") || inGroup(req.path, "/auth"))
    res.setHeader("Cache-Control", "no-store");
  // A text answer without a type is typed from its first bytes when sent, so
  // HTML is recognised the same way here.
  std::string sniffed;
  std::string_view type = contentTypeOf(res);
  if (type.empty()) {
    sniffed =
        http::sniffContentType(res.fixedBody.empty() ? std::string_view(res.body) : res.fixedBody);
    type = sniffed;
  }
  if (util::startsWithIgnoreCase(type, "text/html")) {
    res.setHeader("Content-Security-Policy", pagePolicy);
    res.setHeader("X-Frame-Options", "DENY");
    res.setHeader("Referrer-Policy", "no-referrer");
  }
}

}  // namespace

util::Result<std::unique_ptr<Server>> Server::New(rlm::Service& service, ServerOptions options,
                                                  Installation installation) {
  auto s =
      std::make_unique<Server>(Private{}, service, std::move(options), std::move(installation));
  if (s->options_.useTLS && !s->tlsFS_) s->tlsFS_ = s->installation_.tlsDir;
  // Refused before anything is made, the password file included.
  if (const auto& token = s->installation_.metricsToken;
      token && !token->empty() && token->size() < kMinMetricsTokenLength)
    return util::Error("KIVO_METRICS_TOKEN must be at least " +
                       std::to_string(kMinMetricsTokenLength) + " characters long");

  auto store = CookieStore::New();
  if (!store) return store.error();
  s->sessions_ = std::move(*store);
  if (s->options_.requireAuth) {
    if (util::Error e = s->initPassword()) return e;
  }

  // The route table. Handlers run on the handler pool unless marked
  // inline (they never block: embedded files, the log snapshot); bodies are
  // small unless a route says otherwise. The gates (use) judge the head
  // before any body is read; verifyHash reads the body, so it wraps.
  Server& srv = *s;
  http::RouteOptions inlined;
  inlined.runs = http::Runs::Inline;
  http::RouteOptions upload;
  upload.bodyLimit = kMaxLicenseUploadBytes;
  // Spilled uploads stay in the license directory's file system, unnamed.
  upload.spillDir = s->installation_.paths.licenseDir;
  http::RouteGroup& api = s->mux_->group("/api");
  if (s->options_.requireAuth) api.use(LoginRequired(srv));
  // Administrative actions are recorded in the activity trail.
  const auto act = [&srv](const char* action, ServerHandler h) {
    return recorded(srv, action, bind(srv, h));
  };
  api.handle("GET", "/status", bind(srv, getStatus));                    // pool: utility run
  api.handle("GET", "/server", bind(srv, getServer));                    // pool: Service lock
  api.handle("POST", "/licenses", act("upload", postLicenses), upload);  // pool: disk, utility
  api.handle("POST", "/reread", act("reread", postReread));              // pool: utility run
  api.handle("POST", "/shutdown", act("shutdown", postShutdown));        // pool: Service lock
  api.handle("POST", "/startup", act("startup", postStartup));           // pool: Service lock
  api.handle("GET", "/log", bind(srv, getLog), inlined);                 // a shared snapshot
  api.handle("POST", "/password", act("password", postPassword));        // pool: bcrypt, disk
  api.handle("GET", "/history", bind(srv, getFiles));                    // pool: disk
  api.handle("GET", "/usage", bind(srv, getUsage));                      // pool: database
  api.handle("GET", "/usage.csv", bind(srv, getUsageCsv));               // pool: database
  api.handle("GET", "/activity", bind(srv, getActivity));                // pool: database
  // A group of their own, so that one gate can keep them for administrators.
  http::RouteOptions settingsBody;
  settingsBody.bodyLimit = kMaxNotificationSettingsBytes;
  http::RouteGroup& notices = api.resource("/notifications");
  notices.handle("GET", "", bind(srv, getNotifications));                           // pool: a lock
  notices.handle("PUT", "", act("notifications", putNotifications), settingsBody);  // pool: disk
  notices.handle("POST", "/test", act("notify-test", postNotificationsTest));       // pool: sends
  http::RouteGroup& history = api.group("/history/{id}");
  history.wrap(verifyHash(srv));                                        // reads the body
  history.handle("POST", "/enable", act("enable", postEnableFile));     // pool: disk
  history.handle("POST", "/disable", act("disable", postDisableFile));  // pool: disk
  history.handle("POST", "/destroy", act("retire", postDestroyFile));   // pool: disk

  http::RouteGroup& auth = s->mux_->group("/auth");
  auth.handle("POST", "/login", act("login", postLogin));  // pool: bcrypt
  // Pool too: recording it in the trail writes to the database.
  auth.handle("POST", "/logout", act("logout", postLogout));

  // Outside /api: a session does not open the metrics, and their token opens
  // nothing else. Without a token the path stays the interface's.
  if (s->installation_.metricsToken && !s->installation_.metricsToken->empty()) {
    http::RouteGroup& metrics = s->mux_->group("/metrics");
    metrics.use(BearerRequired(*s->installation_.metricsToken, s->metricsTokens_));
    metrics.handle("GET", "", bind(srv, getMetrics));  // pool: utility run
  }

  auto tree = UiTree::open(assets::files());
  if (!tree) return tree.error();
  s->pagePolicy_ = pagePolicy((*tree)->file("index.html")->data);
  s->mux_->fallback(staticHandler(std::move(*tree)), inlined);  // embedded files
  s->harden_ = [&srv](http::Request& req, http::Response& res) {
    harden(req, res, srv.pagePolicy_);
  };
  return s;
}

bool Server::dispatch(http::Request& req, http::Response& res, http::Endpoint& out) const {
  bool placed = false;
  if (refusedFromElsewhere(req)) {
    res.error(403, "cross-site request refused");
  } else {
    placed = mux_->route(req, res, out);
  }
  if (placed)
    out.then(&harden_);
  else
    harden(req, res, pagePolicy_);
  return placed;
}

util::Error Server::ListenAndServe() {
  http::ListenConfig config;
  config.address = options_.listen + ":" + std::to_string(options_.port);
  config.listening = installation_.listening;
  config.background = installation_.background;
  auto handler = [this](http::Request& req, http::Response& res, http::Endpoint& out) {
    return dispatch(req, res, out);
  };
  if (!options_.useTLS) return listener_->serve(config, handler);
  if (!tlsFS_) return util::Error("TLS has not been configured");
  auto identity = http::getCertificate(*tlsFS_ + "/kivo.crt", *tlsFS_ + "/kivo.key");
  if (!identity) return identity.error();
  config.tls = std::move(*identity);
  return listener_->serve(config, handler);
}

void Server::stopServing() {
  listener_->stop();
}

}  // namespace kivo::api
