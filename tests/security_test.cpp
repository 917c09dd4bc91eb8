// Hardening above the HTTP layer, probed through the real HTTPS server the
// way an outsider would: answer headers, requests made on behalf of other
// sites, password guessing, and clients that try to hold what the
// administrator needs (threads, connection places, the answer to a login).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/auth.hpp"
#include "api/login_throttle.hpp"
#include "api/page_policy.hpp"
#include "api/server.hpp"
#include "assets/assets.hpp"
#include "rlm/rlm.hpp"
#include "support/https_client.hpp"
#include "support/test_server.hpp"
#include "util/fd.hpp"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStrictPolicy =
    "default-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'self'";

std::string_view embeddedPage() {
  for (const auto& f : assets::files())
    if (f.name == "index.html") return f.data;
  return {};
}

TEST(PagePolicy, AllowsExactlyThePagesOwnInlineScripts) {
  struct Case {
    const char* name;
    const char* page;
    std::string policy;
  };
  // Digests from `printf %s <script> | openssl dgst -sha256 -binary | base64`.
  const std::string a = "'sha256-ypeBEsobvcr6wjGzmiPcTaeG7/gUfE5yuYB3ha/uSLs='";
  const std::string x = "'sha256-qtc3jf64UXA5J6U02kfQ0Cvn9Uz4wXUaN3NNUVgR2v4='";
  const std::string tail =
      "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";
  const Case cases[] = {
      {"no script", "<p>hi</p>", kStrictPolicy},
      {"only files", "<script type=\"module\" src=\"/a.js\"></script>", kStrictPolicy},
      {"one inline", "<head><script>let x = 1;</script></head>",
       "default-src 'self'; script-src 'self' " + x + "; " + tail},
      {"two inline",
       "<script>a</script><script type=module src=/m.js></script><script>let x = 1;</script>",
       "default-src 'self'; script-src 'self' " + a + " " + x + "; " + tail},
      {"unclosed", "<script>a", kStrictPolicy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(api::pagePolicy(c.page), c.policy);
  }
}

std::string loginBody(const std::string& password) {
  return "{\"password\":\"" + password + "\"}";
}

TEST(AnswerHeaders, EveryAnswerByKind) {
  TestServer srv;
  Client session = srv.login();
  Client anonymous = srv.client();
  const std::string pageOfThisBuild = api::pagePolicy(embeddedPage());
  struct Case {
    const char* name;
    Client* client;
    const char* method;
    const char* target;
    unsigned status;
    bool page;     // the interface's HTML
    bool noStore;  // API and login answers
  };
  const Case cases[] = {
      {"the page", &anonymous, "GET", "/", 200, true, false},
      {"a file of the page", &anonymous, "GET", "/favicon.ico", 200, false, false},
      {"status", &session, "GET", "/api/status", 200, false, true},
      {"log", &session, "GET", "/api/log", 200, false, true},
      {"history", &session, "GET", "/api/history", 200, false, true},
      {"unknown API path", &session, "GET", "/api/nothing", 404, false, true},
      {"no session", &anonymous, "GET", "/api/status", 401, false, true},
      {"undecodable login", &anonymous, "POST", "/auth/login", 400, false, true},
      {"logout", &anonymous, "POST", "/auth/logout", 200, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResult r = c.client->request(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.headerValues("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
    EXPECT_EQ(r.header("Cache-Control") == "no-store", c.noStore) << r.header("Cache-Control");
    EXPECT_EQ(r.header("Content-Security-Policy"), c.page ? pageOfThisBuild : "");
    EXPECT_EQ(r.header("X-Frame-Options"), c.page ? "DENY" : "");
    EXPECT_EQ(r.header("Referrer-Policy"), c.page ? "no-referrer" : "");
    if (c.page) {
      EXPECT_TRUE(r.header("Content-Type").starts_with("text/html"));
    }
  }
}

TEST(CrossSiteRequests, StateChangesFromOtherSitesAreRefused) {
  TestServer srv;
  Client session = srv.login();
  struct Case {
    const char* name;
    const char* target;
    std::string body;
  };
  const Case cases[] = {
      {"login", "/auth/login", loginBody(srv.password())},
      {"logout", "/auth/logout", ""},
      {"start", "/api/startup", ""},
      {"password change", "/api/password", R"({"old":"initial-password","new":"taken-over"})"},
  };
  for (const char* site : {"cross-site", "same-site", "Cross-Site"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(site) + " " + c.name);
      const HttpResult r = session.request("POST", c.target, c.body, {{"Sec-Fetch-Site", site}});
      EXPECT_EQ(r.status, 403u);
      EXPECT_EQ(r.body, "cross-site request refused\n");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(r.hasHeader("Set-Cookie"));
    }
  }
  EXPECT_FALSE(srv.service().running());
  // Reading is no state change; the page's own requests and those of
  // clients that send no such header go through.
  EXPECT_EQ(session.request("GET", "/api/status", "", {{"Sec-Fetch-Site", "cross-site"}}).status,
            200u);
  EXPECT_EQ(srv.request("POST", "/auth/login", loginBody(srv.password()),
                        {{"Sec-Fetch-Site", "same-origin"}})
                .status,
            200u);
  EXPECT_EQ(
      srv.request("POST", "/auth/login", loginBody(srv.password()), {{"Sec-Fetch-Site", "none"}})
          .status,
      200u);
  EXPECT_EQ(srv.request("POST", "/auth/login", loginBody(srv.password())).status, 200u);
  EXPECT_EQ(session
                .request("POST", "/api/password",
                         R"({"old":"initial-password","new":"changed-by-the-page"})",
                         {{"Sec-Fetch-Site", "same-origin"}})
                .status,
            200u);
}

TEST(LoginThrottling, AnAddressThatKeepsFailingWaits) {
  TestServer srv;
  // Failures that never come five in a row start no wait.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(srv.request("POST", "/auth/login", loginBody("guess")).status, 401u);
  EXPECT_EQ(srv.request("POST", "/auth/login", loginBody(srv.password())).status, 200u);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(srv.request("POST", "/auth/login", loginBody("guess")).status, 401u);
  // More failures of this address, each once its wait is over, put the wait
  // further ahead than this test could ever take, so the answers below do
  // not depend on its speed.
  using Clock = api::LoginThrottle::Clock;
  api::LoginThrottle& logins = srv.server().logins();
  Clock::time_point at = Clock::now() + 2s;
  for (int i = 0; i < 5; ++i, at += 64s) {
    const auto admitted = logins.admit({"127.0.0.1", ""}, at);
    ASSERT_TRUE(admitted.admitted());
    logins.finish(admitted, false, at);
  }
  // Even the right password waits: the wait is the address's, so guessing
  // gains nothing by trying the right one in between.
  for (const std::string& password : {std::string("guess"), srv.password()}) {
    const HttpResult r = srv.request("POST", "/auth/login", loginBody(password));
    EXPECT_EQ(r.status, 429u);
    const std::string seconds = r.header("Retry-After");
    ASSERT_FALSE(seconds.empty());
    EXPECT_GT(std::stoi(seconds), 200);
    EXPECT_EQ(r.body, "too many failed logins, try again in " + seconds + " seconds\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_FALSE(r.hasHeader("Set-Cookie"));
  }
}

// ----- clients that try to hold the server --------------------------------

// A plain TCP connection from the loopback address `from` (127.0.0.2, ...),
// so that an attacker is a client address of its own.
util::UniqueFd connectFrom(const char* from, std::uint16_t port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error("socket");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0)
    return util::UniqueFd();
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything until the server closes (or resets: what came before is kept).
std::string readUntilClosed(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The administrator's round from 127.0.0.1: a login, the status with that
// session, the page. Each must be answered, within a bound far beyond what
// an honest machine needs (the attack script measures the real time).
void administratorIsServed(const TestServer& srv) {
  auto round = std::async(std::launch::async, [&] {
    Client admin = srv.client();
    const unsigned login =
        admin.request("POST", "/auth/login", "{\"password\":\"" + srv.password() + "\"}").status;
    const unsigned status = admin.request("GET", "/api/status").status;
    const unsigned page = srv.request("GET", "/").status;
    return std::vector<unsigned>{login, status, page};
  });
  ASSERT_EQ(round.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(round.get(), (std::vector<unsigned>{200, 200, 200}));
}

// Requests whose bodies never come, or come a byte at a time, hold no
// thread: their bodies are read on the I/O threads as they come, and a request
// that is refused from its head never has its body read at all.
TEST(Attacks, StalledBodiesHoldNoThread) {
  TestServer srv({.useTLS = false});
  constexpr int kEach = 80;  // more than every thread the server has
  const std::string heads[] = {
      // A login whose chunked body drips.
      "POST /auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{",
      // A login that waits for the go-ahead and then sends nothing.
      "POST /auth/login HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
      "Content-Length: 30\r\n\r\n",
      // A refused request with a body that never ends.
      "POST /api/startup HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nxx",
  };
  std::vector<util::UniqueFd> held;
  for (const auto& head : heads) {
    for (int i = 0; i < kEach; ++i) {
      util::UniqueFd fd = connectFrom("127.0.0.2", srv.port());
      ASSERT_TRUE(fd);
      ASSERT_TRUE(sendAll(fd.get(), head));
      held.push_back(std::move(fd));
    }
  }
  administratorIsServed(srv);
  // The Expect clients were asked for their bodies (their route takes them);
  // the refused ones were answered without it.
  char buf[512];
  const ssize_t n = ::recv(held.back().get(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 401"));
}

// A refused login's hold is a timer: one address with many connections,
// each with a wrong login at a time, does not hold up another's login.
TEST(Attacks, HeldRefusalsHoldNoThread) {
  TestServer srv({.useTLS = false});
  constexpr int kConnections = 200;
  const std::string guess =
      "POST /auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 18\r\n\r\n{\"password\":\"no\"}";
  std::vector<util::UniqueFd> guessing;
  for (int i = 0; i < kConnections; ++i) {
    util::UniqueFd fd = connectFrom("127.0.0.2", srv.port());
    ASSERT_TRUE(fd);
    ASSERT_TRUE(sendAll(fd.get(), guess));
    guessing.push_back(std::move(fd));
  }
  administratorIsServed(srv);
}

// A client that sends a whole refused upload before it reads still reads
// the refusal, not a reset: the close lingers while it sends.
TEST(Attacks, ANaiveUploaderReadsItsRefusal) {
  TestServer srv({.useTLS = false});
  const std::string session = srv.login().cookies.at(api::sessionName);
  struct Case {
    const char* name;
    std::string cookie;
    const char* statusLine;
  };
  const Case cases[] = {
      {"no session", "", "HTTP/1.1 401 "},
      {"past the upload limit", std::string("Cookie: ") + api::sessionName + "=" + session + "\r\n",
       "HTTP/1.1 413 "},
  };
  const std::string body(33 << 20, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::UniqueFd fd = connectFrom("127.0.0.2", srv.port());
    ASSERT_TRUE(fd);
    const std::string head = "POST /api/licenses HTTP/1.1\r\nHost: x\r\n" + c.cookie +
                             "Content-Type: multipart/form-data; boundary=b\r\n"
                             "Content-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    ASSERT_TRUE(sendAll(fd.get(), head));
    EXPECT_TRUE(sendAll(fd.get(), body));
    const std::string answer = readUntilClosed(fd.get());
    EXPECT_TRUE(answer.starts_with(c.statusLine)) << answer.substr(0, 80);
  }
}

// A client with neither a session nor a known device's cookie gets no more
// body than a login needs: past 4 KiB its login is refused before the rest
// is read (a server that waited for it would leave these clients
// unanswered). A session or a known device is held to its route's limit.
TEST(Attacks, UnknownClientsSendNoMoreThanALogin) {
  TestServer srv({.useTLS = false});
  const Client admin = srv.login();
  const std::string session = std::string("Cookie: ") + api::sessionName + "=" +
                              admin.cookies.at(api::sessionName) + "\r\n";
  const std::string device = std::string("Cookie: ") + api::kDeviceCookieName + "=" +
                             admin.cookies.at(api::kDeviceCookieName) + "\r\n";
  const std::string forged = std::string("Cookie: ") + api::kDeviceCookieName + "=" +
                             std::string(admin.cookies.at(api::kDeviceCookieName).size(), 'A') +
                             "\r\n";
  std::string chunked64k;  // 64 KiB in 512-byte chunks, of which 4.5 KiB are sent
  for (int i = 0; i < 9; ++i) chunked64k += "200\r\n" + std::string(512, 'x') + "\r\n";
  const std::string junk5k(5 << 10, 'x');
  struct Case {
    const char* name;
    std::string cookie;
    std::string framing;  // the body's header line
    std::string body;     // what is sent of it
    const char* statusLine;
  };
  const Case cases[] = {
      {"chunked, no cookie", "", "Transfer-Encoding: chunked", chunked64k, "HTTP/1.1 413 "},
      {"declared 64 KiB, no cookie", "", "Content-Length: 65536", "", "HTTP/1.1 413 "},
      {"forged device", forged, "Content-Length: 5120", junk5k, "HTTP/1.1 413 "},
      {"known device", device, "Content-Length: 5120", junk5k, "HTTP/1.1 400 "},
      {"session", session, "Content-Length: 5120", junk5k, "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::UniqueFd fd = connectFrom("127.0.0.2", srv.port());
    ASSERT_TRUE(fd);
    ASSERT_TRUE(sendAll(fd.get(), "POST /auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                                      c.cookie + c.framing + "\r\n\r\n" + c.body));
    const std::string answer = readUntilClosed(fd.get());
    EXPECT_TRUE(answer.starts_with(c.statusLine)) << answer.substr(0, 120);
  }
}

// Guessing from many addresses makes every unknown client wait together;
// a browser that signed in before still gets in at once, and its success
// ends the shared wait.
TEST(LoginThrottling, AKnownBrowserGetsInWhileUnknownClientsWait) {
  TestServer srv;
  Client admin = srv.login();
  ASSERT_EQ(admin.request("POST", "/auth/logout").status, 200u);
  // A hundred failures in a row from as many addresses, fed to the throttle
  // two seconds apart (a pace it allows).
  using Clock = api::LoginThrottle::Clock;
  api::LoginThrottle& logins = srv.server().logins();
  const Clock::time_point start = Clock::now() + 1s;
  for (int i = 0; i < api::LoginThrottle::kSharedFreeFailures; ++i) {
    const std::string address = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    const auto admitted = logins.admit({address, ""}, start + std::chrono::seconds(2 * i));
    ASSERT_TRUE(admitted.admitted()) << i;
    logins.finish(admitted, false, start + std::chrono::seconds(2 * i));
  }
  // Every unknown client waits, with the right password too, though this
  // address never failed.
  const HttpResult r = srv.request("POST", "/auth/login", loginBody(srv.password()));
  EXPECT_EQ(r.status, 429u);
  EXPECT_GE(std::stoi(r.header("Retry-After")), 30);
  // The known browser signs in at once, then so can others.
  const HttpResult known = admin.request("POST", "/auth/login", loginBody(srv.password()));
  EXPECT_EQ(known.status, 200u) << known.body;
  EXPECT_EQ(admin.request("GET", "/api/status").status, 200u);
  EXPECT_EQ(srv.request("POST", "/auth/login", loginBody(srv.password())).status, 200u);
}

}  // namespace
}  // namespace kivo::test
