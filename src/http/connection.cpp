#include "http/connection.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stop_token>

#include "http/http_answer.hpp"
#include "http/request_parser.hpp"
#include "http/test_stream.hpp"
#include "http/tls_identity.hpp"
#include "http/transport.hpp"
#include "util/fd.hpp"

namespace kivo::http {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// Room offered to the parser for each step of a body.
constexpr std::size_t kBodyStep = 16 << 10;

enum class Head { Ready, Gone, Malformed, TooLarge };
enum class BodyEnd { Done, Gone, TooLarge, Malformed, Failed, Busy };
// Whether a TLS record may be half received (OpenSSL then holds its buffer).
enum class Reading { No, Yes };

// Disk reserved for a body being received, given back when the exchange
// ends (the handler has let go of the spilled body by then).
class Reservation {
 public:
  explicit Reservation(Place* place) : place_(place) {}
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() {
    if (place_ && held_ > 0) place_->unreserve(held_);
  }
  bool add(std::uint64_t bytes) {
    if (!place_) return true;
    if (!place_->reserve(bytes)) return false;
    held_ += bytes;
    return true;
  }

 private:
  Place* place_;
  std::uint64_t held_ = 0;
};

// An unnamed file in $TMPDIR (or /tmp) for a body past what is held in
// memory: its space goes back when it is closed, also when the process is
// killed. Where the file system cannot make one, a named file is removed
// right after creation.
util::Result<util::UniqueFd> openSpillFile(std::string& name) {
  const char* env = std::getenv("TMPDIR");
  const std::string dir = env && *env ? env : "/tmp";
  util::UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd && (errno == EOPNOTSUPP || errno == EISDIR)) {
    // No unnamed files here: the name lives only between these two calls.
    std::string path = dir + "/kivo-body-XXXXXX";
    fd.reset(::mkostemp(path.data(), O_CLOEXEC));
    if (fd) ::unlink(path.c_str());
  }
  if (!fd) return util::Error::fromErrno("open", dir, errno);
  name = dir + " (request body)";
  return fd;
}

// A request body as its handler reads it: received whole before the handler
// runs, held in memory or, past kBodyInMemory, in an unnamed file.
class ReceivedBody final : public util::ByteSource {
 public:
  util::Result<std::size_t> read(std::span<char> out) override {
    if (fileSource_) return fileSource_->read(out);
    const std::size_t n = std::min(out.size(), held_.size() - at_);
    std::memcpy(out.data(), held_.data() + at_, n);
    at_ += n;
    return n;
  }

  std::string& held() { return held_; }
  // Writes what is held to the file, creating it first; a pool job.
  util::Error spill() {
    if (!file_) {
      auto created = openSpillFile(name_);
      if (!created) return created.error();
      file_ = std::move(*created);
    }
    util::Error e = util::writeAll(file_.get(), held_, name_);
    held_.clear();
    return e;
  }
  // Gives the body back (the spill file goes, on the thread that calls it),
  // so that nothing of it outlives the handler.
  void release() {
    fileSource_.reset();
    file_.reset();
    std::string().swap(held_);
    at_ = 0;
  }
  // Reading starts at the beginning of what was received.
  void rewind() {
    if (file_) {
      std::string().swap(held_);
      fileSource_.emplace(file_.get(), name_, 0);
    }
    at_ = 0;
  }

 private:
  std::string held_;
  std::size_t at_ = 0;
  util::UniqueFd file_;
  std::string name_;  // the file as failure texts name it
  std::optional<util::FdSource> fileSource_;
};

// A pool handler's view of its client: the connection watches the socket while
// the handler runs and asks the request to stop when the client goes away.
struct PeerWatch {
  std::stop_source stop;
  bool done = false;
};

constexpr const char* kUploadsBusy =
    "503 Service Unavailable: too many uploads are being received; try again later";

// One request on its way through the exchange's steps.
struct Exchange {
  Exchange(RequestParser& p, Place* place)
      : parser(p), arrived(Clock::now()), http10(p.version() < 11), disk(place) {}
  // The answer becomes a refusal: the handler does not run.
  void refuse(unsigned status, std::string_view text) {
    res = Response();
    res.error(status, text);
    placed = false;
  }

  RequestParser& parser;
  const Clock::time_point arrived;
  const bool http10;
  Response res;
  Endpoint endpoint;
  bool placed = false;
  // A refusal of the head itself: the framing may be read otherwise by
  // someone else, so the connection ends after the answer.
  bool headRefused = true;
  bool keepAlive = false;
  std::uint64_t bodyLimit = 0;
  Reservation disk;  // given back when the exchange ends
  ReceivedBody body;
  // The route's sink, made by the first block fed to it; the body then
  // holds only what has not gone to it yet.
  std::unique_ptr<BodySink> sink;
  bool sinkFailed = false;
};

template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(const ConnectionContext& ctx, Stream socket, std::string remote,
             std::shared_ptr<Place> place)
      : ctx_(ctx),
        io_(std::move(socket)),
        timer_(io_.executor()),
        remote_(std::move(remote)),
        place_(std::move(place)) {
    timer_.expires_at(Clock::time_point::max());
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // `arrived`: when the client connected; its handshake is timed from then.
  net::awaitable<void> run(std::shared_ptr<Connection> self, Clock::time_point arrived);
  net::awaitable<void> watchdog(std::shared_ptr<Connection> self);

 private:
  void setDeadline(std::chrono::milliseconds d) { setDeadlineAt(Clock::now() + d); }
  void setDeadlineAt(Clock::time_point at) {
    deadline_ = at;
    if (deadline_ < timer_.expiry()) timer_.expires_at(deadline_);
  }
  // Tells the budget what the connection holds while its client is unknown.
  void account(std::size_t bodyBytes, Reading reading) {
    if (!place_ || known_) return;
    std::size_t bytes = kConnectionCost + in_.capacity() + bodyBytes;
    if (ctx_.tls && reading == Reading::Yes) bytes += kTlsRecordBuffer;
    if (bytes == charged_) return;
    charged_ = bytes;
    place_->charge(bytes);
  }
  void clearDeadline() { deadline_ = Clock::time_point::max(); }
  // Every pending and later operation on the socket fails at once.
  void cutOff() { io_.cutOff(); }

  net::awaitable<bool> waitForRequest();
  net::awaitable<Head> readHead(RequestParser& parser);
  net::awaitable<bool> exchange(RequestParser& parser);
  void place(Exchange& x);
  net::awaitable<bool> receive(Exchange& x);
  net::awaitable<bool> runHandler(Exchange& x);
  net::awaitable<bool> answer(Exchange& x);
  net::awaitable<BodyEnd> receiveBody(Exchange& x, Reservation* growing);
  void dropSink(Exchange& x);
  template <class Job>
  net::awaitable<void> inPool(Job& job);
  net::awaitable<void> watchPeer(std::shared_ptr<Connection> self, std::shared_ptr<PeerWatch> w);
  net::awaitable<void> awaitLater(Response& res, const std::stop_token& gone,
                                  Clock::time_point arrived);
  net::awaitable<void> finish(bool unreadInput);
  net::awaitable<void> linger();

  const ConnectionContext& ctx_;
  BasicTransport<Stream> io_;
  net::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool ended_ = false;
  std::uint64_t idleRound_ = 0;  // which idle wait a reclaim was meant for
  bool idle_ = false;
  std::uint64_t served_ = 0;  // answers sent
  bool known_ = false;        // a request on it was known
  std::size_t charged_ = 0;   // what the budget was last told it holds
  InputBuffer in_;
  std::string remote_;
  std::shared_ptr<Place> place_;  // declared last: released before the socket closes
};

template <class Stream>
net::awaitable<void> Connection<Stream>::watchdog(std::shared_ptr<Connection>) {
  for (;;) {
    co_await timer_.async_wait(kTuple);
    if (ended_) co_return;
    if (Clock::now() >= deadline_) {
      cutOff();
      co_return;
    }
    timer_.expires_at(deadline_);
  }
}

template <class Stream>
net::awaitable<void> Connection<Stream>::run(std::shared_ptr<Connection>,
                                             Clock::time_point arrived) {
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
  if (place_) {
    std::weak_ptr<Connection> weak = this->weak_from_this();
    const auto ex = io_.executor();
    place_->attach([weak, ex] {
      net::post(ex, [weak] {
        if (const auto c = weak.lock()) c->cutOff();
      });
    });
  }
  if (ctx_.tls) {
    // Nothing is set up for a connection that sends nothing.
    setDeadlineAt(arrived + d.handshake);
    if (co_await io_.waitReadable()) co_return;
    if (!io_.startTls(ctx_.tls->ctx.get())) co_return;
    if (place_) {
      charged_ = kConnectionCost + kTlsHandshakeCost;
      place_->charge(charged_);
    }
    // Scanners, wrong protocols, refused certificates: nothing to answer.
    if (co_await io_.handshake()) co_return;
    account(0, Reading::No);
  }
  for (;;) {
    // Only an unknown client's connection may be closed while it waits; a
    // known one need not tell (a lock shared by every I/O thread).
    if (place_ && !known_) place_->waiting(true);
    if (in_.empty()) {
      const bool more = co_await waitForRequest();
      if (!more) co_return;
    }
    setDeadline(d.head);
    RequestParser parser;
    const Head head = co_await readHead(parser);
    if (head == Head::Gone) co_return;
    if (head != Head::Ready) {
      Response res;
      res.error(head == Head::TooLarge ? 431 : 400,
                head == Head::TooLarge ? "431 Request Header Fields Too Large" : "400 Bad Request");
      std::string text;
      formatAnswer(text, res, KeepAlive::No, RequestVersion::Http11);
      text += res.body;
      setDeadline(d.answerStall);
      if (co_await io_.write(text, {})) co_return;
      co_await finish(true);
      co_return;
    }
    if (!co_await exchange(parser)) co_return;
  }
}

// Idle between requests: no buffers held while the client thinks, and the
// place may be taken back when the budget runs short.
template <class Stream>
net::awaitable<bool> Connection<Stream>::waitForRequest() {
  in_.release();
  io_.releaseWriteBuffer();
  account(0, Reading::No);
  setDeadline(ctx_.deadlines.idle);
  const std::uint64_t round = ++idleRound_;
  idle_ = true;
  // Only a kept-alive connection gives its place up; a new one is bounded
  // by its deadline for the first request.
  if (place_ && served_ > 0) {
    std::weak_ptr<Connection> weak = this->weak_from_this();
    const auto ex = io_.executor();
    place_->idle([weak, ex, round] {
      net::post(ex, [weak, round] {
        const auto c = weak.lock();
        // Only the same idle wait: a request that began meanwhile goes on.
        if (c && c->idle_ && c->idleRound_ == round) c->cutOff();
      });
    });
  }
  const error_code ec = co_await io_.waitReadable();
  idle_ = false;
  if (place_ && served_ > 0) place_->busy();
  co_return !ec;
}

template <class Stream>
net::awaitable<Head> Connection<Stream>::readHead(RequestParser& parser) {
  for (;;) {
    if (!in_.empty()) {
      error_code ec;
      const std::string_view data = in_.data();
      const std::size_t used = parser.put(net::buffer(data.data(), data.size()), ec);
      // The head is parsed once it is all in the buffer, so these are its bytes.
      if (parser.is_header_done()) parser.checkHeadBytes(data.substr(0, used));
      in_.consume(used);
      if (parser.is_header_done()) co_return Head::Ready;
      if (ec == http::error::header_limit) co_return Head::TooLarge;
      if (ec && ec != http::error::need_more) co_return Head::Malformed;
    }
    const std::span<char> room = in_.space(kHeadBufferStart, kReadCeiling);
    if (room.empty()) co_return Head::TooLarge;
    account(0, Reading::Yes);
    auto [ec, n] = co_await io_.readSome(room);
    if (ec) co_return Head::Gone;  // gone, timed out, or half a head and then gone
    in_.commit(n);
  }
}

template <class Stream>
template <class Job>
net::awaitable<void> Connection<Stream>::inPool(Job& job) {
  // Named, and capturing nothing that needs destroying: GCC 12 can destroy
  // the temporaries of a co_await expression twice.
  auto start = [this, &job](auto handler) {
    struct Pending {
      decltype(handler) resume;
      net::any_io_executor work;  // keeps the I/O context running meanwhile
    };
    const auto ex = net::get_associated_executor(handler);
    auto p = std::make_shared<Pending>(
        Pending{std::move(handler), net::prefer(ex, net::execution::outstanding_work.tracked)});
    net::post(*ctx_.pool, [p, &job] {
      job();
      net::post(p->work, [p] { std::move(p->resume)(); });
    });
  };
  co_await net::async_initiate<decltype(net::use_awaitable), void()>(start, net::use_awaitable);
}

template <class Stream>
net::awaitable<void> Connection<Stream>::watchPeer(std::shared_ptr<Connection>,
                                                   std::shared_ptr<PeerWatch> w) {
  // A peek sees the end of the stream (or a reset) without taking any
  // input; input that comes instead (a pipelined request) ends the watch.
  auto [ec, n] = co_await io_.peekRaw();
  if (w->done) co_return;
  if (ec || n == 0) w->stop.request_stop();
}

// A handler that answers later has returned: the connection waits on a timer
// for the answer, the client going away, or the time allowed, whichever
// comes first; no thread is held meanwhile. With no answer in time, `res`
// keeps what the handler wrote for that case.
template <class Stream>
net::awaitable<void> Connection<Stream>::awaitLater(Response& res, const std::stop_token& gone,
                                                    Clock::time_point arrived) {
  const std::shared_ptr<LaterSlot> slot = std::move(res.laterSlot);
  struct Abandon {
    LaterSlot& slot;
    ~Abandon() { slot.abandon(); }  // on every way out, the frame's destruction included
  } abandon{*slot};
  // Given while the handler ran (a result at hand): no timer needed.
  if (auto given = slot->take()) {
    res = std::move(*given);
    co_return;
  }
  if (gone.stop_requested()) co_return;
  auto wake = std::make_shared<net::steady_timer>(io_.executor(), arrived + res.laterLimit);
  const auto ex = io_.executor();
  slot->onAnswer([weak = std::weak_ptr(wake), ex] {
    net::post(ex, [weak] {
      if (const auto t = weak.lock()) t->cancel();
    });
  });
  // The peer watch requests the stop on this thread.
  auto cancelWake = [&wake] { wake->cancel(); };
  const std::stop_callback<decltype(cancelWake)> onGone(gone, cancelWake);
  co_await wake->async_wait(kTuple);
  if (auto given = slot->take()) res = std::move(*given);
}

// Feeds what is held of the body to the route's sink, making the sink
// first; a pool job.
void feedSink(Exchange& x, bool last) {
  std::string& held = x.body.held();
  try {
    if (!x.sink) x.sink = x.endpoint.options().sink(x.parser.request());
    util::Error e;
    if (!held.empty()) e = x.sink->write(held);
    held.clear();
    if (!e && last) e = x.sink->finish();
    x.sinkFailed = static_cast<bool>(e);
  } catch (const std::exception&) {
    x.sinkFailed = true;
  }
}

// `growing`, for a body of unknown length, takes the disk its spilled
// blocks need as they come. A route with a sink has its blocks fed to it
// instead of spilled; what is left at the end goes with the handler's job.
// Once the sink has failed, the answer is decided: the rest of the body is
// read and dropped, as a body read whole before its refusal would be.
template <class Stream>
net::awaitable<BodyEnd> Connection<Stream>::receiveBody(Exchange& x, Reservation* growing) {
  RequestParser& parser = x.parser;
  const std::uint64_t limit = x.bodyLimit;
  ReceivedBody& body = x.body;
  const bool sinking = static_cast<bool>(x.endpoint.options().sink);
  parser.eager(true);  // a chunk header alone is not worth a return
  std::string& held = body.held();
  std::uint64_t total = 0;
  bool spilled = false;  // blocks have gone out of memory
  util::Error diskFailure;
  auto spill = [&] {
    if (sinking)
      feedSink(x, false);
    else
      diskFailure = body.spill();
  };
  // The whole body has a deadline of its own, beside the one for a stall.
  const auto due = Clock::now() + (known_ ? ctx_.deadlines.knownBody : ctx_.deadlines.body);
  // An unknown client's body is held in no more room than its limit.
  const std::size_t readWant = known_ ? kBodyStep : kHeadBufferStart;
  const std::size_t readCeiling = known_ ? kReadCeiling : kUnknownReadCeiling;
  while (!parser.is_done()) {
    if (!in_.empty()) {
      const std::size_t filled = held.size();
      const std::size_t step =
          known_ ? kBodyStep
                 : static_cast<std::size_t>(std::min<std::uint64_t>(kBodyStep, limit - total + 1));
      held.resize(filled + step);
      parser.bodyTarget({held.data() + filled, step});
      error_code ec;
      const std::string_view data = in_.data();
      const std::size_t used = parser.put(net::buffer(data.data(), data.size()), ec);
      in_.consume(used);
      const std::size_t got = parser.taken();
      parser.bodyTarget({});
      held.resize(filled + got);
      total += got;
      if (total > limit) co_return BodyEnd::TooLarge;
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) co_return BodyEnd::Malformed;
      // Past what is held in memory, the body goes to the disk (or the
      // sink) in blocks, each written on the pool while the connection waits.
      if ((spilled || total > kBodyInMemory) && held.size() >= kSpillBlock) {
        if (x.sinkFailed) {
          held.clear();
        } else {
          if (growing && !growing->add(held.size())) co_return BodyEnd::Busy;
          spilled = true;
          co_await inPool(spill);
          if (diskFailure) co_return BodyEnd::Failed;
        }
      }
      if (used > 0 || got > 0) continue;
    }
    const std::span<char> room = in_.space(readWant, readCeiling);
    if (room.empty()) co_return BodyEnd::Malformed;  // a chunk line longer than any buffer
    account(held.capacity(), Reading::Yes);
    setDeadlineAt(std::min(Clock::now() + ctx_.deadlines.bodyStall, due));
    auto [ec, n] = co_await io_.readSome(room);
    if (ec) co_return BodyEnd::Gone;
    in_.commit(n);
  }
  if ((spilled || total > kBodyInMemory) && !x.sinkFailed) {
    if (growing && !growing->add(held.size())) co_return BodyEnd::Busy;
    // A sink takes the rest with the handler's job.
    if (!sinking) {
      co_await inPool(spill);
      if (diskFailure) co_return BodyEnd::Failed;
    }
  }
  body.rewind();
  co_return BodyEnd::Done;
}

// A sink whose request will not reach its handler is let go on the pool:
// closing what it wrote may wait for the disk.
template <class Stream>
void Connection<Stream>::dropSink(Exchange& x) {
  if (x.sink) net::post(*ctx_.pool, [sink = std::shared_ptr<BodySink>(std::move(x.sink))] {});
}

// A path the routes cannot place: an empty segment ("//") or a dot segment
// inside it. A trailing slash is a route's own business.
bool placeablePath(std::string_view path) {
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "." || segment == "..") return false;
    if (segment.empty() && slash != std::string_view::npos) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

const char* refusalText(unsigned status) {
  switch (status) {
    case 417:
      return "417 Expectation Failed";
    case 501:
      return "501 Not Implemented";
    default:
      return "400 Bad Request";
  }
}

// The head is in: the route is placed from it (gates and refusals look at
// the head only, so a refused request never has its body read), and the
// body it may have is bounded.
template <class Stream>
void Connection<Stream>::place(Exchange& x) {
  Request& req = x.parser.request();
  const std::size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  req.remoteAddress = remote_;
  Response& res = x.res;
  if (x.parser.refusal() != 0) {
    res.error(x.parser.refusal(), refusalText(x.parser.refusal()));
  } else if (!req.path.starts_with('/') || !validPercentEscapes(req.path)) {
    res.error(400, "400 Bad Request");
  } else if (!x.http10 && !x.parser.hasHost()) {
    res.error(400, "400 Bad Request: missing required Host header");
  } else if (!placeablePath(req.path)) {
    res.error(404, "404 page not found");
    x.headRefused = false;
  } else {
    x.headRefused = false;
    util::StringSource none({});
    req.body = &none;
    x.placed = ctx_.dispatch(req, res, x.endpoint);
    req.body = nullptr;
    if (req.known && !known_) {
      known_ = true;
      if (place_) place_->known();
    }
  }
  if (!x.placed) return;
  // A client nobody knows gets no more body than a login needs.
  const std::uint64_t routeLimit = x.endpoint.options().bodyLimit;
  x.bodyLimit = known_ ? routeLimit : std::min(routeLimit, kUnknownBodyLimit);
  const auto length = x.parser.content_length();
  if (length && *length > x.bodyLimit) {
    x.refuse(413, "413 Payload Too Large");
  } else if (!x.parser.is_done() && length && *length > kBodyInMemory && !x.disk.add(*length)) {
    x.refuse(503, kUploadsBusy);
  }
}

// Reads the body of a placed request; false when the client has gone. A
// body that cannot be taken turns the answer into its refusal.
template <class Stream>
net::awaitable<bool> Connection<Stream>::receive(Exchange& x) {
  if (!x.placed || x.parser.is_done()) co_return true;
  if (!x.http10 && x.parser.expectContinue()) {
    // The client holds the body back until it is asked for it.
    setDeadline(ctx_.deadlines.answerStall);
    if (co_await io_.write("HTTP/1.1 100 Continue\r\n\r\n", {})) co_return false;
  }
  const auto length = x.parser.content_length();
  switch (co_await receiveBody(x, length ? nullptr : &x.disk)) {
    case BodyEnd::Done:
      break;
    case BodyEnd::Gone:
      co_return false;
    case BodyEnd::TooLarge:
      x.refuse(413, "413 Payload Too Large");
      break;
    case BodyEnd::Malformed:
      x.refuse(400, "400 Bad Request");
      x.headRefused = true;
      break;
    case BodyEnd::Failed:
      x.refuse(500, "500 Internal Server Error");
      break;
    case BodyEnd::Busy:
      x.refuse(503, kUploadsBusy);
      break;
  }
  co_return true;
}

// Runs the placed request's handler: inline, or on the pool while the
// connection watches the client; false when the client went away meanwhile.
template <class Stream>
net::awaitable<bool> Connection<Stream>::runHandler(Exchange& x) {
  clearDeadline();  // the handler takes as long as it takes
  Request& req = x.parser.request();
  req.body = &x.body;
  auto job = [&x, &req] {
    // The sink takes what is left of the body (all of it when it was small)
    // and its end, unless it failed already.
    const bool sinking = static_cast<bool>(x.endpoint.options().sink);
    if (sinking && !x.sinkFailed) feedSink(x, true);
    req.sink = x.sink.get();
    try {
      if (sinking && !x.sink) {
        // The sink could not even be made: nothing for the handler to read.
        x.res.error(500, "500 Internal Server Error");
        x.keepAlive = false;
      } else {
        x.endpoint.run(req, x.res);
      }
    } catch (const std::exception&) {
      x.res = Response();
      x.res.error(500, "500 Internal Server Error");
      x.keepAlive = false;
    }
    if (x.res.wantsPool) {
      x.body.rewind();  // read again from its start on the pool
      return;
    }
    req.body = nullptr;
    req.sink = nullptr;
    x.sink.reset();
    x.body.release();
  };
  if (x.endpoint.options().runs != Runs::Pool) {
    req.mayBlock = false;
    job();
    req.mayBlock = true;
    if (!x.res.wantsPool) {
      // Only pool handlers answer later; an inline one is waited for
      // without a watch on its client.
      if (x.res.laterSlot) {
        co_await awaitLater(x.res, {}, x.arrived);
        x.endpoint.finish(req, x.res);
      }
      co_return true;
    }
    x.res = Response();  // nothing of the attempt on the I/O thread is kept
  }
  auto watch = std::make_shared<PeerWatch>();
  req.stop = watch->stop.get_token();
  // Only for a request that was read whole: pipelined input would end the
  // watch at once.
  const bool watching = in_.empty() && !io_.buffered();
  if (watching)
    net::co_spawn(io_.executor(), watchPeer(this->shared_from_this(), watch), net::detached);
  co_await inPool(job);
  if (x.res.laterSlot) {
    co_await awaitLater(x.res, req.stop, x.arrived);
    x.endpoint.finish(req, x.res);
  }
  watch->done = true;
  if (watching) io_.cancel();               // ends the peek
  co_return !watch->stop.stop_requested();  // nobody to answer otherwise
}

// Writes the answer, after its hold if it has one; false when the
// connection ends with it.
template <class Stream>
net::awaitable<bool> Connection<Stream>::answer(Exchange& x) {
  Response& res = x.res;
  if (res.delay > std::chrono::milliseconds::zero()) {
    // A held answer waits on a timer: nothing but the timer is held.
    net::steady_timer hold(io_.executor(), res.delay);
    co_await hold.async_wait(kTuple);
  }
  std::string head;
  const std::string_view payload =
      formatAnswer(head, res, x.keepAlive ? KeepAlive::Yes : KeepAlive::No,
                   x.http10 ? RequestVersion::Http10 : RequestVersion::Http11);
  std::string_view rest = x.parser.request().method == "HEAD" ? std::string_view{} : payload;
  if (ctx_.tls) {
    const std::size_t first =
        std::min(rest.size(), head.size() < kTlsRecord ? kTlsRecord - head.size() : 0);
    head.append(rest.substr(0, first));
    rest.remove_prefix(first);
  }
  // An answer its client does not read stays here until the deadline: for
  // a client nobody knows it is charged like a request, and the connection
  // waits on its client again, so that memory pressure may close it.
  const std::size_t owned = head.size() + (res.fixedBody.empty() ? res.body.size() : 0);
  if (place_ && !known_) place_->waiting(true);
  std::string_view start = head;
  do {
    const std::string_view piece = rest.substr(0, kWritePiece);
    rest.remove_prefix(piece.size());
    // Over TLS a record of the piece may also wait to be sent.
    account(owned + (ctx_.tls ? std::min(start.size() + piece.size(), kTlsRecordBuffer) : 0),
            Reading::No);
    setDeadline(ctx_.deadlines.answerStall);
    if (co_await io_.write(start, piece)) co_return false;
    start = {};
  } while (!rest.empty());
  ++served_;
  if (!x.keepAlive) co_await finish(!x.parser.is_done());
  co_return x.keepAlive;
}

// One request from its head to its answer: place, receive, run, answer.
template <class Stream>
net::awaitable<bool> Connection<Stream>::exchange(RequestParser& parser) {
  Exchange x(parser, place_.get());
  place(x);
  const bool received = co_await receive(x);
  if (!x.placed || !received) dropSink(x);
  if (!received) co_return false;
  if (place_ && !known_) place_->waiting(false);
  x.keepAlive = parser.keep_alive() && !x.headRefused && parser.is_done();
  if (x.placed && !co_await runHandler(x)) co_return false;
  co_return co_await answer(x);
}

// Ends a connection after its last answer: TLS says so (close_notify), so
// the client sees an orderly end rather than a cut stream; with input still
// arriving, the close lingers.
template <class Stream>
net::awaitable<void> Connection<Stream>::finish(bool unreadInput) {
  setDeadline(ctx_.deadlines.answerStall);
  // No co_await inside a condition: GCC 12 built a coroutine of this
  // template that trapped on resuming from one.
  if (ctx_.tls) {
    const error_code ec = co_await io_.closeNotify();
    if (ec) co_return;
  }
  if (unreadInput)
    co_await linger();
  else
    io_.shutdownSend();
}

// After answering with unread input still arriving, a plain close would
// reset the connection and could destroy the answer before the client read
// it; so the sending side is closed first and what still comes is read and
// dropped, for a while in all and a shorter while without any byte.
template <class Stream>
net::awaitable<void> Connection<Stream>::linger() {
  io_.shutdownSend();
  const Deadlines& d = ctx_.deadlines;
  const auto until = Clock::now() + d.linger;
  auto buf = std::make_unique_for_overwrite<char[]>(16 << 10);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    setDeadline(std::min(left, d.lingerQuiet));
    auto [rec, n] = co_await io_.readRaw({buf.get(), std::size_t{16} << 10});
    if (rec) break;
  }
}

template <class Stream>
void spawn(const ConnectionContext& context, Stream socket, std::string remoteAddress,
           std::shared_ptr<Place> place, Clock::time_point arrived) {
  const auto ex = socket.get_executor();
  auto c = std::make_shared<Connection<Stream>>(context, std::move(socket),
                                                std::move(remoteAddress), std::move(place));
  net::co_spawn(ex, c->watchdog(c), net::detached);
  net::co_spawn(ex, c->run(c, arrived), net::detached);
}

// A client that has connected and sent nothing holds its socket, one timer
// and its place, about a kilobyte: a connection's state, its coroutines and
// their frames (4.4 KB) are made at its first byte. Idle connections are the
// cheapest hold on a server, so this is what a flood of them costs.
class Arrival : public std::enable_shared_from_this<Arrival> {
 public:
  Arrival(const ConnectionContext& ctx, tcp::socket socket, std::string remote,
          std::shared_ptr<Place> place)
      : ctx_(ctx),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        remote_(std::move(remote)),
        place_(std::move(place)) {}

  // On the accepting thread: the closer is handed over at once, so that
  // the place can be taken back; the rest runs on the socket's own thread,
  // where the closer also runs.
  void start() {
    const auto ex = socket_.get_executor();
    std::weak_ptr<Arrival> weak = weak_from_this();
    if (place_) {
      place_->attach([weak, ex] {
        net::post(ex, [weak] {
          if (const auto a = weak.lock()) a->cancel();
        });
      });
    }
    net::post(ex, [self = shared_from_this()] { self->wait(); });
  }

 private:
  void wait() {
    if (cancelled_) return;  // closed before it began to wait
    std::weak_ptr<Arrival> weak = weak_from_this();
    // The first wait of a connection that goes on: the handshake for TLS,
    // the idle wait for the first request otherwise.
    const Deadlines& d = ctx_.deadlines;
    timer_.expires_at(arrived_ + (ctx_.tls ? d.handshake : d.idle));
    timer_.async_wait([weak](const error_code& ec) {
      if (ec) return;
      if (const auto a = weak.lock()) a->cancel();
    });
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      self->arrivedInput(ec);
    });
  }
  void cancel() {
    cancelled_ = true;
    error_code ec;
    socket_.cancel(ec);
  }
  void arrivedInput(const error_code& ec) {
    timer_.cancel();
    // Cut off or timed out: the place goes, then the socket.
    if (ec || cancelled_) return;
    spawn(ctx_, std::move(socket_), std::move(remote_), std::move(place_), arrived_);
  }

  const ConnectionContext& ctx_;
  tcp::socket socket_;
  net::steady_timer timer_;
  Clock::time_point arrived_ = Clock::now();
  bool cancelled_ = false;
  std::string remote_;
  std::shared_ptr<Place> place_;  // declared last: released before the socket closes
};

}  // namespace

void startConnection(const ConnectionContext& context, tcp::socket socket,
                     std::string remoteAddress, std::shared_ptr<Place> place) {
  std::make_shared<Arrival>(context, std::move(socket), std::move(remoteAddress), std::move(place))
      ->start();
}

void startConnection(const ConnectionContext& context, TestStream stream, std::string remoteAddress,
                     std::shared_ptr<Place> place) {
  spawn(context, std::move(stream), std::move(remoteAddress), std::move(place), Clock::now());
}

}  // namespace kivo::http
