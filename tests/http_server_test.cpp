#include "http/https.hpp"
#include "http/router.hpp"
#include "http/tls_identity.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>

#include "api/static_files.hpp"
#include "assets/assets.hpp"
#include "support/https_client.hpp"
#include "support/sandbox.hpp"
#include "support/test_server.hpp"
#include "support/tls.hpp"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;

http::RouteOptions unlimited() {
  http::RouteOptions options;
  options.bodyLimit = UINT64_MAX;
  return options;
}

http::RouteOptions limitedTo(std::uint64_t bytes) {
  http::RouteOptions options;
  options.bodyLimit = bytes;
  return options;
}

http::RouteOptions inlineRoute() {
  http::RouteOptions options;
  options.runs = http::Runs::Inline;
  return options;
}

// A bare listener around one handler (on the pool, with no body limit) or a
// route table, on 127.0.0.1 at an ephemeral port.
class Listener {
 public:
  explicit Listener(http::Handler handler, Transport transport = Transport::Tls,
                    KeyForm form = KeyForm::EcSec1)
      : Listener(std::move(handler),
                 transport == Transport::Tls ? identity(makeSelfSigned(form)) : nullptr) {}

  Listener(http::Handler handler, std::shared_ptr<http::TlsIdentity> tls)
      : Listener(std::move(handler), std::move(tls), Bounds{}) {}

  // Deadlines and a budget of the test's choosing.
  struct Bounds {
    http::Deadlines deadlines = {};
    http::ConnectionBudget budget = {};
    std::string address = "127.0.0.1:0";
  };
  Listener(http::Handler handler, Transport transport, Bounds bounds)
      : Listener(std::move(handler),
                 transport == Transport::Tls ? identity(makeSelfSigned(KeyForm::EcSec1)) : nullptr,
                 std::move(bounds)) {}

  Listener(http::Handler handler, std::shared_ptr<http::TlsIdentity> tls, Bounds bounds)
      : Listener(http::dispatchAll(std::move(handler), unlimited()), std::move(tls),
                 std::move(bounds)) {}
  Listener(const http::Router& router, Transport transport) : Listener(router, transport, {}) {}
  Listener(const http::Router& router, Transport transport, Bounds bounds)
      : Listener([&router](http::Request& req, http::Response& res,
                           http::Endpoint& out) { return router.route(req, res, out); },
                 transport == Transport::Tls ? identity(makeSelfSigned(KeyForm::EcSec1)) : nullptr,
                 std::move(bounds)) {}

  Listener(http::Dispatcher dispatch, std::shared_ptr<http::TlsIdentity> tls, Bounds bounds)
      : transport_(tls ? Transport::Tls : Transport::Plain) {
    std::promise<std::uint16_t> bound;
    auto port = bound.get_future();
    http::ListenConfig config{
        bounds.address,   std::move(tls), [&bound](std::uint16_t p) { bound.set_value(p); },
        bounds.deadlines, bounds.budget,  {}};
    // Two I/O threads on any machine, so that every test crosses between
    // them (a place taken or a connection closed from the other thread),
    // under ThreadSanitizer too.
    config.ioThreads = 2;
    thread_ = std::thread([this, config, dispatch = std::move(dispatch)] {
      ended_ = listener_.serve(config, dispatch);
    });
    port_ = port.get();
  }
  ~Listener() {
    listener_.stop();
    thread_.join();
  }

  // The server's key pair as getCertificate reads it from a folder.
  static std::shared_ptr<http::TlsIdentity> identity(const PemPair& pem) {
    Sandbox dir;
    std::ofstream(dir.root() + "/kivo.crt") << pem.cert;
    std::ofstream(dir.root() + "/kivo.key") << pem.key;
    auto id = http::getCertificate(dir.root() + "/kivo.crt", dir.root() + "/kivo.key");
    if (!id) throw std::runtime_error(id.error().message());
    return *id;
  }

  std::uint16_t port() const { return port_; }
  Client client() const { return Client(port_, transport_); }
  RawConnection raw(const std::string& host = "127.0.0.1") const {
    return RawConnection(port_, transport_, host);
  }

 private:
  Transport transport_;
  http::HttpListener listener_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  util::Error ended_;
};

// Places every request at `handler` with no body limit of its own, as a
// known client's when its head says "X-Known: yes": the stand-in for the
// application's judgement of a session, a device or a token.
http::Dispatcher knownByHeader(http::Handler handler) {
  const auto all = http::dispatchAll(std::move(handler), unlimited());
  return [all](http::Request& req, http::Response& res, http::Endpoint& out) {
    const bool placed = all(req, res, out);
    req.known = req.header("X-Known") == "yes";
    return placed;
  };
}

// Reads and counts the whole body; answers the count.
void countBody(http::Request& req, http::Response& res) {
  std::vector<char> buf(64 << 10);
  std::uint64_t total = 0;
  for (;;) {
    auto n = req.body->read(buf);
    if (!n) return res.error(400, n.error().message());
    if (*n == 0) break;
    total += *n;
  }
  res.text(std::to_string(total));
}

long peakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

std::string_view embedded(std::string_view name) {
  for (const auto& f : assets::files())
    if (f.name == name) return f.data;
  return {};
}

// ----- static files through the service ---------------------------------

TEST(StaticFiles, ServesTheInterfaceAndFallsBackForPlainPaths) {
  TestServer srv({.requireAuth = false});
  const std::string index(embedded("index.html"));
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    std::string body;
    const char* type;
  };
  const Case cases[] = {
      {"GET", "/", 200, index, "text/html; charset=utf-8"},
      {"GET", "/dashboard", 200, index, "text/html; charset=utf-8"},
      {"GET", "/assets", 200, index, "text/html; charset=utf-8"},
      {"GET", "/history/deep/path", 200, index, "text/html; charset=utf-8"},
      {"GET", "/index.html/x", 200, index, "text/html; charset=utf-8"},
      {"GET", "/favicon.ico", 200, std::string(embedded("favicon.ico")), "image/x-icon"},
      // Not the plain path: a query string or an escape.
      {"GET", "/dashboard?x=1", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/?x=1", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/%64ashboard", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/favicon.ico?v=2", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      // Paths no file or page can have: an empty or a dot segment. Not
      // found, and the path is not echoed.
      {"GET", "/assets/", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "//favicon.ico", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "//api/status", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/assets/../index.html", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/./dashboard", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/api/history//enable", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/index.html", 301, "", ""},
      {"POST", "/", 405, "", ""},
      // HEAD wherever GET: the same head, no body.
      {"HEAD", "/", 200, "", "text/html; charset=utf-8"},
      {"HEAD", "/api/status", 200, "", "application/json; charset=utf-8"},
  };
  Client c = srv.client();
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.target);
    const HttpResult r = c.request(k.method, k.target);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.body);
    EXPECT_EQ(r.header("Content-Type"), k.type);
    if (k.status >= 400 && !r.body.empty()) {
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    }
  }
  const HttpResult moved = c.request("GET", "/index.html");
  EXPECT_EQ(moved.header("Location"), "./");
  EXPECT_EQ(c.request("GET", "/").header("Cache-Control"), "no-cache");
}

TEST(StaticFiles, EveryEmbeddedFileWithItsType) {
  TestServer srv({.requireAuth = false});
  Client c = srv.client();
  for (const auto& f : assets::files()) {
    if (f.name == "index.html") continue;
    SCOPED_TRACE(std::string(f.name));
    const HttpResult r = c.request("GET", "/" + std::string(f.name));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, f.data);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(f.data.size()));
    EXPECT_EQ(r.header("Content-Type"), api::contentTypeFor(f.name));
    if (f.name.ends_with(".js")) {
      EXPECT_EQ(r.header("Content-Type"), "text/javascript; charset=utf-8");
    }
  }
}

TEST(StaticFiles, LongLivedCachingOnlyForContentHashedNames) {
  // Through the handler directly: the embedded tree may or may not hold
  // hashed names, depending on whether the interface has been built.
  auto tree = api::UiTree::open({{"index.html", "<html>"},
                                 {"assets/index-B3x9_kQa.js", "js"},
                                 {"assets/inter-variable.woff2", "font"},
                                 {"logo.svg", "<svg/>"}});
  ASSERT_TRUE(tree);
  const http::Handler h = api::staticHandler(*tree);
  const std::pair<const char*, const char*> cases[] = {
      {"/assets/index-B3x9_kQa.js", "public, max-age=31536000, immutable"},
      {"/assets/inter-variable.woff2", ""},
      {"/logo.svg", ""},
      {"/", "no-cache"},
  };
  for (const auto& [target, cache] : cases) {
    SCOPED_TRACE(target);
    http::Request req;
    req.method = "GET";
    req.target = req.path = target;
    http::Response res;
    h(req, res);
    EXPECT_EQ(res.status, 200u);
    std::string got;
    for (const auto& [k, v] : res.headers)
      if (k == "Cache-Control") got = v;
    EXPECT_EQ(got, cache);
  }
  EXPECT_FALSE(api::UiTree::open({{"app.js", "x"}}));
}

// ----- the HTTP layer ----------------------------------------------------

TEST(HttpLayer, RefusesMalformedRequestsAndSurvivesAnyBytes) {
  std::atomic<int> handled{0};
  Listener l([&](http::Request&, http::Response& res) {
    ++handled;
    res.text("ok");
  });
  const std::pair<std::string, const char*> cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/7.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET relative HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      // Framing that a proxy in front could read otherwise.
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\t0\r\n\r\n0123456789",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\nExpect: 200-ok\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\n"},
      {std::string("\x16\x03\x01\x00\x00\xff\x00\r\n\r\n", 11), "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& [bytes, statusLine] : cases) {
    SCOPED_TRACE(bytes.substr(0, 40));
    RawConnection raw = l.raw();
    raw.send(bytes);
    const std::string answer = raw.readAll();  // returns once the server has closed
    EXPECT_TRUE(answer.starts_with(statusLine)) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  }
  EXPECT_EQ(handled, 0);

  // Random bytes, some of them after a valid start: never a crash, never a
  // handler call with a broken request.
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    std::string junk(1 + rng() % 300, '\0');
    for (char& ch : junk) ch = static_cast<char>(rng());
    RawConnection raw = l.raw();
    raw.send((i % 2 ? "GET / HTTP/1.1\r\n" : "") + junk + "\r\n\r\n");
    raw.readAll();
  }
  const HttpResult r = l.client().request("GET", "/");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "ok");
}

// An answer that ends the connection ends it in order: over TLS with
// close_notify, so the client does not see a cut stream.
TEST(Tls, ConnectionsEndWithCloseNotify) {
  Listener l([](http::Request&, http::Response& res) { res.text("bye"); });
  for (const char* request : {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                              "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n"}) {
    SCOPED_TRACE(request);
    RawConnection raw = l.raw();
    raw.send(request);
    EXPECT_FALSE(raw.readAll().empty());
    EXPECT_TRUE(raw.endedCleanly());
  }
}

TEST(HttpLayer, AnswerFraming) {
  Listener l([](http::Request& req, http::Response& res) {
    if (req.path == "/text") res.text("plain words");
    if (req.path == "/empty") res.status = 200;
    if (req.path == "/json") res.json("{}");
    if (req.path == "/typed") {
      res.setHeader("Content-Type", "text/plain");
      res.setHeader("X-Evil", "a\r\nInjected: yes");
      res.text("x");
    }
    if (req.path == "/nocontent") {
      res.status = 204;
      res.body = "dropped";
    }
  });
  struct Case {
    const char* method;
    const char* path;
    unsigned status;
    const char* type;
    const char* length;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/text", 200, "text/plain; charset=utf-8", "11", "plain words"},
      {"GET", "/empty", 200, "", "0", ""},
      {"GET", "/json", 200, "application/json; charset=utf-8", "3", "{}\n"},
      {"GET", "/typed", 200, "text/plain", "1", "x"},
      {"HEAD", "/text", 200, "text/plain; charset=utf-8", "11", ""},
      {"GET", "/nocontent", 204, "", "", ""},
  };
  Client c = l.client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    const HttpResult r = c.request(k.method, k.path);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.header("Content-Type"), k.type);
    EXPECT_EQ(r.header("Content-Length"), k.length);
    EXPECT_EQ(r.body, k.body);
    EXPECT_TRUE(r.hasHeader("Date"));
    EXPECT_FALSE(r.hasHeader("Injected"));
  }
  EXPECT_EQ(c.connectionsOpened(), 1);
}

TEST(HttpLayer, KeepAliveFollowsTheProtocolAndUnreadBodies) {
  Listener l([](http::Request& req, http::Response& res) {
    if (req.path == "/count") return countBody(req, res);
    res.text("ignored the body");  // reads nothing
  });
  Client c = l.client();
  c.request("GET", "/");
  c.request("POST", "/", std::string(8 << 20, 'x'));  // received whole, left unread
  EXPECT_EQ(c.request("POST", "/count", "abc").body, "3");
  EXPECT_EQ(c.connectionsOpened(), 1);

  const HttpResult closing = c.request("GET", "/", "", {{"Connection", "close"}});
  EXPECT_EQ(closing.header("Connection"), "close");

  struct Case {
    const char* request;
    bool keptOpen;
  };
  const Case raws[] = {
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
  };
  for (const auto& k : raws) {
    SCOPED_TRACE(k.request);
    RawConnection raw = l.raw();
    raw.send(k.request);
    std::string answer = raw.readSome();
    while (answer.find("ignored the body") == std::string::npos) answer += raw.readSome();
    if (k.keptOpen) {
      // A second request on the same connection is answered too.
      raw.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      EXPECT_NE(raw.readAll().find("ignored the body"), std::string::npos);
    } else {
      EXPECT_EQ(raw.readAll(), "");
    }
  }
}

// A large body goes to the spill file as it arrives, never into memory.
TEST(HttpLayer, BodiesAreSpilledNotHeld) {
  // Bodies far larger than the bounds on uploads in flight.
  Listener l(countBody, Transport::Tls,
             {.budget = {.uploads = 1ull << 30, .uploadsPerAddress = 1ull << 30}});
  static const std::string piece(256 << 10, 'k');
  struct Case {
    const char* name;
    std::uint64_t size;
    bool chunked;
  };
  const Case cases[] = {{"96 MiB with Content-Length", 96ull << 20, false},
                        {"64 MiB chunked", 64ull << 20, true}};
  const long before = peakRssKiB();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::uint64_t left = k.size;
    Client c = l.client();
    const HttpResult r =
        c.upload("POST", "/", k.chunked ? std::nullopt : std::optional<std::uint64_t>(k.size), [&] {
          const std::size_t n = std::min<std::uint64_t>(left, piece.size());
          left -= n;
          return std::string_view(piece.data(), n);
        });
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, std::to_string(k.size));
  }
  // Neither side may have held a body: the peak grows by buffers only.
  // (AddressSanitizer keeps freed memory in quarantine, which says nothing
  // about what was held.)
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peakRssKiB() - before, 64 * 1024);
#else
  (void)before;
#endif
}

// A route with a sink takes its body itself: the sink gets every byte in
// order, from memory or in blocks as it arrives, and its end once; nothing
// is held for the handler. After a failure it gets nothing more, the rest of
// the body is read and dropped, and the handler answers from what it says.
TEST(HttpLayer, ASinkRouteTakesItsBodyAsItArrives) {
  struct Sink final : http::BodySink {
    std::uint64_t size = 0, sum = 0, failAt = UINT64_MAX;
    int finished = 0, afterFailure = 0;
    bool failed = false;
    util::Error write(std::string_view block) override {
      if (failed) ++afterFailure;
      for (char c : block) sum = sum * 31 + static_cast<unsigned char>(c);
      size += block.size();
      failed = size > failAt;
      return failed ? util::Error("sink full") : util::Error();
    }
    util::Error finish() override {
      ++finished;
      return {};
    }
  };
  http::Router router;
  http::RouteOptions options;
  options.bodyLimit = 16 << 20;
  options.sink = [](const http::Request& req) {
    auto sink = std::make_unique<Sink>();
    if (const auto at = req.header("X-Fail-At"); !at.empty())
      sink->failAt = std::stoull(std::string(at));
    return sink;
  };
  router.group("/up").handle(
      "POST", "/load",
      [](http::Request& req, http::Response& res) {
        const auto* sink = dynamic_cast<const Sink*>(req.sink);
        if (!sink) return res.error(500, "no sink");
        if (sink->failed) return res.error(422, "full, then " + std::to_string(sink->afterFailure));
        if (!util::readAll(*req.body)->empty()) return res.error(500, "body held for the handler");
        res.text(std::to_string(sink->size) + " " + std::to_string(sink->sum) + " " +
                 std::to_string(sink->finished) + " " + std::to_string(sink->afterFailure));
      },
      options);
  Listener l(
      [&router](http::Request& req, http::Response& res, http::Endpoint& out) {
        const bool placed = router.route(req, res, out);
        req.known = true;
        return placed;
      },
      nullptr, {});
  struct Case {
    const char* name;
    std::uint64_t size;
    bool chunked;
    std::uint64_t failAt;  // 0: never
  };
  const Case cases[] = {
      {"small, from memory", 1000, false, 0},
      {"large with its length", 3 << 20, false, 0},
      {"large chunked", 3 << 20, true, 0},
      {"failing in the middle", 3 << 20, false, 1 << 20},
  };
  std::string piece(100 << 10, '\0');
  Client c = l.client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::uint64_t left = k.size, sum = 0;
    std::uint8_t next = 0;
    Headers headers;
    if (k.failAt) headers.emplace_back("X-Fail-At", std::to_string(k.failAt));
    const int opened = c.connectionsOpened();
    const HttpResult r = c.upload(
        "POST", "/up/load", k.chunked ? std::nullopt : std::optional<std::uint64_t>(k.size),
        [&] {
          const std::size_t n = std::min<std::uint64_t>(left, piece.size());
          for (std::size_t i = 0; i < n; ++i) {
            piece[i] = static_cast<char>(next);
            sum = sum * 31 + next;
            next = static_cast<std::uint8_t>((next + 7) % 251);
          }
          left -= n;
          return std::string_view(piece.data(), n);
        },
        headers);
    if (k.failAt) {
      EXPECT_EQ(r.status, 422u) << r.body;
      EXPECT_EQ(r.body, "full, then 0\n");
    } else {
      EXPECT_EQ(r.status, 200u) << r.body;
      EXPECT_EQ(r.body, std::to_string(k.size) + " " + std::to_string(sum) + " 1 0");
    }
    // The whole body was read: the connection serves the next request.
    EXPECT_EQ(c.connectionsOpened(), opened + (opened == 0 ? 1 : 0));
  }
}

// The route is decided from the head: a request that will be refused is
// answered before its body is read (and without a go-ahead), a body past its
// route's limit is refused as it arrives, and only placed requests reach a
// handler.
TEST(HttpLayer, RoutesDecideBeforeTheBody) {
  std::atomic<int> handled{0};
  http::Router router;
  http::RouteGroup& api = router.group("/api");
  api.use([](http::Handler next) -> http::Handler {
    return [next](http::Request& req, http::Response& res) {
      if (req.header("Cookie").empty()) return res.error(401, "Please login.");
      next(req, res);
    };
  });
  const auto count = [&](http::Request& req, http::Response& res) {
    ++handled;
    countBody(req, res);
  };
  api.handle("POST", "/count", count);
  router.group("/open").handle("POST", "/count", count, limitedTo(1000));
  Listener l(router, Transport::Tls);

  struct Case {
    const char* name;
    std::string request;
    const char* statusLine;
    bool continued;  // a 100 Continue came first
    bool kept;       // the connection stays open
  };
  const std::string expect = "Expect: 100-continue\r\n";
  const std::string cookie = "Cookie: s=1\r\n";
  const Case cases[] = {
      {"go-ahead, then the body",
       "POST /api/count HTTP/1.1\r\nHost: x\r\n" + cookie + expect + "Content-Length: 5\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", true, true},
      {"no session: refused, not asked for",
       "POST /api/count HTTP/1.1\r\nHost: x\r\n" + expect + "Content-Length: 5\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\n", false, false},
      {"too large by its length",
       "POST /open/count HTTP/1.1\r\nHost: x\r\n" + expect + "Content-Length: 1001\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n", false, false},
      {"unknown route",
       "POST /open/nothing HTTP/1.1\r\nHost: x\r\n" + expect + "Content-Length: 5\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n", false, false},
      {"wrong method",
       "PUT /open/count HTTP/1.1\r\nHost: x\r\n" + expect + "Content-Length: 5\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n", false, false},
      {"too large as it arrives",
       "POST /open/count HTTP/1.1\r\nHost: x\r\n"
       "Transfer-Encoding: chunked\r\n\r\n800\r\n" +
           std::string(0x800, 'x') + "\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n", false, false},
      {"refused with its body on the way",
       "POST /api/count HTTP/1.1\r\nHost: x\r\n"
       "Content-Length: 100000\r\n\r\n" +
           std::string(50000, 'x'),
       "HTTP/1.1 401 Unauthorized\r\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw = l.raw();
    raw.send(c.request);
    std::string answer = raw.readSome();
    if (c.continued) {
      EXPECT_EQ(answer, "HTTP/1.1 100 Continue\r\n\r\n");
      raw.send("hello");
      answer = raw.readSome();
      EXPECT_TRUE(answer.ends_with("\r\n\r\n5")) << answer;
    }
    EXPECT_TRUE(answer.starts_with(c.statusLine)) << answer;
    EXPECT_EQ(answer.find("Connection: close\r\n") == std::string::npos, c.kept) << answer;
  }
  EXPECT_EQ(handled, 1);
}

TEST(HttpLayer, ClientGoingAwayStopsTheRequest) {
  std::promise<void> started, stopped;
  Listener l([&](http::Request& req, http::Response& res) {
    started.set_value();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, req.stop, [] { return false; });
    stopped.set_value();
    res.text("too late");
  });
  RawConnection raw = l.raw();
  raw.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  started.get_future().wait();
  raw.close();
  // A liveness bound, not a speed check: without the stop the handler
  // would wait forever.
  EXPECT_EQ(stopped.get_future().wait_for(30s), std::future_status::ready);
}

template <class Pred>
bool eventually(Pred pred) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms))
    if (pred()) return true;
  return false;
}

// Handlers that block wait on the pool: more blocked handlers than the pool
// has threads still leave the I/O threads free for inline routes and for
// reading every other connection.
TEST(HttpLayer, BlockedHandlersDoNotHoldUpOthers) {
  constexpr int kBlocked = static_cast<int>(http::kPoolThreads) + 2;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  http::Router router;
  router.group("/block").handle("GET", "", [&](http::Request&, http::Response& res) {
    ++waiting;
    released.wait();
    res.text("ok");
  });
  router.fallback([](http::Request&, http::Response& res) { res.text("ok"); }, inlineRoute());
  Listener l(router, Transport::Tls);
  std::vector<std::thread> blocked;
  std::vector<std::string> bodies(kBlocked);
  for (int i = 0; i < kBlocked; ++i)
    blocked.emplace_back([&, i] { bodies[i] = l.client().request("GET", "/block").body; });
  // Liveness checks, not speed checks: with the I/O threads held, the
  // request below would wait for the release, which comes only after it.
  EXPECT_TRUE(eventually([&] { return waiting == static_cast<int>(http::kPoolThreads); }));
  auto quick = std::async(std::launch::async, [&] { return l.client().request("GET", "/").body; });
  EXPECT_EQ(quick.wait_for(30s), std::future_status::ready);
  release.set_value();
  EXPECT_EQ(quick.get(), "ok");
  for (auto& t : blocked) t.join();
  for (const auto& b : bodies) EXPECT_EQ(b, "ok");
}

TEST(HttpLayer, DisconnectKillsTheStatusUtility) {
  TestServer srv({.requireAuth = false, .startLicenseServer = true});
  srv.sandbox().writeFile("usr/brivex/bin/rlmutil.rlmstat.fault", "sleep_before=30\n");
  const std::string rlmutil = srv.sandbox().paths().rlmutil;

  RawConnection raw(srv.port());
  raw.send("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return !processesOf(rlmutil).empty(); }));
  raw.close();
  // Gone long before its 30 s sleep would have ended.
  EXPECT_TRUE(eventually([&] { return processesOf(rlmutil).empty(); }));

  // The service goes on: the next status run (without the fault) answers.
  std::remove((srv.sandbox().binDir() + "/rlmutil.rlmstat.fault").c_str());
  EXPECT_EQ(srv.request("GET", "/api/status").status, 200u);
}

// ----- what a client can make the server wait for or hold -----------------

// Short deadlines so that the tests see them pass; the defaults are tens of
// seconds.
http::Deadlines shortDeadlines() {
  http::Deadlines d;
  d.handshake = d.head = d.idle = d.bodyStall = d.answerStall = 1s;
  return d;
}

// Work of the program's own (the usage sampler) waits on a timer of an I/O
// thread and runs its jobs on the handler pool; asked to end, serve() stops
// it first, lets a job in flight finish and lets the task go before it
// returns.
TEST(HttpLayer, ABackgroundTaskTimesOnTheEngineAndWorksOnItsPool) {
  namespace net = boost::asio;
  // What the task saw; the test keeps this, never the task, whose timer
  // belongs to an I/O context that ends with serve().
  struct Seen {
    std::atomic<bool> stopped{false};
    std::atomic<int> jobs{0};
    std::thread::id timerThread, poolThread;
  };
  struct Task : std::enable_shared_from_this<Task> {
    Task(const http::EngineExecutors& on, std::shared_ptr<Seen> seen)
        : timer(on.io), pool(on.pool), io(on.io), seen(std::move(seen)) {}
    void arm() {
      timer.expires_after(5ms);
      timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->seen->stopped) return;
        self->seen->timerThread = std::this_thread::get_id();
        auto back = net::prefer(self->io, net::execution::outstanding_work.tracked);
        net::post(self->pool, [self, back] {
          self->seen->poolThread = std::this_thread::get_id();
          std::this_thread::sleep_for(20ms);  // a blocking job, still running at the stop
          ++self->seen->jobs;
          net::post(back, [self] { self->arm(); });
        });
      });
    }
    net::steady_timer timer;
    net::any_io_executor pool, io;
    std::shared_ptr<Seen> seen;
  };
  const auto seen = std::make_shared<Seen>();
  // Handed over from the thread that starts the task.
  std::promise<std::weak_ptr<Task>> started;
  auto watched = started.get_future();
  http::HttpListener listener;
  std::promise<std::uint16_t> bound;
  auto port = bound.get_future();
  http::ListenConfig config{"127.0.0.1:0",
                            nullptr,
                            [&](std::uint16_t p) { bound.set_value(p); },
                            {},
                            {},
                            [&](const http::EngineExecutors& on) {
                              auto task = std::make_shared<Task>(on, seen);
                              started.set_value(task);
                              task->arm();
                              return std::function<void()>([task] {
                                task->seen->stopped = true;
                                task->timer.cancel();
                              });
                            }};
  std::future<util::Error> ended = std::async(std::launch::async, [&] {
    return listener.serve(config, [](http::Request&, http::Response& res) { res.text("up"); });
  });
  ASSERT_EQ(port.wait_for(10s), std::future_status::ready);
  port.get();
  ASSERT_EQ(watched.wait_for(10s), std::future_status::ready);
  const std::weak_ptr<Task> task = watched.get();
  for (int i = 0; i < 1000 && seen->jobs < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(seen->jobs, 3);
  listener.stop();
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready) << "a timer kept serve() running";
  const int jobs = seen->jobs;
  EXPECT_NE(seen->timerThread, seen->poolThread);
  EXPECT_TRUE(seen->stopped);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen->jobs, jobs) << "a job ran after serve() returned";
  EXPECT_TRUE(task.expired()) << "the engine still holds the task";
}

TEST(Deadlines, SilentAndDrippingClientsAreClosed) {
  const auto ok = [](http::Request&, http::Response& res) { res.text("ok"); };
  // Whole bodies get their own deadlines, as short as the rest here.
  http::Deadlines d = shortDeadlines();
  d.body = d.knownBody = 1s;
  Listener tls(knownByHeader(ok), Listener::identity(makeSelfSigned(KeyForm::EcSec1)),
               {.deadlines = d});
  Listener plain(knownByHeader(ok), nullptr, {.deadlines = d});
  struct Case {
    const char* name;
    std::function<RawConnection()> open;
    std::string first;  // sent at once
    // Then `drip` (numbered) every 100 ms, and after 300 of them (30 s),
    // `last`, which would complete the request: the deadline failed.
    std::string drip;
    std::string last;
  };
  // Every drip is progress, so only a deadline for the whole body ends it.
  const std::string body = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 301\r\n";
  const Case cases[] = {
      {"TCP without a TLS handshake", [&] { return RawConnection(tls.port(), Transport::Plain); },
       "", "", ""},
      // A record header promising a long ClientHello, then its bytes one by
      // one: the connection has begun, yet its handshake never ends.
      {"TLS handshake dripped byte by byte",
       [&] { return RawConnection(tls.port(), Transport::Plain); },
       std::string("\x16\x03\x01\x40\x00", 5), "#", ""},
      {"TLS without a request", [&] { return tls.raw(); }, "", "", ""},
      {"kept alive after an answer", [&] { return plain.raw(); },
       "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", ""},
      {"head dripped line by line", [&] { return plain.raw(); }, "GET / HTTP/1.1\r\nHost: x\r\n",
       "X-Drip: #\r\n", "\r\n"},
      // Plain, like the head: the dripper writes while this thread reads,
      // which one TLS stream cannot take from two threads.
      {"body dripped byte by byte", [&] { return plain.raw(); }, body + "\r\n", "#", "x"},
      {"a known client's body dripped", [&] { return plain.raw(); }, body + "X-Known: yes\r\n\r\n",
       "#", "x"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawConnection raw = k.open();
    if (!k.first.empty()) raw.send(k.first);
    std::atomic<bool> closed{false};
    std::thread dripper;
    if (!k.drip.empty()) {
      dripper = std::thread([&] {
        try {
          for (int i = 0; i < 300 && !closed; ++i) {
            std::this_thread::sleep_for(100ms);
            std::string piece = k.drip;
            const std::size_t at = piece.find('#');
            piece.replace(at, 1, k.drip.size() == 1 ? "d" : std::to_string(i));
            raw.send(piece);
          }
          if (!closed) raw.send(k.last);
        } catch (const std::exception&) {
          // The server closed while this line was on its way.
        }
      });
    }
    // Returns once the server has closed the connection.
    const std::string answer = raw.readAll();
    closed = true;
    if (dripper.joinable()) dripper.join();
    if (k.drip.empty() && k.first.ends_with("\r\n\r\n")) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
      EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << answer;
    } else {
      EXPECT_EQ(answer, "");
    }
  }
  EXPECT_EQ(tls.client().request("GET", "/").body, "ok");
}

TEST(Deadlines, WorkInProgressIsNotCut) {
  Listener l(
      [](http::Request& req, http::Response& res) {
        if (req.path == "/slow") {
          std::this_thread::sleep_for(3s);  // three times every deadline
          return res.text("done");
        }
        countBody(req, res);
      },
      Transport::Tls, {shortDeadlines()});
  EXPECT_EQ(l.client().request("GET", "/slow").body, "done");

  // An upload that sends a little every quarter second for three seconds.
  const std::string piece(1000, 'u');
  int sent = 0;
  Client c = l.client();
  const HttpResult r = c.upload("POST", "/", std::nullopt, [&]() -> std::string_view {
    if (sent == 12) return {};
    if (sent++ > 0) std::this_thread::sleep_for(250ms);
    return piece;
  });
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "12000");
}

TEST(Limits, EndlessLinesAndHugeHeadsAreRefusedWithoutGrowing) {
  // A short lingering close, so that the endless senders below see it end.
  http::Deadlines lingerBriefly;
  lingerBriefly.linger = 100ms;
  Listener l(countBody, Transport::Plain, {.deadlines = lingerBriefly});
  const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each field costs memory however short it is: a few KiB of them are
  // refused by their number.
  std::string tinyFields;
  for (int i = 0; i < 150; ++i) tinyFields += "a" + std::to_string(i) + ":\r\n";
  struct Case {
    const char* name;
    std::string start;
    char filler;  // repeated after the start, without end; '\0': none, the start is whole
    const char* statusLine;
  };
  const Case cases[] = {
      {"chunk-size line", chunked + "1;", 'a', "HTTP/1.1 400 Bad Request\r\n"},
      {"trailer", chunked + "0\r\nX-Trailer: ", 'b', "HTTP/1.1 400 Bad Request\r\n"},
      {"many trailer fields", chunked + "0\r\n" + tinyFields + "\r\n", '\0',
       "HTTP/1.1 400 Bad Request\r\n"},
      {"head field", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: ", 'd',
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"many head fields", "GET / HTTP/1.1\r\nHost: x\r\n" + tinyFields + "\r\n", '\0',
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  const long before = peakRssKiB();
  const std::string mib(1 << 20, '\0');
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    {
      // A little past any buffer: answered, then closed.
      RawConnection raw = l.raw();
      raw.send(k.start + std::string(k.filler ? 256 << 10 : 0, k.filler));
      const std::string answer = raw.readAll();
      EXPECT_TRUE(answer.starts_with(k.statusLine)) << answer.substr(0, 200);
      EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    }
    if (k.filler) {
      // Without end: the server stops taking bytes once its lingering close
      // is over. Its bound is time, not bytes (loopback carries hundreds of
      // MiB within the 100 ms), so the sender is given a wide time margin.
      RawConnection raw = l.raw();
      const std::string filler(mib.size(), k.filler);
      bool refused = false;
      const auto giveUp = std::chrono::steady_clock::now() + 20s;
      try {
        raw.send(k.start);
        while (std::chrono::steady_clock::now() < giveUp) raw.send(filler);
      } catch (const std::exception&) {
        refused = true;
      }
      EXPECT_TRUE(refused) << "still taking bytes after 20 s";
    }
  }
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peakRssKiB() - before, 32 * 1024);
#else
  (void)before;
#endif
  EXPECT_EQ(l.client().request("POST", "/", "abc").body, "3");
}

TEST(Budget, ConnectionsBeyondItWaitAndAreThenServed) {
  constexpr int kBudget = 2, kClients = 8;
  std::mutex mu;
  std::condition_variable cv;
  int active = 0, most = 0;
  Listener l(
      [&](http::Request&, http::Response& res) {
        std::unique_lock lock(mu);
        most = std::max(most, ++active);
        cv.notify_all();
        // Hold on until the budget is used up (or a while), so that any
        // connection beyond it would show up here as a third handler.
        cv.wait_for(lock, 2s, [&] { return active >= kBudget; });
        lock.unlock();
        std::this_thread::sleep_for(100ms);
        lock.lock();
        --active;
        res.text("served");
      },
      Transport::Plain, {.budget = {kBudget, kBudget}});
  std::vector<std::future<std::string>> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(std::async(std::launch::async, [&] {
      return request(l.port(), "GET", "/", "", {{"Connection", "close"}}, Transport::Plain).body;
    }));
  for (auto& c : clients) EXPECT_EQ(c.get(), "served");
  EXPECT_EQ(most, kBudget);
}

TEST(Budget, OneAddressCannotTakeEveryPlace) {
  // Three places, at most two for one address: what 127.0.0.1 holds beyond
  // its share is closed at once, and ::1 still gets through.
  Listener l([](http::Request&, http::Response& res) { res.text("in"); }, Transport::Plain,
             {.budget = {3, 2}, .address = ":0"});
  RawConnection first = l.raw(), second = l.raw();
  RawConnection third = l.raw();
  EXPECT_EQ(third.readAll(), "");
  EXPECT_EQ(Client(l.port(), Transport::Plain, "::1").request("GET", "/").body, "in");
  first.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(first.readAll().find("\r\n\r\nin"), std::string::npos);
}

TEST(Budget, SharesAreCountedPerAddressOrIpv6Slash64) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.2", "127.0.0.2"},
      {"::ffff:127.0.0.2", "127.0.0.2"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
  };
  for (const auto& [address, holder] : cases)
    EXPECT_EQ(http::shareHolder(address), holder) << address;
}

// Idle kept-alive connections make room when the budget runs short: two
// addresses that hold every place with connections that wait between
// requests do not lock out a third.
TEST(Budget, IdleKeptAliveConnectionsMakeRoom) {
  Listener l([](http::Request&, http::Response& res) { res.text("in"); }, Transport::Plain,
             {.budget = {16, 8}});
  std::vector<RawConnection> holders;
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    for (int i = 0; i < 8; ++i) {
      holders.push_back(RawConnection(l.port(), Transport::Plain, "127.0.0.1", from));
      holders.back().send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_NE(holders.back().readSome().find("in"), std::string::npos);
    }
  }
  auto admin = std::async(std::launch::async, [&] {
    return request(l.port(), "GET", "/", "", {}, Transport::Plain).body;
  });
  ASSERT_EQ(admin.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(admin.get(), "in");
  // The oldest holder gave its place up.
  EXPECT_EQ(holders.front().readSome(), "");
}

// A chunked body of `size` bytes in chunks of 512, of which only the first
// `upTo` bytes are sent (all of it, with the last chunk, when upTo >= size).
std::string chunkedBody(std::size_t size, std::size_t upTo) {
  std::string out;
  std::size_t sent = 0;
  while (sent < std::min(size, upTo)) {
    const std::size_t n = std::min<std::size_t>(512, size - sent);
    char line[16];
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    out += line + std::string(n, 'b') + "\r\n";
    sent += n;
  }
  if (upTo >= size) out += "0\r\n\r\n";
  return out;
}

// A client nobody knows gets no more body than a login needs, declared or
// chunked; a known one gets its route's limit.
TEST(Limits, UnknownClientsSendNoMoreThanALogin) {
  http::Deadlines d;
  d.lingerQuiet = 200ms;  // the refused senders below stop sending
  Listener l(knownByHeader(countBody), Listener::identity(makeSelfSigned(KeyForm::EcSec1)),
             {.deadlines = d});
  struct Case {
    const char* name;
    bool known;
    bool chunked;
    std::size_t size;
    std::size_t sent;  // of it; a server that waited for the rest never answers
    const char* answer;
  };
  const Case cases[] = {
      {"64 KiB chunked, refused after 4 KiB", false, true, 64 << 10, (4 << 10) + 512,
       "HTTP/1.1 413 "},
      {"64 KiB declared, refused before any", false, false, 64 << 10, 0, "HTTP/1.1 413 "},
      {"4 KiB declared", false, false, 4 << 10, 4 << 10, "4096"},
      {"4 KiB chunked", false, true, 4 << 10, 4 << 10, "4096"},
      {"known, 64 KiB chunked", true, true, 64 << 10, 64 << 10, "65536"},
      {"known, 64 KiB declared", true, false, 64 << 10, 64 << 10, "65536"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawConnection raw = l.raw();
    std::string head = "POST /auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (k.known) head += "X-Known: yes\r\n";
    head += k.chunked ? "Transfer-Encoding: chunked\r\n"
                      : "Content-Length: " + std::to_string(k.size) + "\r\n";
    raw.send(head + "\r\n" + (k.chunked ? chunkedBody(k.size, k.sent) : std::string(k.sent, 'b')));
    const std::string answer = raw.readAll();
    if (std::string_view(k.answer).starts_with("HTTP/"))
      EXPECT_TRUE(answer.starts_with(k.answer)) << answer.substr(0, 200);
    else
      EXPECT_TRUE(answer.ends_with(std::string("\r\n\r\n") + k.answer)) << answer.substr(0, 200);
  }
}

// Connections of unknown clients hold at most a fixed amount of memory
// together: past it the oldest are closed, while a known client's half-sent
// request, the newest unknown ones and new known requests go on.
TEST(Budget, UnknownClientsMemoryIsBoundedOldestClosedFirst) {
  http::ConnectionBudget budget;
  budget.unknownMemory = 1 << 20;  // some thirty connections that drip bodies
  http::Deadlines d;
  d.body = d.bodyStall = 10min;  // only memory ends the connections here
  Listener l(knownByHeader(countBody), Listener::identity(makeSelfSigned(KeyForm::EcSec1)),
             {.deadlines = d, .budget = budget});
  RawConnection known = l.raw();
  known.send(
      "POST / HTTP/1.1\r\nHost: x\r\nX-Known: yes\r\nConnection: close\r\nContent-Length: "
      "10\r\n\r\nab");
  // Each with half a chunk of a login body sent, the rest held back.
  std::vector<RawConnection> unknown;
  for (int i = 0; i < 80; ++i) {
    unknown.push_back(l.raw());
    unknown.back().send(
        "POST /auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Transfer-Encoding: chunked\r\n\r\n800\r\n" +
        std::string(1000, 'u'));
  }
  const std::string rest = std::string(1048, 'u') + "\r\n0\r\n\r\n";
  // A server that kept the oldest open answers it once this completes it.
  std::atomic<bool> closed{false};
  std::thread completer([&] {
    for (int i = 0; i < 300 && !closed; ++i) std::this_thread::sleep_for(100ms);
    try {
      if (!closed) unknown.front().send(rest);
    } catch (const std::exception&) {
      // Closed meanwhile.
    }
  });
  EXPECT_EQ(unknown.front().readAll(), "") << "the oldest is still open";
  closed = true;
  completer.join();
  unknown.back().send(rest);
  EXPECT_TRUE(unknown.back().readAll().ends_with("\r\n\r\n2048"));
  known.send("cdefghij");
  EXPECT_TRUE(known.readAll().ends_with("\r\n\r\n10"));
  EXPECT_EQ(l.client().request("POST", "/", "abc", {{"X-Known", "yes"}}).body, "3");
}

// A client nobody knows that keeps failing to log in without reading the
// refusals: each of its connections holds an answer the socket cannot take,
// and once they pass the unknown clients' memory the oldest is closed,
// while a known client is answered.
TEST(Budget, UnreadAnswersOfUnknownClientsAreCharged) {
  http::ConnectionBudget budget;
  budget.unknownMemory = 1 << 20;
  const std::string refusal(256 << 10, 'r');  // big, so that a few fill the bound
  Listener l(knownByHeader([&](http::Request& req, http::Response& res) {
               if (req.known) return res.text("in");
               res.status = 401;
               res.text(refusal);
             }),
             nullptr, {.budget = budget});
  const std::string login =
      "POST /auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nwrong";
  const std::string lastLogin =
      "POST /auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: "
      "5\r\n\r\nwrong";
  constexpr int kTries = 200;  // far more answers than the socket buffers take
  std::vector<RawConnection> guessers;
  for (int i = 0; i < 8; ++i) {
    guessers.push_back(l.raw());
    std::string tries;
    for (int t = 1; t < kTries; ++t) tries += login;
    guessers.back().send(tries + lastLogin);
  }
  EXPECT_EQ(l.client().request("POST", "/", "abc", {{"X-Known", "yes"}}).body, "in");
  // While one is read, the others hold an answer each, more than the bound
  // together: some were cut off before their last answer.
  int cut = 0;
  for (RawConnection& g : guessers) {
    const std::string read = g.readAll();
    std::size_t answers = 0;
    for (auto at = read.find("HTTP/1.1 401"); at != std::string::npos;
         at = read.find("HTTP/1.1 401", at + 1))
      ++answers;
    if (answers < static_cast<std::size_t>(kTries)) ++cut;
  }
  EXPECT_GT(cut, 0);
}

// With every place held by unknown clients that have sent half a request,
// a newcomer gets the place of the oldest of them.
TEST(Budget, HalfRequestsMakeRoomForANewcomer) {
  Listener l(knownByHeader([](http::Request&, http::Response& res) { res.text("in"); }), nullptr,
             {.budget = {8, 8}});
  std::vector<RawConnection> holders;
  for (int i = 0; i < 8; ++i) {
    holders.push_back(RawConnection(l.port(), Transport::Plain, "127.0.0.1", "127.0.0.2"));
    holders.back().send("GET / HTTP/1.1\r\nHost: x\r\n");
  }
  auto admin = std::async(std::launch::async, [&] {
    return request(l.port(), "GET", "/", "", {{"X-Known", "yes"}}, Transport::Plain).body;
  });
  ASSERT_EQ(admin.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(admin.get(), "in");
  EXPECT_EQ(holders.front().readAll(), "");
}

// A flood at the budget: more unknown clients than places, each sending
// half a login and coming back as soon as it is closed, so that their
// reconnects always wait in the backlog. A newcomer still gets in, signs in
// with the password, and its session then reaches the API; the flood's
// connections are what gives way. The margin is wide: the goal (under a
// second) is the attack bench's to measure.
TEST(Budget, ADrippingFloodAtTheBudgetLetsTheAdministratorIn) {
  TestServer app;  // the application: its routes, password and sessions
  std::optional<Listener> l;
  l.emplace([&app](http::Request& req, http::Response& res,
                   http::Endpoint& out) { return app.server().dispatch(req, res, out); },
            Listener::identity(makeSelfSigned(KeyForm::EcSec1)),
            Listener::Bounds{.budget = {16, 8}});
  const std::uint16_t port = l->port();
  std::atomic<bool> stopping{false};
  std::atomic<int> holding{0}, closed{0};
  std::vector<std::thread> flood;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    for (int i = 0; i < 8; ++i) {
      flood.emplace_back([&, from] {
        while (!stopping) {
          try {
            RawConnection c(port, Transport::Tls, "127.0.0.1", from);
            c.send(
                "POST /auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                "400\r\n" +
                std::string(300, 'x'));
            ++holding;
            c.readAll();  // until the server closes it
            --holding;
            ++closed;
          } catch (const std::exception&) {
            // Closed at once (its address's share is taken) or while the
            // listener ends.
          }
          std::this_thread::sleep_for(10ms);
        }
      });
    }
  }
  for (int i = 0; i < 600 && holding < 16; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(holding, 16) << "the flood does not fill the budget";

  auto admin = std::async(std::launch::async, [&] {
    Client c(port);
    const HttpResult login =
        c.request("POST", "/auth/login", "{\"password\":\"" + app.password() + "\"}");
    c.close();  // the session comes back on a new connection
    const HttpResult me = c.request("GET", "/api/me");
    return std::pair(login.status, me.status);
  });
  const bool inTime = admin.wait_for(20s) == std::future_status::ready;
  const int closedMeanwhile = closed;
  stopping = true;
  l.reset();  // ends the flood's connections, and any that still wait
  for (auto& t : flood) t.join();
  EXPECT_TRUE(inTime) << "the administrator waited behind the flood";
  EXPECT_EQ(admin.get(), std::pair(200u, 200u));
  EXPECT_GT(closedMeanwhile, 0) << "the flood's connections gave way";
}

// A connection beyond its address's share is closed at once, before it
// takes anyone's place: the budget stays with the connections it had.
TEST(Budget, AConnectionBeyondItsShareClosesNoOther) {
  Listener l(knownByHeader([](http::Request&, http::Response& res) { res.text("in"); }), nullptr,
             {.budget = {4, 2}});
  std::vector<RawConnection> holders;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"}) {
    holders.push_back(RawConnection(l.port(), Transport::Plain, "127.0.0.1", from));
    holders.back().send("GET / HTTP/1.1\r\nHost: x\r\n");
  }
  std::this_thread::sleep_for(http::kShowYourselfGrace + 200ms);  // every one may now give way
  RawConnection beyond(l.port(), Transport::Plain, "127.0.0.1", "127.0.0.2");
  EXPECT_EQ(beyond.readAll(), "");
  for (auto& h : holders) {
    h.send("Connection: close\r\n\r\n");
    EXPECT_NE(h.readAll().find("\r\n\r\nin"), std::string::npos);
  }
}

// Bodies that go to the disk are bounded per address and in all: past a
// bound an upload is refused (503, with the reason) before its body is
// read, and what an upload held is given back when its connection ends.
TEST(Budget, UploadsInFlightAreBounded) {
  http::ConnectionBudget budget;
  budget.uploadsPerAddress = 2 << 20;
  budget.uploads = 4 << 20;
  Listener l(knownByHeader(countBody), nullptr, {.budget = budget});
  const std::string mib = std::to_string(1 << 20);
  const std::string head =
      "POST / HTTP/1.1\r\nHost: x\r\nX-Known: yes\r\nConnection: close\r\nContent-Length: " + mib +
      "\r\n";
  auto from = [&](const char* address) {
    return RawConnection(l.port(), Transport::Plain, "127.0.0.1", address);
  };
  auto refused = [&](const char* address) {
    RawConnection raw = from(address);
    raw.send(head + "\r\n");
    const std::string answer = raw.readAll();
    return answer.starts_with("HTTP/1.1 503 ") &&
           answer.find("too many uploads") != std::string::npos;
  };
  // Each waits for its body, holding its declared megabyte; the go-ahead
  // comes once it is counted.
  std::vector<RawConnection> held;
  auto hold = [&](const char* address) {
    held.push_back(from(address));
    held.back().send(head + "Expect: 100-continue\r\n\r\n");
    EXPECT_TRUE(held.back().readSome().starts_with("HTTP/1.1 100 Continue"));
  };
  hold("127.0.0.2");
  hold("127.0.0.2");
  EXPECT_TRUE(refused("127.0.0.2")) << "past the address's share";
  hold("127.0.0.3");
  hold("127.0.0.3");
  EXPECT_TRUE(refused("127.0.0.4")) << "past the bound for all";
  RawConnection chunked = from("127.0.0.5");
  chunked.send("POST / HTTP/1.1\r\nHost: x\r\nX-Known: yes\r\nTransfer-Encoding: chunked\r\n\r\n" +
               chunkedBody(1 << 20, 1 << 20));
  const std::string answer = chunked.readAll();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << "a chunked one as it passes the bound";

  held.front().close();
  EXPECT_TRUE(eventually([&] {
    RawConnection again = from("127.0.0.2");
    again.send(head + "\r\n" + std::string(1 << 20, 'a'));
    return again.readAll().ends_with("\r\n\r\n" + mib);
  })) << "a closed upload's share was not given back";
}

// ----- TLS -----------------------------------------------------------------

TEST(Tls, EveryKeyFormServes) {
  for (KeyForm form : {KeyForm::RsaPkcs1, KeyForm::RsaPkcs8, KeyForm::EcSec1}) {
    SCOPED_TRACE(static_cast<int>(form));
    Listener l([](http::Request&, http::Response& res) { res.text("secure"); }, Transport::Tls,
               form);
    EXPECT_EQ(l.client().request("GET", "/").body, "secure");
  }
}

// Whether a TLS 1.2 client offering only `ciphers` completes a handshake.
bool tls12HandshakeWith(std::uint16_t port, const char* ciphers) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_security_level(ctx.get(), 0);  // let the client offer old suites
  if (SSL_CTX_set_cipher_list(ctx.get(), ciphers) != 1)
    throw std::runtime_error(std::string("this OpenSSL lacks ") + ciphers);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  const bool ok = SSL_connect(ssl.get()) == 1;
  ERR_clear_error();
  ::close(fd);
  return ok;
}

TEST(Tls, OnlyForwardSecretAeadSuites) {
  for (KeyForm form : {KeyForm::RsaPkcs8, KeyForm::EcSec1}) {
    Listener l([](http::Request&, http::Response& res) { res.text("secure"); }, Transport::Tls,
               form);
    const bool rsa = form == KeyForm::RsaPkcs8;
    const std::pair<const char*, bool> cases[] = {
        {"ECDHE-RSA-AES128-GCM-SHA256", rsa},
        {"ECDHE-RSA-CHACHA20-POLY1305", rsa},
        {"ECDHE-ECDSA-AES256-GCM-SHA384", !rsa},
        {"AES128-GCM-SHA256", false},     // static RSA key exchange
        {"AES256-SHA256", false},         // static RSA, CBC
        {"ECDHE-RSA-AES128-SHA", false},  // CBC
        {"ECDHE-ECDSA-AES128-SHA256", false},
    };
    for (const auto& [suite, accepted] : cases) {
      SCOPED_TRACE(suite);
      EXPECT_EQ(tls12HandshakeWith(l.port(), suite), accepted);
    }
  }
}

TEST(Tls, WarnsWhenTheKeyIsReadableByOthers) {
  Sandbox dir;
  const PemPair pem = makeSelfSigned(KeyForm::EcSec1);
  std::ofstream(dir.root() + "/kivo.crt") << pem.cert;
  const std::string key = dir.root() + "/kivo.key";
  std::ofstream(key) << pem.key;
  const std::pair<std::filesystem::perms, bool> cases[] = {
      {std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, false},
      {std::filesystem::perms::owner_read | std::filesystem::perms::group_read, true},
      {std::filesystem::perms::owner_read | std::filesystem::perms::others_read, true},
  };
  for (const auto& [mode, warned] : cases) {
    std::filesystem::permissions(key, mode);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(http::getCertificate(dir.root() + "/kivo.crt", dir.root() + "/kivo.key"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              warned ? "warning: TLS key " + key + " is readable by others than its owner\n" : "");
  }
}

TEST(Tls, CertificateFailuresAreExplained) {
  Sandbox dir;
  const std::string d = dir.root() + "/tls";
  const PemPair ec = makeSelfSigned(KeyForm::EcSec1);
  const PemPair rsa = makeSelfSigned(KeyForm::RsaPkcs8);
  const std::string encryptedKey =
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIBvTBXBgkqhkiG9w0BBQ0wSjApBgkqhkiG9w0BBQww\n"
      "-----END ENCRYPTED PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::optional<std::string> cert;
    std::optional<std::string> key;
    std::string error;  // "" = loads
  };
  const Case cases[] = {
      {"pair", ec.cert, ec.key, ""},
      {"chain follows the certificate", ec.cert + rsa.cert, ec.key, ""},
      {"no certificate file (the key is not read)", std::nullopt, std::nullopt,
       "open " + d + "/kivo.crt: No such file or directory"},
      {"no key file", ec.cert, std::nullopt, "open " + d + "/kivo.key: No such file or directory"},
      {"empty certificate", "", ec.key, "tls: failed to find any PEM data in certificate input"},
      {"key where the certificate belongs", ec.key, ec.key,
       "tls: failed to find any PEM data in certificate input"},
      {"certificate where the key belongs", ec.cert, ec.cert,
       "tls: failed to find any PEM data in key input"},
      {"key of another pair", ec.cert, rsa.key, "tls: private key does not match public key"},
      {"key of the chain's second certificate", ec.cert + rsa.cert, rsa.key,
       "tls: private key does not match public key"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    if (k.cert) std::ofstream(d + "/kivo.crt") << *k.cert;
    if (k.key) std::ofstream(d + "/kivo.key") << *k.key;
    const auto id = http::getCertificate(d + "/kivo.crt", d + "/kivo.key");
    EXPECT_EQ(id ? std::string() : id.error().message(), k.error);
  }
  // Broken blocks fail with the parser's reason; an encrypted key fails
  // instead of asking for a pass phrase.
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::pair<std::string, std::string> unreadable[] = {
      {broken, "tls: failed to parse certificate: "},
      {ec.cert + broken, "tls: failed to parse certificate: "},
      {ec.cert, "tls: failed to parse private key: "},
  };
  for (const auto& [cert, prefix] : unreadable) {
    std::ofstream(d + "/kivo.crt") << cert;
    std::ofstream(d + "/kivo.key") << encryptedKey;
    const auto id = http::getCertificate(d + "/kivo.crt", d + "/kivo.key");
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().message().starts_with(prefix)) << id.error().message();
  }
}

TEST(Tls, TheChainIsSentAsItStands) {
  const PemPair leaf = makeSelfSigned(KeyForm::EcSec1);
  const PemPair other = makeSelfSigned(KeyForm::RsaPkcs1);
  const std::pair<std::string, int> cases[] = {{leaf.cert, 1}, {leaf.cert + other.cert, 2}};
  for (const auto& [certs, sent] : cases) {
    Listener l([](http::Request&, http::Response& res) { res.text("secure"); },
               Listener::identity({certs, leaf.key}));
    EXPECT_EQ(l.raw().peerCertificates(), sent);
  }
}

TEST(Tls, FailedHandshakesEndQuietly) {
  Listener l([](http::Request&, http::Response& res) { res.text("secure"); });
  {
    RawConnection plain(l.port(), Transport::Plain);
    plain.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(plain.readAll(), "");
  }
  EXPECT_EQ(l.client().request("GET", "/").body, "secure");
}

TEST(HttpLayer, PlainHttpServesTheSameRoutes) {
  TestServer srv({.requireAuth = false, .useTLS = false});
  EXPECT_EQ(srv.request("GET", "/").status, 200u);
  EXPECT_EQ(srv.request("GET", "/api/nothing").status, 404u);
}

// ----- the listening address ----------------------------------------------

TEST(Listen, AddressesAndTheirFailures) {
  const TakenPort taken;
  const std::string port = std::to_string(taken.port());

  struct Case {
    std::string address;
    std::string failure;  // "" = listens
    const char* client = "127.0.0.1";
  };
  const Case cases[] = {
      {"127.0.0.1:0", ""},
      {"localhost:0", ""},
      {"[::1]:0", "", "::1"},
      {":0", "", "127.0.0.1"},
      {":0", "", "::1"},
      {"::1:5050", "listen tcp: address ::1:5050: too many colons in address"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:-1", "listen tcp: address -1: invalid port"},
      {"127.0.0.1:65536", "listen tcp: address 65536: invalid port"},
      {"no-such-host.invalid:0", "listen tcp: lookup no-such-host.invalid: no such host"},
      {"127.0.0.1:" + port, "listen tcp 127.0.0.1:" + port + ": bind: address already in use"},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.address + " from " + k.client);
    http::HttpListener listener;
    std::promise<std::uint16_t> bound;
    auto port = bound.get_future();
    http::ListenConfig config{k.address, nullptr, [&](std::uint16_t p) { bound.set_value(p); },
                              {},        {},      {}};
    std::future<util::Error> ended = std::async(std::launch::async, [&] {
      return listener.serve(config, [](http::Request&, http::Response& res) { res.text("up"); });
    });
    if (k.failure.empty()) {
      const std::uint16_t p = port.get();
      std::string body;
      try {
        body = Client(p, Transport::Plain, k.client).request("GET", "/").body;
      } catch (const std::exception& e) {
        body = e.what();
      }
      EXPECT_EQ(body, "up");
      listener.stop();
      EXPECT_EQ(ended.get().message(), "http: Server closed");
    } else {
      EXPECT_EQ(ended.get().message(), k.failure);
    }
  }
}

}  // namespace
}  // namespace kivo::test
