// Every bound the HTTP layer puts on what a client can make the server wait
// for or hold, each with the reason for its value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kivo::http {

using namespace std::chrono_literals;

// How long a connection may wait on its client at each stage. A connection
// past its deadline is closed; nothing else notices. While a handler runs
// no deadline applies to it: a slow status run or a long upload that keeps
// making progress goes on.
struct Deadlines {
  // A TLS handshake is two round trips and one signature; a client that has
  // not finished it in 10 s is a scanner or a stuck socket, not a browser.
  std::chrono::milliseconds handshake = 10s;
  // The whole request head, counted from its first byte, so a client that
  // drips a byte now and then does not extend it. 30 s covers a head typed
  // by hand.
  std::chrono::milliseconds head = 30s;
  // A kept-alive connection with no request. Browsers reuse a connection
  // within seconds and open a new one when it has gone.
  std::chrono::milliseconds idle = 60s;
  // A request body that makes no progress: an upload over a slow link still
  // sends something every few seconds.
  std::chrono::milliseconds bodyStall = 60s;
  // An answer the client does not read: the same reasoning as for bodies.
  std::chrono::milliseconds answerStall = 60s;
  // After an answer that ends the connection while the client still sends,
  // reading goes on this long so that the client reads the answer instead
  // of a reset.
  std::chrono::milliseconds linger = 500ms;
};

// Request heads beyond this many bytes or fields are refused (431). The
// largest heads browsers send (cookies, long referrers) stay under 8 KiB.
constexpr std::uint32_t kHeadLimit = 32 << 10;
constexpr std::size_t kFieldLimit = 100;
// Every read buffer stays under this ceiling; a chunk-size line or a trailer
// must fit into it whole. A read that would go past it is a malformed
// request (400) and ends the connection.
constexpr std::size_t kReadCeiling = 64 << 10;
// A chunk extension is never used by a real client; this bounds it well
// below the ceiling.
constexpr std::size_t kChunkExtensionLimit = 1 << 10;
// Bodies up to this size with a declared length are read before their
// handler starts, so that a client sending one slowly holds no worker.
constexpr std::size_t kPrereadLimit = 32 << 10;
// A request head is first read into this much; most heads fit.
constexpr std::size_t kHeadBufferStart = 2 << 10;
// What is read and dropped of a body the handler left unread, so that the
// connection can serve the next request; beyond it the connection is closed.
constexpr std::uint64_t kDrainLimit = 4 << 20;
// What a lingering close reads at most before it gives up.
constexpr std::size_t kLingerBytes = 16 << 20;
// TLS sends at most this much per record. The head of an answer and the
// start of its body share the first record: a record of its own for the head
// would cost a write and a record on every answer.
constexpr std::size_t kTlsRecord = 16 << 10;
// Answers go out in pieces of this size, each with a fresh answer deadline.
constexpr std::size_t kWritePiece = 64 << 10;
// Handlers that run at once on threads of their own (each on the I/O thread
// that read its request, with another thread taking over the I/O), and the
// size of the pool that further requests wait for. Handlers block (the
// Service lock, utility runs, bcrypt, uploads); 32 is far more than the
// administrators of one appliance keep busy at once, and small enough that
// the threads cost little (they are started on demand and end after a while
// without work).
constexpr std::size_t kWorkerThreads = 32;
constexpr auto kWorkerIdleLife = 30s;
// How long every thread of an I/O context may be inside handlers before a
// spare takes over its other connections. Most handlers are done well
// within it, so they cost no thread wake-up; a blocked one holds up the
// connections of its context for no longer than about twice this.
constexpr auto kStallGrace = 1ms;
// Descriptors kept out of the connection budget for license files, pipes to
// the utilities, the log and the children: an eighth of the limit, at least 64.
constexpr std::size_t kDescriptorReserveMin = 64;
// Concurrent connections never exceed this, whatever the descriptor limit:
// it is orders of magnitude above what an appliance's administrators use,
// and bounds the memory that held connections can take (a few KiB each).
constexpr std::size_t kConnectionCap = 32768;

// How many connections may be open at once, and how many of them one client
// address may hold. 0: derived from the descriptor limit (the budget) and
// three quarters of the budget (the share), so one address that takes all it
// can still leaves room for another.
struct ConnectionBudget {
  std::size_t connections = 0;
  std::size_t perAddress = 0;
};

}  // namespace kivo::http
