// Raw bytes as a client's whole side of one plain-HTTP connection, served by
// the HTTP layer's one connection loop, with its handler pool, and the
// service's route layout (groups, a path parameter, the embedded interface,
// a handler that reads the body). Whatever the bytes, the server must
// answer or close, and never fail.
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "api/static_files.hpp"
#include "http/connection.hpp"
#include "http/router.hpp"
#include "http/test_stream.hpp"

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
  namespace net = boost::asio;
  using namespace kivo::http;
  static net::thread_pool pool(2);
  static const ConnectionContext context{
      [](Request& req, Response& res, Endpoint& out) { return router().route(req, res, out); },
      nullptr, Deadlines{}, &pool};
  net::io_context io(1);
  TestStream::Script script;
  script.input = {std::string(reinterpret_cast<const char*>(data), size)};
  // The client sends everything, then finishes; the loop runs until the
  // connection has ended and every pool job has come back.
  startConnection(context, TestStream(net::make_strand(io), std::move(script)), "192.0.2.7",
                  nullptr);
  io.run();
  return 0;
}
