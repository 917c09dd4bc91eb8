#include "api/server.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include "api/users.hpp"
#include "assets/assets.hpp"
#include "http/https.hpp"
#include "http/router.hpp"
#include "http/tls_identity.hpp"
#include "rlm/rlm.hpp"
#include "util/text.hpp"

namespace kivo::api {

Server::Server(Private, rlm::Service& service, ServerOptions options, Installation installation)
    : rlm_(service),
      mux_(std::make_unique<http::Router>()),
      options_(std::move(options)),
      installation_(std::move(installation)),
      listener_(std::make_unique<http::HttpListener>()) {}

Server::~Server() {
  std::lock_guard lk(trailLink_->mu);
  trailLink_->store = nullptr;
}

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

  s->trailLink_->store = s->installation_.store;
  auto store = CookieStore::New();
  if (!store) return store.error();
  s->sessions_ = std::move(*store);
  if (s->options_.requireAuth) {
    if (util::Error e = s->initPassword()) return e;
    if (!s->installation_.accountsFile.empty())
      s->accounts_ = std::make_unique<AccountFile>(s->installation_.accountsFile);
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
  upload.sink = [dir = s->installation_.paths.licenseDir](const http::Request& req) {
    return licenseUploadSink(dir, req);
  };
  http::RouteGroup& api = s->mux_->group("/api");
  api.use(s->options_.requireAuth ? LoginRequired(srv) : openAccess());
  // Rights beyond a viewer's, judged from the head against the account's
  // role now; every GET not listed here is a viewer's.
  const auto needs = [](http::RouteOptions options, Role least, std::string what) {
    options.gate = roleRequired(least, std::move(what));
    return options;
  };
  const http::RouteOptions pooled;
  // Administrative actions are recorded in the activity trail.
  const auto act = [&srv](const char* action, ServerHandler h) {
    return recorded(srv, action, bind(srv, h));
  };
  http::RouteOptions inlineFirst;
  inlineFirst.runs = http::Runs::InlineFirst;
  // A stopped server's status at once, otherwise on the pool: a shared run.
  api.handle("GET", "/status", bind(srv, getStatus), inlineFirst);
  api.handle("GET", "/server", bind(srv, getServer));  // pool: Service lock
  api.handle("POST", "/licenses", act("upload", postLicenses),
             needs(upload, Role::Operator, "upload license files"));  // pool: disk, utility
  api.handle("POST", "/reread", act("reread", postReread),
             needs(pooled, Role::Operator, "reread the license files"));  // pool: utility run
  api.handle("POST", "/shutdown", act("shutdown", postShutdown),
             needs(pooled, Role::Operator, "stop the license server"));  // pool: Service lock
  api.handle("POST", "/startup", act("startup", postStartup),
             needs(pooled, Role::Operator, "start the license server"));  // pool: Service lock
  api.handle("GET", "/log", bind(srv, getLog), inlined);                  // a shared snapshot
  api.handle("POST", "/password", act("password", postPassword));         // pool: bcrypt, disk
  api.handle("GET", "/history", bind(srv, getFiles));                     // pool: disk
  api.handle("GET", "/usage", bind(srv, getUsage));                       // pool: database
  api.handle("GET", "/usage.csv", bind(srv, getUsageCsv));                // pool: database
  api.handle("GET", "/activity", bind(srv, getActivity),
             needs(pooled, Role::Operator, "read the activity trail"));  // pool: database
  api.handle("GET", "/me", bind(srv, getMe), inlined);                   // the gate's params
  const http::RouteOptions accounts = needs(pooled, Role::Admin, "manage accounts");
  api.handle("GET", "/users", bind(srv, getUsers), accounts);                  // pool: file
  api.handle("POST", "/users", act("account-add", postUsers), accounts);       // pool: bcrypt
  api.handle("PUT", "/users/{name}", act("account-role", putUser), accounts);  // pool: bcrypt
  api.handle("DELETE", "/users/{name}", act("account-remove", deleteUser), accounts);
  api.handle("GET", "/activity.csv", bind(srv, getActivityCsv),
             needs(pooled, Role::Operator, "read the activity trail"));  // pool: database
  // A group of their own, so that one gate can keep them for administrators.
  http::RouteOptions settingsBody;
  settingsBody.bodyLimit = kMaxNotificationSettingsBytes;
  http::RouteGroup& notices = api.resource("/notifications");
  notices.use(roleRequired(Role::Admin, "manage the notifications"));
  notices.handle("GET", "", bind(srv, getNotifications));                           // pool: a lock
  notices.handle("PUT", "", act("notifications", putNotifications), settingsBody);  // pool: disk
  notices.handle("POST", "/test", act("notify-test", postNotificationsTest));       // pool: sends
  http::RouteGroup& history = api.group("/history/{id}");
  history.wrap(verifyHash(srv));  // reads the body
  history.handle("POST", "/enable", act("enable", postEnableFile),
                 needs(pooled, Role::Operator, "enable license files"));  // pool: disk
  history.handle("POST", "/disable", act("disable", postDisableFile),
                 needs(pooled, Role::Operator, "disable license files"));  // pool: disk
  history.handle("POST", "/destroy", act("retire", postDestroyFile),
                 needs(pooled, Role::Admin, "retire license files"));  // pool: disk

  http::RouteGroup& auth = s->mux_->group("/auth");
  auth.handle("POST", "/login", act("login", postLogin));  // pool: bcrypt
  // Pool too: recording it in the trail writes to the database.
  auth.handle("POST", "/logout", act("logout", postLogout));

  // Outside /api: a session does not open the metrics, and their token opens
  // nothing else. Without a token the path stays the interface's.
  if (s->installation_.metricsToken && !s->installation_.metricsToken->empty()) {
    http::RouteGroup& metrics = s->mux_->group("/metrics");
    metrics.use(BearerRequired(*s->installation_.metricsToken, s->metricsTokens_));
    metrics.handle("GET", "", bind(srv, getMetrics));  // pool: shared status run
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
  // Without a password every client may do what a session may.
  req.known = !options_.requireAuth || knownClient(*this, req);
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
  // While serving, status runs that come too soon after the last one are
  // put off on a timer of an I/O thread, then run on the pool; the
  // installation's own task (the sampler) starts after that.
  config.background = [this, own = installation_.background](
                          const http::EngineExecutors& on) -> std::function<void()> {
    rlm_.statusRuns().schedule([io = on.io, pool = on.pool](rlm::StatusRuns::Clock::time_point at,
                                                            std::function<void()> job) {
      auto timer = std::make_shared<boost::asio::steady_timer>(io, at);
      // However the wait ends, the job runs: callers wait for its run. A
      // pending timer keeps serving from ending before it has fired.
      timer->async_wait([timer, pool, job = std::move(job)](const boost::system::error_code&) {
        boost::asio::post(pool, job);
      });
    });
    std::function<void()> stopOwn = own ? own(on) : nullptr;
    return [this, stopOwn = std::move(stopOwn)] {
      rlm_.statusRuns().schedule(nullptr);
      if (stopOwn) stopOwn();
    };
  };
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
