// The connection's exchange loop driven through a stand-in stream: input in
// chosen pieces, the Nth read or write failing, the peer going away while a
// handler runs. Each run must end the connection with nothing left behind:
// the context runs out of work (no timer, no waiting operation), the stream
// is destroyed and the connection's place is given back. Every case runs
// over plain HTTP and over TLS, where a TLS client at the other end sends
// each piece as one record once its handshake is done, and the Nth read or
// write is counted from the end of the handshake.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "http/connection.hpp"
#include "http/https.hpp"
#include "http/test_stream.hpp"
#include "http/tls_identity.hpp"
#include "support/tls.hpp"

namespace kivo::http {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

class CountedPlace final : public Place {
 public:
  explicit CountedPlace(std::shared_ptr<bool> released) : released_(std::move(released)) {}
  CountedPlace(const CountedPlace&) = delete;
  CountedPlace& operator=(const CountedPlace&) = delete;
  ~CountedPlace() override { *released_ = true; }
  void idle(std::function<void()>) override {}
  void attach(std::function<void()>) override {}
  void busy() override {}

 private:
  std::shared_ptr<bool> released_;
};

enum class Security { Plain, Tls };

// The client's end of a TLS connection over the stream: it says hello, and
// once its handshake is done sends its pieces, each as one record; what it
// reads is kept as plain text.
class TlsClient final : public TestStream::Peer {
 public:
  explicit TlsClient(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_.get(), in_, out_);
    SSL_set_connect_state(ssl_.get());
  }

  std::string hello() {
    SSL_do_handshake(ssl_.get());
    ERR_clear_error();
    return take();
  }

  std::vector<std::string> answer(std::string_view sent) override {
    BIO_write(in_, sent.data(), static_cast<int>(sent.size()));
    std::vector<std::string> reply;
    if (!SSL_is_init_finished(ssl_.get())) {
      SSL_do_handshake(ssl_.get());
      if (std::string flight = take(); !flight.empty()) reply.push_back(std::move(flight));
      if (SSL_is_init_finished(ssl_.get()))
        for (const std::string& p : pieces_) {
          SSL_write(ssl_.get(), p.data(), static_cast<int>(p.size()));
          reply.push_back(take());
        }
    }
    char buf[16 << 10];
    for (int n; (n = SSL_read(ssl_.get(), buf, sizeof buf)) > 0;) plain_.append(buf, n);
    // The server's own calls share this thread's error queue.
    ERR_clear_error();
    return reply;
  }

  const std::string& plain() const { return plain_; }

 private:
  std::string take() {
    std::string bytes;
    char buf[16 << 10];
    for (int n; (n = BIO_read(out_, buf, sizeof buf)) > 0;) bytes.append(buf, n);
    return bytes;
  }

  struct FreeCtx {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct FreeSsl {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  std::vector<std::string> pieces_;
  std::unique_ptr<SSL_CTX, FreeCtx> ctx_;
  std::unique_ptr<SSL, FreeSsl> ssl_;  // owns the BIOs
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  std::string plain_;
};

// One identity for every TLS case. An RSA key signs in a fixed size, so
// every handshake is as long as every other.
std::shared_ptr<TlsIdentity> identity() {
  static const std::shared_ptr<TlsIdentity> kIdentity = [] {
    const auto dir =
        std::filesystem::temp_directory_path() / ("transport-test-" + std::to_string(::getpid()));
    test::writeSelfSignedCert(dir.string(), test::KeyForm::RsaPkcs1);
    std::filesystem::permissions(dir / "kivo.key", std::filesystem::perms::owner_read);
    auto loaded = getCertificate((dir / "kivo.crt").string(), (dir / "kivo.key").string());
    std::filesystem::remove_all(dir);
    return loaded ? *loaded : nullptr;
  }();
  return kIdentity;
}

struct Outcome {
  std::string output;
  bool ended = false;      // the context ran out of work by itself
  bool destroyed = false;  // the stream is gone
  bool released = false;   // the place is given back
  bool sendShut = false;
  int handled = 0;
  std::size_t reads = 0;  // of the stream, handshake included
  std::size_t writes = 0;
};

// Runs one connection on `script` to its end. The handler gets the peer's
// closer for tests where the client goes away meanwhile.
Outcome drive(Security security, TestStream::Script script,
              const std::function<void(Request&, Response&, const std::function<void()>&)>& handler,
              Runs runs = Runs::Inline, Deadlines deadlines = {}) {
  std::shared_ptr<TlsClient> client;
  if (security == Security::Tls) {
    client = std::make_shared<TlsClient>(std::move(script.input));
    script.input = {client->hello()};
    script.peer = client;
  }
  net::thread_pool pool(2);
  std::atomic<int> handled{0};
  std::function<void()> closePeer;
  RouteOptions options;
  options.runs = runs;
  const ConnectionContext context{dispatchAll(
                                      [&](Request& req, Response& res) {
                                        ++handled;
                                        handler(req, res, closePeer);
                                      },
                                      options),
                                  security == Security::Tls ? identity() : nullptr, deadlines,
                                  &pool};
  net::io_context io(1);
  TestStream stream(net::make_strand(io), std::move(script));
  const auto record = stream.record();
  closePeer = stream.closer();
  auto released = std::make_shared<bool>(false);
  startConnection(context, std::move(stream), "192.0.2.7",
                  std::make_shared<CountedPlace>(released));
  io.run_for(20s);
  Outcome o;
  o.ended = io.stopped();
  pool.join();
  // The closer holds a strand of `io`: it must go before the context does.
  closePeer = nullptr;
  o.output = client ? client->plain() : record->output;
  o.reads = record->reads;
  o.writes = record->writes;
  o.destroyed = record->destroyed;
  o.sendShut = record->sendShut;
  o.released = *released;
  o.handled = handled;
  return o;
}

void echo(Request& req, Response& res, const std::function<void()>&) {
  auto body = readBody(*req.body, 1 << 20);
  res.text("got:" + (body ? *body : std::string("?")));
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The answers without their Date lines, which differ between runs a second
// apart.
std::string undated(std::string text) {
  for (auto at = text.find("\r\nDate: "); at != std::string::npos;
       at = text.find("\r\nDate: ", at)) {
    const auto end = text.find("\r\n", at + 2);
    if (end == std::string::npos) break;
    text.erase(at, end - at);
  }
  return text;
}

void expectClean(const Outcome& o) {
  EXPECT_TRUE(o.ended) << "something still waits: a timer or an operation";
  EXPECT_TRUE(o.destroyed);
  EXPECT_TRUE(o.released);
}

const std::string kGet = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string kPostHead = "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n";
const std::string kPost = kPostHead + "0123456789";

// Every way of cutting the same input into reads gives the same answers, on
// an I/O thread and on the pool.
class Transport : public ::testing::TestWithParam<Security> {};

// Reads and writes of the stream that a handshake takes, with at most
// `writeLimit` bytes a write (none over plain HTTP).
std::pair<std::size_t, std::size_t> handshakeCost(Security security, std::size_t writeLimit) {
  if (security == Security::Plain) return {0, 0};
  TestStream::Script script;
  script.writeLimit = writeLimit;
  const Outcome o = drive(security, script, echo);
  return {o.reads, o.writes};
}

TEST_P(Transport, InputInAnyPiecesGivesTheSameAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int requests;
  };
  std::vector<std::string> bytewise;
  for (char c : kPost) bytewise.emplace_back(1, c);
  const std::vector<Case> cases = {
      {"whole", {kPost}, 1},
      {"byte by byte", bytewise, 1},
      {"head, then body", {kPostHead, "01234", "56789"}, 1},
      {"head split inside a line", {kPostHead.substr(0, 9), kPostHead.substr(9) + "0123456789"}, 1},
      {"two requests in one read", {kPost + kGet}, 2},
      {"second request split", {kPost + kGet.substr(0, 5), kGet.substr(5)}, 2},
  };
  // Inline first: the try on the I/O thread reads some of the body and asks
  // for the pool, where the handler reads the body again from its start.
  auto tryInlineFirst = [](Request& req, Response& res, const std::function<void()>& close) {
    if (req.mayBlock) return echo(req, res, close);
    std::array<char, 3> some{};
    (void)req.body->read(some);
    res.text("not this");
    res.toPool();
  };
  for (const Runs runs : {Runs::Inline, Runs::Pool, Runs::InlineFirst}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (runs == Runs::Pool          ? " (pool)"
                                          : runs == Runs::InlineFirst ? " (inline first)"
                                                                      : " (inline)"));
      TestStream::Script script;
      script.input = c.pieces;
      script.writeLimit = 7;  // every answer goes out in many short writes
      // The client stays (one that went away would have its pool request
      // cancelled) until the idle deadline ends the connection.
      script.endAfterInput = false;
      Deadlines d;
      d.idle = 100ms;
      const Outcome o =
          drive(GetParam(), script, runs == Runs::InlineFirst ? tryInlineFirst : echo, runs, d);
      EXPECT_EQ(o.handled, c.requests * (runs == Runs::InlineFirst ? 2 : 1));
      EXPECT_EQ(count(o.output, "HTTP/1.1 200 OK\r\n"), static_cast<std::size_t>(c.requests))
          << o.output;
      EXPECT_EQ(count(o.output, "got:0123456789"), 1u) << o.output;
      expectClean(o);
    }
  }
}

// A failed read or write ends the connection at once: no handler runs for a
// request whose body was cut, and an answer is never begun twice.
TEST_P(Transport, AFailedReadOrWriteEndsTheConnectionCleanly) {
  const std::string big(200 << 10, 'x');  // several write pieces
  auto bigAnswer = [&](Request&, Response& res, const std::function<void()>&) { res.text(big); };
  const std::string full = [&] {
    TestStream::Script whole;
    whole.input = {kGet};
    return undated(drive(GetParam(), whole, bigAnswer).output);
  }();
  ASSERT_GT(full.size(), big.size());

  struct Case {
    const char* name;
    std::vector<std::string> input;
    std::size_t failRead, failWrite, writeLimit;
    int handled;  // handlers that ran
    bool bigBody;
  };
  const std::vector<Case> cases = {
      {"the only write of a small answer", {kGet}, 0, 1, 0, 1, false},
      {"the second write of a long answer", {kGet}, 0, 2, 0, 1, true},
      // Past the first TLS record (16 KiB), so that some of the answer is read.
      {"a write amid short writes", {kGet}, 0, 25, 1000, 1, true},
      {"a read in the middle of the head",
       {kGet.substr(0, 10), kGet.substr(10)},
       2,
       0,
       0,
       0,
       false},
      {"a read in the middle of the body", {kPostHead, "01234", "56789"}, 3, 0, 0, 0, false},
      {"the 100 Continue",
       {kPostHead.substr(0, kPostHead.size() - 2) + "Expect: 100-continue\r\n\r\n"},
       0,
       1,
       0,
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestStream::Script script;
    script.input = c.input;
    script.endAfterInput = false;  // only the failure can end it
    const auto [reads, writes] = handshakeCost(GetParam(), c.writeLimit);
    script.failRead = c.failRead == 0 ? 0 : reads + c.failRead;
    script.failWrite = c.failWrite == 0 ? 0 : writes + c.failWrite;
    script.writeLimit = c.writeLimit;
    const Outcome o =
        drive(GetParam(), script, c.bigBody ? std::function(bigAnswer) : std::function(echo));
    EXPECT_EQ(o.handled, c.handled);
    // The failing read was the one meant, past the handshake, and the last.
    if (c.failRead != 0) {
      EXPECT_EQ(o.reads, reads + c.failRead);
    }
    if (c.bigBody) {
      // What went out is where the failed answer stopped, sent once.
      EXPECT_FALSE(o.output.empty());
      const std::string sent = undated(o.output);
      EXPECT_LT(sent.size(), full.size());
      EXPECT_EQ(sent, full.substr(0, sent.size()));
      EXPECT_EQ(count(o.output, "HTTP/1.1"), 1u);
    } else {
      EXPECT_EQ(o.output, "");
    }
    expectClean(o);
  }
}

// A client that sends part of a head and then nothing is cut off at the
// head deadline, and the cut leaves nothing behind.
TEST_P(Transport, AStalledClientIsCutOffAtItsDeadline) {
  TestStream::Script script;
  script.input = {kGet.substr(0, 12)};
  script.endAfterInput = false;
  Deadlines d;
  d.head = 100ms;
  const Outcome o = drive(GetParam(), script, echo, Runs::Inline, d);
  EXPECT_EQ(o.handled, 0);
  EXPECT_EQ(o.output, "");
  expectClean(o);
}

// The peer goes away while a pool handler runs: the handler's stop token is
// requested, nothing is written, and the connection ends.
TEST_P(Transport, APeerThatGoesAwayStopsItsPoolHandler) {
  std::atomic<bool> stopSeen{false};
  TestStream::Script script;
  script.input = {kGet};
  script.endAfterInput = false;
  const Outcome o = drive(
      GetParam(), script,
      [&](Request& req, Response& res, const std::function<void()>& closePeer) {
        std::promise<void> stopped;
        std::stop_callback onStop(req.stop, [&] { stopped.set_value(); });
        closePeer();
        stopSeen = stopped.get_future().wait_for(10s) == std::future_status::ready;
        res.text("too late");
      },
      Runs::Pool);
  EXPECT_EQ(o.handled, 1);
  EXPECT_TRUE(stopSeen);
  EXPECT_EQ(o.output, "");
  expectClean(o);
}

INSTANTIATE_TEST_SUITE_P(, Transport, ::testing::Values(Security::Plain, Security::Tls),
                         [](const auto& info) {
                           return info.param == Security::Plain ? "Plain" : "Tls";
                         });

}  // namespace
}  // namespace kivo::http
