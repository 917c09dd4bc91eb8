// The URL router: route groups by path prefix, per-group middleware that runs
// before the group's own route lookup, and one-segment path parameters.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"

namespace kivo::http {

// A pattern is a literal path in which "{name}" stands for one path segment:
// any characters but "/", possibly none. Paths are compared exactly as sent
// (undecoded), without trailing-slash leniency.
class RouteGroup {
 public:
  // Wraps every request entering the group; the first attached is outermost.
  void use(Middleware middleware);
  // Registers a route; its pattern is relative to the group's prefix.
  void handle(std::string method, std::string_view pattern, Handler handler);
  // A sub-group for the paths that begin with prefix + "/", the prefix being
  // relative to this group's own.
  RouteGroup& group(std::string_view prefix);

 private:
  friend class Router;
  struct Route {
    std::string method;
    std::string pattern;  // full pattern
    Handler handler;
  };
  enum class Extent { PrefixOrBelow, BelowOnly };

  RouteGroup(std::string prefix, Extent extent);
  // Whether `path` belongs to the group; appends the prefix's parameters.
  bool enters(std::string_view path,
              std::vector<std::pair<std::string, std::string>>& params) const;
  void rebuild();
  void dispatch(Request& req, Response& res) const;

  std::string prefix_;
  Extent extent_;
  std::vector<Middleware> middleware_;
  std::vector<Route> routes_;
  std::vector<std::unique_ptr<RouteGroup>> groups_;
  Handler chain_;  // middleware around dispatch
};

class Router {
 public:
  Router();
  ~Router();

  // A top-level group: the paths equal to `prefix` or beginning with prefix + "/".
  RouteGroup& group(std::string prefix);
  // The handler for GET requests on every path outside the groups. Other
  // methods there are answered 405.
  void fallback(Handler handler);

  void serve(Request& req, Response& res) const;

 private:
  std::vector<std::unique_ptr<RouteGroup>> groups_;
  Handler fallback_;
};

// Matches `path` against `pattern` from its start. On success returns the
// length of `path` consumed and appends "{name}" captures to `params`;
// otherwise returns npos and leaves `params` as it was.
std::size_t matchPattern(std::string_view pattern, std::string_view path,
                         std::vector<std::pair<std::string, std::string>>& params);

}  // namespace kivo::http
