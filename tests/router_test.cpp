/*
 * Checks how requests are routed, first against routers built in the tests and called directly,
 * then against the running server through its client. In the direct tests a request passes through
 * the middleware of each group its path lies in, outermost first, and then reaches a handler or
 * gets a 404 or 405. Middleware and handlers add their names to a shared string as they run, so a
 * case can compare what was answered with who took part. The string has to be in place before the
 * router is called, since the handlers write to it unasked.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include "support/test_server.hpp"

namespace kivo::http {
namespace {

// A router laid out like the service's: an /api group behind a session-like
// middleware with a /history/{id} sub-group behind a second one, an /auth
// group, and a catch-all. Every step appends to the request's trace header
// so a case can see which middleware ran, in which order.
class RouterLayout {
 public:
  // The nested group is taken from api, not from router_, so a request below /history/{id} passes
  // "session" before "verify". The fallback takes paths that lie in neither group, such as /apix,
  // which only shares its first letters with /api.
  RouterLayout() {
    RouteGroup& api = router_.group("/api");
    api.use(tracing("session"));
    api.handle("GET", "/status", answer("status"));
    api.handle("POST", "/licenses", answer("licenses"));
    api.handle("GET", "/history", answer("history"));
    RouteGroup& history = api.group("/history/{id}");
    history.use(tracing("verify"));
    history.handle("POST", "/enable", answer("enable"));
    history.handle("POST", "/destroy", answer("destroy"));
    RouteGroup& auth = router_.group("/auth");
    auth.handle("POST", "/login", answer("login"));
    router_.fallback(answer("static"));
  }

  struct Outcome {
    Response res;
    std::string trace;
    std::string id;
  };

  // Points trace_ at this call's own Outcome before routing, because the handlers write through it
  // without a check. The pointer is meant only for the length of the call; the next one sets it
  // anew.
  Outcome serve(const std::string& method, const std::string& target) const {
    Request req;
    req.method = method;
    req.target = target;
    // Without a '?' find gives npos and substr keeps the whole target; /dashboard?x=1 becomes
    // /dashboard.
    req.path = target.substr(0, target.find('?'));
    Outcome out;
    trace_ = &out.trace;
    router_.serve(req, out.res);
    // Copied into a string of its own, as req ends with this call. Routes that bind no id give an
    // empty string.
    out.id = std::string(req.param("id"));
    return out;
  }

 private:
  // Returns a function that wraps the next handler. It captures this rather than the trace
  // pointer, which is still null when the constructor registers the middleware, so the pointer is
  // read per request. For the same reason the handlers stay tied to this very RouterLayout object.
  Middleware tracing(std::string name) const {
    return [this, name](Handler next) {
      return [this, name, next](Request& req, Response& res) {
        *trace_ += name + ",";
        if (req.header("X-Deny") == name) {
          res.error(401, "denied by " + name);
          return;
        }
        next(req, res);
      };
    };
  }
  Handler answer(std::string name) const {
    return [this, name](Request&, Response& res) {
      *trace_ += name;
      res.text(name);
    };
  }

  Router router_;
  // Mutable because serve() is const yet redirects it for each request.
  mutable std::string* trace_ = nullptr;
};

// In trace, middleware names end in a comma and handler names do not: "session," means the
// middleware ran and no handler did, "session,status" that both did.
struct RouteCase {
  const char* method;
  const char* target;
  unsigned status;
  const char* body;
  const char* trace;
  const char* id = "";
};

TEST(Router, RoutesByGroupPathAndMethod) {
  const RouteCase cases[] = {
      {"GET", "/api/status", 200, "status", "session,status"},
      {"POST", "/api/licenses", 200, "licenses", "session,licenses"},
      // Known path, other method: 405 with an empty body; HEAD goes where
      // GET does.
      {"POST", "/api/status", 405, "", "session,"},
      {"HEAD", "/api/status", 200, "status", "session,status"},
      // Exact comparison: no trailing-slash leniency, no prefix matches.
      {"GET", "/api/status/", 404, "404 page not found\n", "session,"},
      {"GET", "/api/statusx", 404, "404 page not found\n", "session,"},
      {"GET", "/api", 404, "404 page not found\n", "session,"},
      {"GET", "/api/", 404, "404 page not found\n", "session,"},
      {"GET", "/api/nothing", 404, "404 page not found\n", "session,"},
      // The history sub-group: one segment, raw, possibly empty.
      {"POST", "/api/history/abc/enable", 200, "enable", "session,verify,enable", "abc"},
      {"POST", "/api/history//destroy", 200, "destroy", "session,verify,destroy", ""},
      {"POST", "/api/history/a%2Fb/enable", 200, "enable", "session,verify,enable", "a%2Fb"},
      {"POST", "/api/history/a.lic/enable?x=1", 200, "enable", "session,verify,enable", "a.lic"},
      // The sub-group's middleware sees the id even when no route follows.
      {"GET", "/api/history/abc/enable", 405, "", "session,verify,", "abc"},
      {"POST", "/api/history/abc/nothing", 404, "404 page not found\n", "session,verify,", "abc"},
      {"POST", "/api/history/abc/", 404, "404 page not found\n", "session,verify,", "abc"},
      // Not below the sub-group: no segment followed by "/".
      {"POST", "/api/history/abc", 404, "404 page not found\n", "session,"},
      {"GET", "/api/history", 200, "history", "session,history"},
      {"POST", "/api/history/a/b/enable", 404, "404 page not found\n", "session,verify,", "a"},
      // The /auth group has no middleware.
      {"POST", "/auth/login", 200, "login", "login"},
      {"GET", "/auth/login", 405, "", ""},
      {"GET", "/auth", 404, "404 page not found\n", ""},
      // Everything else: GET only.
      {"GET", "/", 200, "static", "static"},
      {"GET", "/apix", 200, "static", "static"},
      {"GET", "/authority/x", 200, "static", "static"},
      {"GET", "/dashboard?x=1", 200, "static", "static"},
      {"POST", "/", 405, "", ""},
      {"HEAD", "/", 200, "static", "static"},
      {"PUT", "/dashboard", 405, "", ""},
  };
  // One layout serves all cases; nothing carries over, as each serve() starts with a fresh Request
  // and Outcome.
  const RouterLayout layout;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto out = layout.serve(c.method, c.target);
    EXPECT_EQ(out.res.status, c.status);
    EXPECT_EQ(out.res.body, c.body);
    EXPECT_EQ(out.trace, c.trace);
    EXPECT_EQ(out.id, c.id);
    if (c.status == 405) {
      EXPECT_FALSE(out.res.hasHeader("Content-Type"));
    }
    if (c.status == 404) {
      // The whole header collection is compared, so a surplus header fails the case as well as a
      // missing one.
      EXPECT_EQ(out.res.headers,
                (decltype(out.res.headers){{"Content-Type", "text/plain; charset=utf-8"},
                                           {"X-Content-Type-Options", "nosniff"}}));
    }
  }
}

TEST(Router, MiddlewareAnswersBeforeTheGroupLooksForARoute) {
  RouteGroup* api = nullptr;
  Router router;
  api = &router.group("/api");
  std::string order;
  // Registered in this order, "outer" wraps "inner" and sees the request first.
  for (const char* name : {"outer", "inner"}) {
    api->use([&order, name](Handler next) {
      return [&order, name, next](Request& req, Response& res) {
        order += std::string(name) + ",";
        // Returning without calling next ends the request here: neither the inner middleware nor
        // the route lookup runs.
        if (req.header("Cookie").empty()) return res.error(401, "Please login.");
        next(req, res);
      };
    });
  }
  api->handle("GET", "/status", [](Request&, Response& res) { res.text("ok"); });

  // A known route, an unknown one and the bare prefix must look the same to a client without a
  // cookie.
  for (const char* path : {"/api/status", "/api/nothing", "/api"}) {
    SCOPED_TRACE(path);
    order.clear();
    Request req;
    req.method = "GET";
    req.target = req.path = path;
    Response res;
    router.serve(req, res);
    EXPECT_EQ(res.status, 401u);
    // The newline comes from error(); the middleware passes the message without one.
    EXPECT_EQ(res.body, "Please login.\n");
    EXPECT_EQ(order, "outer,");
  }
  Request req;
  req.method = "GET";
  req.target = req.path = "/api/status";
  // The middleware only asks whether a cookie is there, so its value does not matter.
  req.headers.emplace_back("Cookie", "x=1");
  Response res;
  router.serve(req, res);
  EXPECT_EQ(res.body, "ok");
  // The first "outer," is left from the loop's last path, since order is cleared only at the start
  // of each turn; this request adds "outer,inner,".
  EXPECT_EQ(order, "outer,outer,inner,");
}

// The service's own route table, through HTTPS: the session check guards
// every /api path, known or not, and the router answers behind it.
TEST(Router, ServiceRoutesBehindTheSessionCheck) {
  test::TestServer srv;
  test::Client anonymous = srv.client();
  // A client separate from the anonymous one, so that the login's cookies do not reach the
  // requests meant to have no session.
  test::Client session = srv.login();
  // The two statuses differ just for /api paths, where 401 hides whether the path exists;
  // elsewhere a session changes nothing.
  struct Case {
    const char* method;
    const char* target;
    unsigned anonymousStatus;
    unsigned sessionStatus;
  };
  const Case cases[] = {
      {"GET", "/api/nothing", 401, 404}, {"GET", "/api/status/", 401, 404},
      {"DELETE", "/api/log", 401, 405},  {"GET", "/api/history/x", 401, 404},
      {"GET", "/auth/login", 405, 405},  {"POST", "/auth/nothing", 404, 404},
      {"GET", "/dashboard", 200, 200},   {"POST", "/dashboard", 405, 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto a = anonymous.request(c.method, c.target);
    EXPECT_EQ(a.status, c.anonymousStatus);
    if (a.status == 401) {
      EXPECT_EQ(a.body, "Please login.\n");
    }
    const auto s = session.request(c.method, c.target);
    EXPECT_EQ(s.status, c.sessionStatus);
    if (s.status == 405) {
      EXPECT_EQ(s.body, "");
      EXPECT_FALSE(s.hasHeader("Content-Type"));
    }
  }
}

}  // namespace
}  // namespace kivo::http
