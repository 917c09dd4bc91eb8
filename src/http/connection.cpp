#include "http/connection.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <optional>
#include <stop_token>

#include "http/disconnect_watcher.hpp"
#include "http/http_answer.hpp"
#include "http/io_threads.hpp"
#include "http/request_parser.hpp"
#include "http/tls_identity.hpp"
#include "http/transport.hpp"
#include "http/worker_pool.hpp"

namespace kivo::http {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

enum class Head { Ready, Gone, Malformed, TooLarge };

class Connection;

// A request body as the handler reads it, on the handler's worker thread,
// from the connection's input buffer and then its socket.
class Body final : public util::ByteSource {
 public:
  Body(Connection& c, RequestParser& parser, bool expectContinue)
      : c_(c), parser_(parser), awaitingContinue_(expectContinue) {
    parser_.eager(true);  // a chunk header alone is not worth a return
  }

  util::Result<std::size_t> read(std::span<char> out) override;

  // Reads and drops the rest of the body, up to `limit` bytes. False when
  // the body could not be finished (too long, or the connection failed).
  bool drain(std::uint64_t limit) {
    if (awaitingContinue_) return false;  // the body would never come
    char buf[16384];
    std::uint64_t total = 0;
    while (!parser_.is_done()) {
      auto n = read(buf);
      if (!n) return false;
      total += *n;
      if (total > limit) return false;
    }
    return true;
  }

  bool broken() const { return failure_.has_value(); }
  // The client sent a line (chunk size, trailer) longer than any buffer.
  bool overflowed() const { return overflowed_; }

 private:
  util::Error fail(util::Error e) {
    failure_ = std::move(e);
    return *failure_;
  }

  Connection& c_;
  RequestParser& parser_;
  bool awaitingContinue_;
  bool overflowed_ = false;
  std::optional<util::Error> failure_;
};

class Connection {
 public:
  Connection(const ConnectionContext& ctx, tcp::socket socket, std::string remote,
             std::shared_ptr<void> ticket)
      : ctx_(ctx),
        io_(std::move(socket)),
        fd_(io_.fd()),
        timer_(io_.socket().get_executor()),
        remote_(std::move(remote)),
        ticket_(std::move(ticket)) {
    timer_.expires_at(Clock::time_point::max());
  }
  // Before the socket closes, so that its descriptor number, once reused,
  // is not watched for this connection.
  ~Connection() {
    if (watchId_ != 0) ctx_.watcher->detach(fd_, watchId_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  net::awaitable<void> run(std::shared_ptr<Connection> self);
  net::awaitable<void> watchdog(std::shared_ptr<Connection> self);

 private:
  friend class Body;

  void setDeadline(std::chrono::milliseconds d) {
    deadline_ = Clock::now() + d;
    if (deadline_ < timer_.expiry()) timer_.expires_at(deadline_);
  }
  void clearDeadline() { deadline_ = Clock::time_point::max(); }

  net::awaitable<Head> readHead(RequestParser& parser);
  net::awaitable<void> refuse(Head why);
  net::awaitable<bool> exchange(RequestParser& parser);
  template <class Job>
  net::awaitable<void> onWorker(Job& job);
  net::awaitable<void> linger();

  const ConnectionContext& ctx_;
  Transport io_;
  const int fd_;
  std::uint64_t watchId_ = 0;  // with the disconnect watcher, from the first handler on
  net::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool ended_ = false;
  InputBuffer in_;
  std::string remote_;
  std::shared_ptr<void> ticket_;  // declared last: released before the socket closes
};

util::Result<std::size_t> Body::read(std::span<char> out) {
  if (failure_) return *failure_;
  if (parser_.is_done() || out.empty()) return std::size_t{0};
  const auto stall = c_.ctx_.deadlines.bodyStall;
  if (awaitingContinue_) {
    // The client holds the body back until it is asked for it.
    awaitingContinue_ = false;
    if (util::Error e = c_.io_.writeBlocking("HTTP/1.1 100 Continue\r\n\r\n", stall))
      return fail(e);
  }
  for (;;) {
    error_code ec = http::error::need_more;
    std::size_t used = 0;
    parser_.bodyTarget(out);
    if (!c_.in_.empty()) {
      ec = {};
      const std::string_view data = c_.in_.data();
      used = parser_.put(net::buffer(data.data(), data.size()), ec);
      c_.in_.consume(used);
    }
    const std::size_t n = parser_.taken();
    parser_.bodyTarget({});
    if (ec == http::error::need_buffer) ec = {};
    if (ec && ec != http::error::need_more) {
      fail(util::Error(ec.message()));
      if (n > 0) return n;
      return *failure_;
    }
    if (n > 0 || parser_.is_done()) return n;
    if (used > 0 && !ec) continue;
    const std::span<char> room = c_.in_.space(16 << 10, kReadCeiling);
    if (room.empty()) {
      overflowed_ = true;
      return fail(util::Error("request line too long"));
    }
    auto got = c_.io_.readBlocking(room, stall);
    if (!got) return fail(got.error());
    if (*got == 0) return fail(util::Error("unexpected EOF"));
    c_.in_.commit(*got);
  }
}

net::awaitable<void> Connection::watchdog(std::shared_ptr<Connection>) {
  for (;;) {
    co_await timer_.async_wait(kTuple);
    if (ended_) co_return;
    if (Clock::now() >= deadline_) {
      // Every pending and later operation on the socket fails at once.
      error_code ec;
      io_.socket().cancel(ec);
      ::shutdown(fd_, SHUT_RDWR);
      co_return;
    }
    timer_.expires_at(deadline_);
  }
}

net::awaitable<void> Connection::run(std::shared_ptr<Connection>) {
  struct End {
    Connection& c;
    // Cancelling a timer only throws when the reactor itself is broken;
    // the process may end then.
    ~End() {  // NOLINT(bugprone-exception-escape)
      c.ended_ = true;
      c.timer_.cancel();
    }
  } end{*this};
  const Deadlines& d = ctx_.deadlines;
  if (ctx_.tls) {
    // Nothing is set up for a connection that sends nothing.
    setDeadline(d.handshake);
    if (co_await io_.waitReadable()) co_return;
    if (!io_.startTls(ctx_.tls->ctx.get())) co_return;
    // Scanners, wrong protocols, refused certificates: nothing to answer.
    if (co_await io_.handshake()) co_return;
  }
  for (;;) {
    if (in_.empty()) {
      // Idle: no buffers held while the client thinks.
      in_.release();
      io_.releaseWriteBuffer();
      setDeadline(d.idle);
      if (co_await io_.waitReadable()) co_return;
    }
    setDeadline(d.head);
    RequestParser parser;
    const Head head = co_await readHead(parser);
    if (head == Head::Gone) co_return;
    if (head != Head::Ready) {
      co_await refuse(head);
      co_return;
    }
    if (!co_await exchange(parser)) co_return;
  }
}

net::awaitable<Head> Connection::readHead(RequestParser& parser) {
  for (;;) {
    if (!in_.empty()) {
      error_code ec;
      const std::string_view data = in_.data();
      in_.consume(parser.put(net::buffer(data.data(), data.size()), ec));
      if (parser.is_header_done()) co_return Head::Ready;
      if (ec == http::error::header_limit) co_return Head::TooLarge;
      if (ec && ec != http::error::need_more) co_return Head::Malformed;
    }
    const std::span<char> room = in_.space(kHeadBufferStart, kReadCeiling);
    if (room.empty()) co_return Head::TooLarge;
    auto [ec, n] = co_await io_.readSome(room);
    if (ec) co_return Head::Gone;  // gone, timed out, or half a head and then gone
    in_.commit(n);
  }
}

net::awaitable<void> Connection::refuse(Head why) {
  Response res;
  res.status = why == Head::TooLarge ? 431 : 400;
  res.body = why == Head::TooLarge ? "431 Request Header Fields Too Large" : "400 Bad Request";
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  std::string head;
  head += formatAnswer(head, res, KeepAlive::No, RequestVersion::Http11);
  setDeadline(ctx_.deadlines.answerStall);
  if (co_await io_.write(head, {})) co_return;
  co_await linger();
}

template <class Job>
net::awaitable<void> Connection::onWorker(Job& job) {
  // Named, and capturing nothing that needs destroying: GCC 12 can destroy
  // the temporaries of a co_await expression twice.
  auto start = [this, &job](auto handler) {
    struct Pending {
      decltype(handler) resume;
      net::any_io_executor work;  // keeps the I/O threads running meanwhile
    };
    const auto ex = net::get_associated_executor(handler);
    auto p = std::make_shared<Pending>(
        Pending{std::move(handler), net::prefer(ex, net::execution::outstanding_work.tracked)});
    ctx_.workers->submit([p, &job] {
      job();
      net::post(p->work, [p] { std::move(p->resume)(); });
    });
  };
  co_await net::async_initiate<decltype(net::use_awaitable), void()>(start, net::use_awaitable);
}

net::awaitable<bool> Connection::exchange(RequestParser& parser) {
  Request& req = parser.request();
  const std::size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  req.remoteAddress = remote_;

  const bool http10 = parser.version() < 11;
  Response res;
  bool refused = false;
  if (!req.path.starts_with('/') || !validPercentEscapes(req.path)) {
    res.error(400, "400 Bad Request");
    refused = true;
  } else if (!http10 && !parser.hasHost()) {
    res.error(400, "400 Bad Request: missing required Host header");
    refused = true;
  }
  bool keepAlive = parser.keep_alive() && !refused;
  const bool expectContinue = !http10 && parser.expectContinue();

  // A small body is read here before the handler starts, so that a client
  // dripping it holds no worker thread (logins, JSON requests).
  const auto length = parser.content_length();
  if (!refused && !expectContinue && length && *length <= kPrereadLimit) {
    while (in_.data().size() < *length) {
      setDeadline(ctx_.deadlines.bodyStall);
      const std::span<char> room = in_.space(*length - in_.data().size(), kReadCeiling);
      if (room.empty()) break;
      auto [ec, n] = co_await io_.readSome(room);
      if (ec) co_return false;
      in_.commit(n);
    }
  }

  if (!refused) {
    clearDeadline();  // the handler takes as long as it takes
    Body body(*this, parser, expectContinue);
    req.body = &body;
    auto job = [&] {
      try {
        std::stop_source stop;
        req.stop = stop.get_token();
        try {
          if (watchId_ == 0 && ctx_.watcher) watchId_ = ctx_.watcher->attach(fd_);
          WatchGuard guard(ctx_.watcher, watchId_, stop);
          ctx_.handler(req, res);
        } catch (const std::exception&) {
          res = Response();
          res.error(500, "500 Internal Server Error");
          keepAlive = false;
        }
        if (body.overflowed()) {
          res = Response();
          res.error(400, "400 Bad Request");
        }
        if (body.broken() || res.closeConnection) keepAlive = false;
        if (keepAlive && !parser.is_done() && !body.drain(kDrainLimit)) keepAlive = false;
      } catch (const std::exception&) {
        // Out of memory around the handler: this connection ends.
        res = Response();
        res.error(500, "500 Internal Server Error");
        keepAlive = false;
      }
    };
    if (!ctx_.workers) {
      job();
    } else if (ctx_.threads && ctx_.threads->enterHandler()) {
      struct Leave {
        IoThreads* t;
        ~Leave() { t->leaveHandler(); }
      } leave{ctx_.threads};
      job();
    } else {
      co_await onWorker(job);
    }
  }
  const bool unreadInput = !parser.is_done();
  if (res.delay > std::chrono::milliseconds::zero()) {
    // A held answer waits on a timer: nothing but the timer is held.
    net::steady_timer hold(io_.socket().get_executor(), res.delay);
    co_await hold.async_wait(kTuple);
  }

  std::string head;
  const std::string_view payload =
      formatAnswer(head, res, keepAlive ? KeepAlive::Yes : KeepAlive::No,
                   http10 ? RequestVersion::Http10 : RequestVersion::Http11);
  std::string_view rest = req.method == "HEAD" ? std::string_view{} : payload;
  if (ctx_.tls) {
    const std::size_t first =
        std::min(rest.size(), head.size() < kTlsRecord ? kTlsRecord - head.size() : 0);
    head.append(rest.substr(0, first));
    rest.remove_prefix(first);
  }
  std::string_view start = head;
  do {
    const std::string_view piece = rest.substr(0, kWritePiece);
    rest.remove_prefix(piece.size());
    setDeadline(ctx_.deadlines.answerStall);
    if (co_await io_.write(start, piece)) co_return false;
    start = {};
  } while (!rest.empty());
  if (!keepAlive && unreadInput) co_await linger();
  co_return keepAlive;
}

// After answering with unread input still arriving, a plain close would
// reset the connection and could destroy the answer before the client read
// it; so the sending side is closed first and what still comes is read and
// dropped for a moment.
net::awaitable<void> Connection::linger() {
  error_code ec;
  io_.socket().shutdown(tcp::socket::shutdown_send, ec);
  setDeadline(ctx_.deadlines.linger);
  auto buf = std::make_unique_for_overwrite<char[]>(16 << 10);
  for (std::size_t total = 0; total < kLingerBytes;) {
    auto [rec, n] = co_await io_.socket().async_read_some(net::buffer(buf.get(), 16 << 10), kTuple);
    if (rec) break;
    total += n;
  }
}

}  // namespace

void startConnection(const ConnectionContext& context, tcp::socket socket,
                     std::string remoteAddress, std::shared_ptr<void> ticket) {
  const auto ex = socket.get_executor();
  auto c = std::make_shared<Connection>(context, std::move(socket), std::move(remoteAddress),
                                        std::move(ticket));
  net::co_spawn(ex, c->watchdog(c), net::detached);
  net::co_spawn(ex, c->run(c), net::detached);
}

}  // namespace kivo::http
