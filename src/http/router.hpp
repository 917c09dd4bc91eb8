// The URL router: route groups by path prefix, per-group gates that judge a
// request from its head before any body is read, per-group wrappers around
// the handlers, and one-segment path parameters. Each route says where its
// handler runs and how large a body it takes, so that a request is placed
// (or refused) before its body arrives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"

namespace kivo::http {

// A pattern is a literal path in which "{name}" stands for one path segment:
// any characters but "/", possibly none. Paths are compared exactly as sent
// (undecoded), without trailing-slash leniency. HEAD is served wherever GET
// is, with the same head and no body.
class RouteGroup {
 public:
  // A gate: a middleware that looks only at the request's head and params
  // (sessions, tokens). It runs when a request enters the group, before its
  // body is read and before the group looks for a route; it refuses by
  // answering instead of calling `next`. The first attached is outermost.
  void use(Middleware gate);
  // A wrapper around the group's handlers that runs with the handler, after
  // the body has arrived (a check that reads the body).
  void wrap(Middleware middleware);
  // Registers a route; its pattern is relative to the group's prefix.
  void handle(std::string method, std::string_view pattern, Handler handler,
              RouteOptions options = {});
  // A sub-group for the paths that begin with prefix + "/", the prefix being
  // relative to this group's own.
  RouteGroup& group(std::string_view prefix);
  // A sub-group that also holds the path of its prefix itself, so that a
  // gate of its own covers a resource and what lies below it.
  RouteGroup& resource(std::string_view prefix);

 private:
  friend class Router;
  struct Route {
    std::string method;
    std::string pattern;  // full pattern
    Handler handler;
    RouteOptions options;
  };
  enum class Extent { PrefixOrBelow, BelowOnly };

  RouteGroup(std::string prefix, Extent extent, const RouteGroup* parent);
  // Whether `path` belongs to the group; appends the prefix's parameters.
  bool enters(std::string_view path,
              std::vector<std::pair<std::string, std::string>>& params) const;
  // Runs the gates; false when one answered.
  bool admits(Request& req, Response& res) const;
  bool place(Request& req, Response& res, Endpoint& out) const;

  std::string prefix_;
  Extent extent_;
  const RouteGroup* parent_;
  std::vector<Middleware> gates_;
  std::vector<Middleware> wrappers_;
  std::vector<Route> routes_;
  std::vector<std::unique_ptr<RouteGroup>> groups_;
};

class Router {
 public:
  Router();
  ~Router();

  // A top-level group: the paths equal to `prefix` or beginning with prefix + "/".
  RouteGroup& group(std::string prefix);
  // The handler for GET (and HEAD) requests on every path outside the
  // groups. Other methods there are answered 405.
  void fallback(Handler handler, RouteOptions options = {});

  // Places a request from its head: true with `out` set to what runs it, or
  // false with the refusal (no session, unknown route, wrong method) in `res`.
  bool route(Request& req, Response& res, Endpoint& out) const;
  // Places and runs a request whose body is already at hand.
  void serve(Request& req, Response& res) const;

 private:
  std::vector<std::unique_ptr<RouteGroup>> groups_;
  Handler fallback_;
  RouteOptions fallbackOptions_;
};

// Matches `path` against `pattern` from its start. On success returns the
// length of `path` consumed and appends "{name}" captures to `params`;
// otherwise returns npos and leaves `params` as it was.
std::size_t matchPattern(std::string_view pattern, std::string_view path,
                         std::vector<std::pair<std::string, std::string>>& params);

}  // namespace kivo::http
