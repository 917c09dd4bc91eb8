// One connection's exchange loop on its I/O thread: TLS handshake, request heads
// under their deadlines, the route placed from the head, the body read as
// it arrives, the handler run inline or on the handler pool, the answer
// written back, until the connection ends. Every socket operation is an
// asynchronous one there; no I/O thread ever waits for a client.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <string>

#include "http/http.hpp"
#include "http/http_limits.hpp"

namespace kivo::http {

struct TlsIdentity;
class TestStream;

// A connection's place in the listener's budget, given up when the
// connection ends.
class Place {
 public:
  virtual ~Place() = default;
  // The connection waits for its next request: `close` (callable from any
  // thread, at most once) ends it if the budget needs the place meanwhile.
  virtual void idle(std::function<void()> close) = 0;
  // A request has begun: the place is no longer given up to make room.
  virtual void busy() = 0;

  // The connection has started: `close` (callable from any thread, any
  // number of times) ends it when the budget or the memory of unknown
  // clients needs it gone. Called again when the connection takes over
  // from its wait for a first byte; a `close` given after the place was
  // taken runs at once.
  virtual void attach(std::function<void()> close) = 0;
  // What the connection holds in memory now, while its client is unknown.
  virtual void charge(std::size_t /*bytes*/) {}
  // A request on it was known: the connection leaves the bounds of unknown
  // clients for good.
  virtual void known() {}
  // Whether the connection waits on its client (handshake, head, body, an
  // answer an unknown client has not read, or idle); only then may it be
  // closed for room or memory. A handler at work is left to finish.
  virtual void waiting(bool /*yes*/) {}
  // Disk for `bytes` more of a body being received (an upload); false when
  // a bound says no. Each reservation is given back with unreserve().
  virtual bool reserve(std::uint64_t /*bytes*/) { return true; }
  virtual void unreserve(std::uint64_t /*bytes*/) {}
};

// What every connection of one listener shares. Outlives its connections.
struct ConnectionContext {
  Dispatcher dispatch;
  std::shared_ptr<TlsIdentity> tls;  // none: plain HTTP
  Deadlines deadlines;
  // Where pool handlers and disk work run.
  boost::asio::thread_pool* pool = nullptr;
};

// Starts serving `socket` on its executor (an I/O context run by one thread). `place`
// (may be null) is kept until the connection ends and released before its
// socket closes.
void startConnection(const ConnectionContext& context, boost::asio::ip::tcp::socket socket,
                     std::string remoteAddress, std::shared_ptr<Place> place);
// The same on a stand-in stream, for tests of the exchange loop.
void startConnection(const ConnectionContext& context, TestStream stream, std::string remoteAddress,
                     std::shared_ptr<Place> place);

}  // namespace kivo::http
