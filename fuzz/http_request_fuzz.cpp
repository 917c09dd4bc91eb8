// Raw bytes as a client's whole side of one plain-HTTP connection, served by
// the HTTP layer with the service's route layout (groups, a path parameter,
// the embedded interface, a handler that reads the body). Whatever the
// bytes, the server must answer or close, and never fail.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "api/static_files.hpp"
#include "http/https.hpp"
#include "http/router.hpp"

namespace {

const kivo::http::Router& router() {
  static const std::unique_ptr<kivo::http::Router> r = [] {
    using namespace kivo::http;
    auto out = std::make_unique<Router>();
    const Handler readAll = [](Request& req, Response& res) {
      char buf[4096];
      std::size_t total = 0;
      for (;;) {
        auto n = req.body->read(buf);
        if (!n) return res.error(400, n.error().message());
        if (*n == 0) break;
        total += *n;
      }
      res.text(std::to_string(total) + std::string(req.param("id")));
    };
    RouteGroup& api = out->group("/api");
    // A gate that refuses before the body when asked to.
    api.use([](Handler next) -> Handler {
      return [next](Request& req, Response& res) {
        if (!req.header("X-Refuse").empty()) return res.error(401, "Please login.");
        next(req, res);
      };
    });
    RouteOptions upload;
    upload.bodyLimit = 1 << 20;
    api.handle("POST", "/licenses", readAll, upload);
    api.group("/history/{id}").handle("POST", "/enable", readAll);
    out->group("/auth").handle("POST", "/login", [](Request&, Response& res) { res.text("ok"); });
    out->fallback(kivo::api::staticHandler(*kivo::api::UiTree::open(kivo::assets::files())));
    return out;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  // The client writes everything, then reads every answer until the server
  // closes; the server runs on this thread.
  std::thread client([&] {
    for (std::size_t done = 0; done < size;) {
      // The server may close before it has read everything: no SIGPIPE.
      const ssize_t n = ::send(sv[0], data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::shutdown(sv[0], SHUT_WR);
    char buf[4096];
    while (::read(sv[0], buf, sizeof buf) > 0) {
    }
  });
  kivo::http::HttpListener::serveConnection(
      sv[1], [](kivo::http::Request& req, kivo::http::Response& res, kivo::http::Endpoint& out) {
        return router().route(req, res, out);
      });
  client.join();
  ::close(sv[0]);
  return 0;
}
