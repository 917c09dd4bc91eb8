/*
 * Picks the handler for a request by walking a tree of path groups. Registration fills the tree;
 * for a request, route() takes the first top-level group whose prefix covers the path, and place()
 * descends from there, running each group's gates on the way. Entering a group is final: a path it
 * can't serve gets a 404 or 405, not a try at a sibling or the fallback. When no endpoint is found
 * the response already holds the answer, so serve() has nothing left to run.
 */
#include "http/router.hpp"

#include <utility>

namespace kivo::http {

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

void notFound(Response& res) {
  res.error(404, "404 page not found");
}

void methodNotAllowed(Response& res, std::string allow) {
  res.status = 405;
  if (!allow.empty()) res.setHeader("Allow", std::move(allow));
}

// HEAD is answered by the GET route, which writes the same head.
bool methodMatches(std::string_view route, std::string_view asked) {
  return route == asked || (asked == "HEAD" && route == "GET");
}

// Runs a gate with a last step that only records the passage: false when
// the gate answered instead.
bool passes(const Middleware& gate, Request& req, Response& res) {
  bool passed = false;
  // The gate's next step returns at once, so whatever the gate does after calling it still happens
  // before the real handler runs.
  gate([&passed](Request&, Response&) { passed = true; })(req, res);
  return passed;
}

}  // namespace

// Returns how many bytes of `path` the whole pattern covered, or npos with `params` cut back to
// its old length. The rest of the path is left to the caller: "/a/{id}" on "/a/42/x" captures
// id=42 and returns 5.
std::size_t matchPattern(std::string_view pattern, std::string_view path, Params& params) {
  const std::size_t before = params.size();
  std::size_t p = 0;  // into pattern
  std::size_t i = 0;  // into path
  while (p < pattern.size()) {
    if (pattern[p] == '{') {
      const std::size_t close = pattern.find('}', p);
      if (close == std::string_view::npos) break;  // malformed: treat as a mismatch
      std::size_t end = path.find('/', i);
      if (end == std::string_view::npos) end = path.size();
      params.emplace_back(std::string(pattern.substr(p + 1, close - p - 1)),
                          std::string(path.substr(i, end - i)));
      i = end;
      p = close + 1;
      continue;
    }
    if (i >= path.size() || path[i] != pattern[p]) break;
    ++i;
    ++p;
  }
  if (p < pattern.size()) {
    params.resize(before);
    return std::string_view::npos;
  }
  return i;
}

RouteGroup::RouteGroup(std::string prefix, Extent extent, const RouteGroup* parent)
    : prefix_(std::move(prefix)), extent_(extent), parent_(parent) {}

void RouteGroup::use(Middleware gate) {
  gates_.push_back(std::move(gate));
}

void RouteGroup::wrap(Middleware middleware) {
  wrappers_.push_back(std::move(middleware));
}

void RouteGroup::handle(std::string method, std::string_view pattern, Handler handler,
                        RouteOptions options) {
  routes_.push_back(Route{std::move(method), prefix_ + std::string(pattern), std::move(handler),
                          std::move(options)});
}

RouteGroup& RouteGroup::group(std::string_view prefix) {
  // Held by pointer, so the reference handed out stays good when more groups are added.
  groups_.push_back(std::unique_ptr<RouteGroup>(
      new RouteGroup(prefix_ + std::string(prefix), Extent::BelowOnly, this)));
  return *groups_.back();
}

RouteGroup& RouteGroup::resource(std::string_view prefix) {
  groups_.push_back(std::unique_ptr<RouteGroup>(
      new RouteGroup(prefix_ + std::string(prefix), Extent::PrefixOrBelow, this)));
  return *groups_.back();
}

bool RouteGroup::enters(std::string_view path, Params& params) const {
  const std::size_t before = params.size();
  const std::size_t n = matchPattern(prefix_, path, params);
  if (n == std::string_view::npos) return false;
  // A prefix must end at a segment border: "/api" covers "/api/x" but not "/apix". A path equal to
  // the prefix enters only a PrefixOrBelow group; for BelowOnly it stays with the parent's own
  // routes.
  const bool inside = n == path.size() ? extent_ == Extent::PrefixOrBelow : path[n] == '/';
  if (!inside) params.resize(before);
  return inside;
}

bool RouteGroup::admits(Request& req, Response& res) const {
  // The first gate that answers ends the walk.
  for (const auto& gate : gates_)
    if (!passes(gate, req, res)) return false;
  return true;
}

bool RouteGroup::place(Request& req, Response& res, Endpoint& out) const {
  if (!admits(req, res)) return false;
  for (const auto& g : groups_)
    if (g->enters(req.path, req.params)) return g->place(req, res, out);
  std::string allow;
  Params captured;
  for (const auto& r : routes_) {
    captured.clear();
    // A route must cover the whole path; a mere prefix match may leave captures behind, hence the
    // clear on each round.
    if (matchPattern(r.pattern, req.path, captured) != req.path.size()) continue;
    if (methodMatches(r.method, req.method)) {
      for (auto& p : captured) req.params.push_back(std::move(p));
      if (r.options.gate && !passes(r.options.gate, req, res)) return false;
      // Wrappers are looked up per request, so one added after a route still applies to it.
      bool wrapped = false;
      for (const RouteGroup* g = this; g && !wrapped; g = g->parent_)
        wrapped = !g->wrappers_.empty();
      if (!wrapped) {
        out = Endpoint(&r.handler, &r.options);
        return true;
      }
      // Innermost group's wrappers closest to the handler.
      Handler h = r.handler;
      // Each step wraps what is built so far, so the last one applied runs first. With A, B on the
      // parent and C here, the result is A(B(C(handler))).
      for (const RouteGroup* g = this; g; g = g->parent_)
        for (auto it = g->wrappers_.rbegin(); it != g->wrappers_.rend(); ++it)
          h = (*it)(std::move(h));
      out = Endpoint(std::move(h), &r.options);
      return true;
    }
    // The path fits but the method doesn't; a later route may still take it, so the method is only
    // noted for Allow.
    if (!allow.empty()) allow += ", ";
    allow += r.method;
  }
  if (!allow.empty()) {
    methodNotAllowed(res, std::move(allow));
    return false;
  }
  notFound(res);
  return false;
}

Router::Router() = default;
Router::~Router() = default;

RouteGroup& Router::group(std::string prefix) {
  groups_.push_back(std::unique_ptr<RouteGroup>(
      new RouteGroup(std::move(prefix), RouteGroup::Extent::PrefixOrBelow, nullptr)));
  return *groups_.back();
}

void Router::fallback(Handler handler, RouteOptions options) {
  fallback_ = std::move(handler);
  fallbackOptions_ = std::move(options);
}

bool Router::route(Request& req, Response& res, Endpoint& out) const {
  for (const auto& g : groups_)
    if (g->enters(req.path, req.params)) return g->place(req, res, out);
  if (!fallback_) {
    notFound(res);
    return false;
  }
  // The fallback answers GET and, through methodMatches, HEAD.
  if (!methodMatches("GET", req.method)) {
    methodNotAllowed(res, "GET");
    return false;
  }
  out = Endpoint(&fallback_, &fallbackOptions_);
  return true;
}

void Router::serve(Request& req, Response& res) const {
  Endpoint endpoint;
  if (route(req, res, endpoint)) endpoint.run(req, res);
}

}  // namespace kivo::http
