// The HTTP/1.1 server underneath the router: a listener with a fair
// connection budget, I/O threads (one per two cores) that own every socket and
// never blocks, one bounded pool for the handlers that may, optional TLS,
// request bodies read as they arrive, deadlines on every wait for a client
// and cancellation of a request when its client goes away.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "http/http_limits.hpp"
#include "util/result.hpp"

namespace kivo::http {

struct TlsIdentity;

// What serve() lends to the program's own work that is not a request (a
// periodic sample): `io`, an I/O thread's executor, for its timers and
// anything that never blocks; `pool`, the bounded handler pool, for what
// may block.
struct EngineExecutors {
  boost::asio::any_io_executor io;
  boost::asio::any_io_executor pool;
};
// Started by serve() before the first connection is accepted; returns how
// to stop it. The stop is called when serve() is asked to end and must
// cancel the task's timers (serve() returns only once the I/O threads run
// out of work); a pool job already running finishes. The returned function,
// and what it owns, is destroyed after the pool has joined and before the
// executors go.
using BackgroundTask = std::function<std::function<void()>(const EngineExecutors&)>;

struct ListenConfig {
  std::string address;                                // "host:port"; IPv6 hosts in brackets
  std::shared_ptr<TlsIdentity> tls;                   // none: plain HTTP
  std::function<void(std::uint16_t port)> listening;  // told once the socket listens
  Deadlines deadlines = {};
  ConnectionBudget budget = {};
  BackgroundTask background;  // none: nothing but requests
  // 0: one per two cores, at least one. A connection waits whenever its own
  // I/O thread is off its core, even while another I/O thread is idle, and
  // the cores are shared with the license server, the handler pool and the
  // system. On two cores, side by side, one I/O thread answered small
  // requests faster than two and with a shorter tail; two did better only
  // on large answers to many connections at once.
  unsigned ioThreads = 0;
};

// One listener. serve() occupies the calling thread, which is one of the I/O
// threads. Each request is placed by the dispatcher from its head; its
// handler runs inline or on the pool as its route says.
class HttpListener {
 public:
  HttpListener();
  ~HttpListener();  // NOLINT(bugprone-exception-escape): see the definition
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Serves until the listener fails or stop() is called; returns the failure
  // ("listen tcp :5050: bind: address already in use", ...).
  util::Error serve(const ListenConfig& config, Dispatcher dispatch);
  // Every request to one handler on the pool, with no body limit.
  util::Error serve(const ListenConfig& config, const Handler& handler);

  // Asks serve() to end: the listener and every open connection are closed
  // on the I/O threads; returns at once. serve() returns once its threads
  // have run out of work, running handlers included. The program itself
  // never stops serving; tests do.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Who a client's share of the connection budget is counted for: an IPv4
// address as it is (an IPv4-mapped IPv6 one too), or the /64 of an IPv6 one,
// since one holder usually has the whole /64 to pick addresses from.
std::string shareHolder(std::string_view address);

// A dispatcher that places every request at `handler` with `options`, each
// as a known client's (it has no way to tell clients apart).
Dispatcher dispatchAll(Handler handler, RouteOptions options);

}  // namespace kivo::http
