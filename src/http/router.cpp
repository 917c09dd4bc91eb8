#include "http/router.hpp"

#include <utility>

namespace kivo::http {

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

void notFound(Request&, Response& res) {
  res.error(404, "404 page not found");
}

void methodNotAllowed(Response& res, std::string allow) {
  res.status = 405;
  if (!allow.empty()) res.setHeader("Allow", std::move(allow));
}

}  // namespace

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

RouteGroup::RouteGroup(std::string prefix, Extent extent)
    : prefix_(std::move(prefix)), extent_(extent) {
  rebuild();
}

void RouteGroup::use(Middleware middleware) {
  middleware_.push_back(std::move(middleware));
  rebuild();
}

void RouteGroup::handle(std::string method, std::string_view pattern, Handler handler) {
  routes_.push_back(Route{std::move(method), prefix_ + std::string(pattern), std::move(handler)});
}

RouteGroup& RouteGroup::group(std::string_view prefix) {
  groups_.push_back(std::unique_ptr<RouteGroup>(
      new RouteGroup(prefix_ + std::string(prefix), Extent::BelowOnly)));
  return *groups_.back();
}

void RouteGroup::rebuild() {
  // The group object never moves (groups are held by pointer), so the
  // innermost handler may keep `this`.
  Handler h = [this](Request& req, Response& res) { dispatch(req, res); };
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(std::move(h));
  chain_ = std::move(h);
}

bool RouteGroup::enters(std::string_view path, Params& params) const {
  const std::size_t before = params.size();
  const std::size_t n = matchPattern(prefix_, path, params);
  if (n == std::string_view::npos) return false;
  const bool inside = n == path.size() ? extent_ == Extent::PrefixOrBelow : path[n] == '/';
  if (!inside) params.resize(before);
  return inside;
}

void RouteGroup::dispatch(Request& req, Response& res) const {
  for (const auto& g : groups_) {
    if (g->enters(req.path, req.params)) {
      g->chain_(req, res);
      return;
    }
  }
  std::string allow;
  Params captured;
  for (const auto& r : routes_) {
    captured.clear();
    if (matchPattern(r.pattern, req.path, captured) != req.path.size()) continue;
    if (r.method == req.method) {
      for (auto& p : captured) req.params.push_back(std::move(p));
      r.handler(req, res);
      return;
    }
    if (!allow.empty()) allow += ", ";
    allow += r.method;
  }
  if (!allow.empty()) {
    methodNotAllowed(res, std::move(allow));
    return;
  }
  notFound(req, res);
}

Router::Router() = default;
Router::~Router() = default;

RouteGroup& Router::group(std::string prefix) {
  groups_.push_back(std::unique_ptr<RouteGroup>(
      new RouteGroup(std::move(prefix), RouteGroup::Extent::PrefixOrBelow)));
  return *groups_.back();
}

void Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
}

void Router::serve(Request& req, Response& res) const {
  for (const auto& g : groups_) {
    if (g->enters(req.path, req.params)) {
      g->chain_(req, res);
      return;
    }
  }
  if (!fallback_) {
    notFound(req, res);
  } else if (req.method != "GET") {
    methodNotAllowed(res, "GET");
  } else {
    fallback_(req, res);
  }
}

}  // namespace kivo::http
