// The request and answer types that every handler sees, independent of the
// HTTP library that carries them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_limits.hpp"
#include "util/byte_stream.hpp"
#include "util/result.hpp"

namespace kivo::http {

class BodySink;

struct Request {
  std::string method;
  std::string target;  // as sent in the request line: raw path and query
  std::string path;    // the raw (undecoded) path part of the target
  std::string query;   // after '?', without it
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> params;  // {id} and friends
  util::ByteSource* body = nullptr;                         // never null in a handler
  std::stop_token stop;                                     // requested when the client goes away
  // For a route with a body sink: the sink, fed the whole body before the
  // handler runs (then `body` reads nothing).
  BodySink* sink = nullptr;
  // The client's IP address as text ("127.0.0.1", "::1"); empty when the
  // connection has no peer address (a socket pair in tests and fuzzing).
  std::string remoteAddress;
  // Set by the dispatcher (or a gate) when the head carries a credential the
  // application accepts (a session, a known device, a token). The engine
  // then gives the request a known client's body limit and deadline, and
  // its connection leaves the bounds put on clients nobody knows.
  bool known = false;
  // False while a handler whose route runs it inline first (Runs::InlineFirst)
  // runs on the I/O thread: it must not block, and asks for the pool
  // (Response::toPool) when it would.
  bool mayBlock = true;

  // The first header of that name (case-insensitive), or "".
  std::string_view header(std::string_view name) const;
  std::string_view param(std::string_view name) const;
  // The value of the named cookie, or nullopt-like false.
  bool cookie(std::string_view name, std::string& value) const;
};

struct Response;
class LaterSlot;

// How a handler that answers later (Response::later) gives its answer. Any
// thread may call it, once; later calls, and a call after the connection
// stopped waiting, do nothing. It only hands the answer over: the
// connection sends it from its own thread.
class LaterAnswer {
 public:
  LaterAnswer() = default;
  explicit LaterAnswer(std::shared_ptr<LaterSlot> slot) : slot_(std::move(slot)) {}

  void operator()(Response res) const;
  // Requested once the connection no longer waits for this answer: its
  // client went away, or the time allowed ran out and the answer held for
  // that case went out instead.
  std::stop_token abandoned() const;

 private:
  std::shared_ptr<LaterSlot> slot_;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Bytes that outlive every answer (the embedded files): when set, sent
  // instead of `body`, without a copy.
  std::string_view fixedBody;
  // Keeps the bytes of `fixedBody` alive until the answer is sent, for
  // bodies shared between requests that are not static (a log snapshot).
  std::shared_ptr<const void> bodyOwner;
  // Wait this long before sending the answer (a refused login's hold, a
  // throttle's delay). The connection waits on a timer; no thread waits.
  std::chrono::milliseconds delay{0};
  // Set by later(): the answer comes through the slot, or what this
  // Response holds is sent once `laterLimit` has passed since the request
  // arrived.
  std::shared_ptr<LaterSlot> laterSlot;
  std::chrono::milliseconds laterLimit{0};

  // Answers later, for a handler whose answer waits on work someone else
  // does (a status run shared by every request that asks meanwhile): the
  // handler returns, the connection waits on its I/O thread holding no thread,
  // and whoever finishes the work calls the returned LaterAnswer. Write the
  // answer for a time-out into this Response first: it is sent when no
  // answer came within `limit` of the request's arrival. The request's
  // fields are gone once the handler returns, so the work must copy what it
  // needs. A wrapper that looks at the answer after its handler (the
  // activity trail) sees the time-out answer: such routes do not answer
  // later.
  LaterAnswer later(std::chrono::milliseconds limit);
  // For a handler on the I/O thread (Request::mayBlock false) whose answer
  // needs blocking work: it returns having written nothing, and runs again
  // on the pool.
  void toPool() { wantsPool = true; }
  bool wantsPool = false;

  void setHeader(std::string_view name, std::string value);
  void addHeader(std::string name, std::string value);
  bool hasHeader(std::string_view name) const;
  // Plain-text error form: status, text/plain; charset=utf-8, nosniff,
  // message and one line feed. Replaces anything written so far.
  void error(unsigned code, std::string_view message);
  // A text answer (status 200 unless changed); its content type is decided
  // from the first bytes when the answer is sent.
  void text(std::string_view s) { body += s; }
  // A JSON answer: content type, the value and one line feed.
  void json(std::string value);
};

// Where an answer given later waits for the connection that takes it.
class LaterSlot {
 public:
  // The first answer is kept and the waiting connection woken; false when
  // it came too late (another came first, or nobody waits any more).
  bool give(Response res);
  // The connection's side: `wake` is called once, from the thread that
  // gives the answer (at once when it is there already), and must only post
  // to the connection's executor.
  void onAnswer(std::function<void()> wake);
  std::optional<Response> take();
  // The connection stops waiting: `wake` is dropped before this returns,
  // and abandoned() is requested.
  void abandon();
  std::stop_token abandoned() const { return gone_.get_token(); }

 private:
  std::mutex mu_;
  std::optional<Response> answer_;
  std::function<void()> wake_;
  bool given_ = false;
  bool closed_ = false;
  std::stop_source gone_;
};

// Takes a request body as it arrives, for a route that keeps it itself
// rather than have it held for its handler (an upload written straight to
// where it is stored). The connection feeds it in order on the handler
// pool, one call at a time, and never after a failure; the handler then
// finds it in Request::sink and reads what it made. After a failure the
// rest of the body is read and dropped, and the handler answers from what
// the sink says. A sink is let go on the pool too, also when its request is
// refused or its client goes away before the handler runs.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual util::Error write(std::string_view block) = 0;
  // The body has ended.
  virtual util::Error finish() = 0;
};

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler next)>;

// Where a route's handler runs. Inline: on the connection's I/O thread, for
// handlers that never block (embedded files, the log snapshot). Pool: on the
// one bounded handler pool, for everything that may block (bcrypt, the
// Service lock, utility runs, disk); meanwhile the connection waits on its
// I/O thread and holds no thread. InlineFirst: on the I/O thread when the
// handler can answer without blocking (a stopped license server's status),
// and again on the pool when it says it cannot (Response::toPool); a
// request answered at once costs no trip to the pool and back.
enum class Runs { Pool, Inline, InlineFirst };

struct RouteOptions {
  Runs runs = Runs::Pool;
  // A body past this is refused (413) as it arrives, or at once when its
  // declared length says so.
  std::uint64_t bodyLimit = kSmallBodyLimit;
  // A route may take its body itself: the sink is made for each placed
  // request (on the pool, from the request's head) and fed the body in
  // blocks as it arrives, instead of the body being held for the handler
  // (past what is held in memory, in an unnamed file in $TMPDIR or /tmp).
  // Only for routes that run on the pool.
  std::function<std::unique_ptr<BodySink>(const Request&)> sink;
  // A gate of this route alone (a right that only some of a group's
  // routes need): it judges the head once the route is found, after the
  // group's gates and before any body is read.
  Middleware gate;
};

// What runs one placed request: its handler (with any wrappers) and the
// options of its route.
class Endpoint {
 public:
  Endpoint() = default;
  Endpoint(const Handler* handler, const RouteOptions* options)
      : handler_(handler), options_(options) {}
  Endpoint(Handler composed, const RouteOptions* options)
      : composed_(std::move(composed)), options_(options) {}

  const RouteOptions& options() const { return *options_; }
  // A step that runs after the handler, on the same thread (answer headers
  // every answer gets); it must outlive the request.
  void then(const Handler* after) { after_ = after; }
  // An answer given later gets the step after it has come (finish).
  void run(Request& req, Response& res) const {
    if (composed_)
      composed_(req, res);
    else
      (*handler_)(req, res);
    if (!res.laterSlot && !res.wantsPool) finish(req, res);
  }
  void finish(Request& req, Response& res) const {
    if (after_) (*after_)(req, res);
  }

 private:
  const Handler* handler_ = nullptr;
  const Handler* after_ = nullptr;
  Handler composed_;
  const RouteOptions* options_ = nullptr;
};

// Places a request from its head (before any body is read): true with the
// endpoint that runs it, or false with the refusal written into the Response.
using Dispatcher = std::function<bool(Request&, Response&, Endpoint&)>;

// The whole body, or its first `limit` bytes when it is longer; JSON bodies
// are read through json_request.hpp instead.
util::Result<std::string> readBody(util::ByteSource& body, std::size_t limit);

// Content type for a text answer from its first bytes, like browsers sniff:
// "" for an empty body, "text/plain; charset=utf-8" for text.
std::string sniffContentType(std::string_view body);

}  // namespace kivo::http
