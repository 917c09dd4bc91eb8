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
// no deadline applies to it: a slow status run goes on.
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
  // The whole body, counted from when it is due (right after its head), so
  // that a byte now and then does not extend it. A client the application
  // does not know sends at most a login (kUnknownBodyLimit), which a browser
  // sends with its head: 10 s covers a slow link with room to spare.
  std::chrono::milliseconds body = 10s;
  // The same for a known client (a session, a known device, a token), whose
  // bodies include license uploads: 8 MiB in 15 min is about 75 kbit/s, a
  // poor mobile link.
  std::chrono::milliseconds knownBody = 15min;
  // An answer the client does not read: the same reasoning as for bodies.
  std::chrono::milliseconds answerStall = 60s;
  // After an answer that ends the connection while the client still sends
  // (a refused upload), what comes is read and dropped for at most this
  // long in all, and for at most `lingerQuiet` without any byte, so that a
  // client that sends its whole body before it reads gets the answer
  // instead of a reset. The same bounds as nginx's lingering close.
  std::chrono::milliseconds linger = 30s;
  std::chrono::milliseconds lingerQuiet = 5s;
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
// A request from a client the application does not know (no session,
// device or token in its head) is given at most this much body, whatever
// its route takes: a login is under 200 bytes. A larger declared body is
// refused (413) before it is read, a chunked one as soon as it grows past.
constexpr std::uint64_t kUnknownBodyLimit = 4 << 10;
// Reading such a body, the input buffer stays under this ceiling: a chunk
// line with its (bounded) extension fits, and the body is no larger.
constexpr std::size_t kUnknownReadCeiling = 8 << 10;
// The body a route takes unless it says otherwise: logins and JSON requests
// are a few hundred bytes; only uploads are given more.
constexpr std::uint64_t kSmallBodyLimit = 64 << 10;
// A body up to this size is held in memory for its handler; a larger one
// goes to an unnamed file in $TMPDIR as it arrives, or, for a route that
// takes its body itself (an upload), to the route's sink.
constexpr std::size_t kBodyInMemory = 64 << 10;
// A spilled body is written out (or fed to its route's sink) in blocks of
// this size, each one a job for the handler pool, so the connection's I/O
// thread never waits for the disk.
constexpr std::size_t kSpillBlock = 256 << 10;
// A request head is first read into this much; most heads fit.
constexpr std::size_t kHeadBufferStart = 2 << 10;
// TLS sends at most this much per record. The head of an answer and the
// start of its body share the first record: a record of its own for the head
// would cost a write and a record on every answer.
constexpr std::size_t kTlsRecord = 16 << 10;
// Answers go out in pieces of this size, each with a fresh answer deadline.
constexpr std::size_t kWritePiece = 64 << 10;
// Threads of the one pool that runs the handlers that may block. A login's
// bcrypt takes about 60 ms of one core and the machine has few; the login
// throttle keeps guessing clients to a few of these at once, so four leave
// room for the administrator's status and uploads while guesses run. More
// would only queue the same cores' work.
constexpr std::size_t kPoolThreads = 4;
// Descriptors kept out of the connection budget for license files, pipes to
// the utilities, the log and the children: an eighth of the limit, at least 64.
constexpr std::size_t kDescriptorReserveMin = 64;
// Concurrent connections never exceed this, whatever the descriptor limit:
// it is orders of magnitude above what an appliance's administrators use,
// and bounds the memory that held connections can take (a few KiB each).
constexpr std::size_t kConnectionCap = 32768;

// One client (an IPv4 address, or an IPv6 /64, which one holder usually
// has whole) holds at most this share of the budget, but never fewer places
// than kShareMin: sixteen such clients must meet before the budget is full.
constexpr std::size_t kShareDivisor = 16;
constexpr std::size_t kShareMin = 64;
// When fewer than this share of the budget is free, idle kept-alive
// connections are closed, oldest first, to make room: a new connection is
// worth more than one that is kept open on the chance of another request.
constexpr std::size_t kReuseDivisor = 16;

// What the connections of clients the application does not know hold in
// memory together: their buffers, their TLS state and their share of the
// engine's bookkeeping, as charged below. Past it the oldest of them that
// wait on their client are closed. 64 MiB is a small part of an appliance's
// memory, and holds a few thousand such connections at once: far beyond the
// few browsers that sign in, while a flood of connections that hold half a
// request only churns among itself.
constexpr std::size_t kUnknownMemory = 64 << 20;
// What a connection costs beyond its read buffers: 1,500 TLS connections
// that had finished their handshakes and sent nothing grew a server's RSS
// by 15.4 KiB each (the socket's and the coroutines' state, the timer,
// OpenSSL's session and cipher state, the allocator's rounding).
constexpr std::size_t kConnectionCost = 16 << 10;
// OpenSSL's read buffer while a TLS record is half received (the largest
// record and its overhead); it is given back between records.
constexpr std::size_t kTlsRecordBuffer = 17 << 10;
// A TLS handshake in progress holds the record buffer and the handshake's
// own state (transcript, key exchange).
constexpr std::size_t kTlsHandshakeCost = 32 << 10;
// A connection whose place the budget gives to a newcomer is closed only
// after it has had this long to show with its first request who it is: a
// browser sends its head within milliseconds of the handshake. Without it a
// flood's reconnects could close a browser's new connection before its head
// arrives; with it they close only connections older than the browser's.
constexpr std::chrono::milliseconds kShowYourselfGrace = 1s;
// At the budget a newcomer is accepted at once and the connection whose
// place it takes is told to close; until that one has ended, both hold a
// descriptor. At most this many places are lent out that way: a quarter of
// the smallest descriptor reserve (kDescriptorReserveMin), so accepting
// never runs the process out of descriptors, while a flood's reconnects
// queued ahead of a browser are taken without waiting for each closed
// connection to end.
constexpr std::size_t kClosingForRoom = 16;

// Request bodies that are being received and go to the disk (past
// kBodyInMemory, license uploads), counted by their declared length or, when
// chunked, as they arrive. The license directory's disk holds an upload
// until its handler has stored it or let it go, so they are bounded per client (four full-size
// license uploads at once, where the console sends one at a time) and in
// all (sixteen). Past a bound an upload is refused (503) before its body is
// read, or a chunked one as it passes the bound.
constexpr std::uint64_t kUploadsPerAddress = 32 << 20;
constexpr std::uint64_t kUploadsInFlight = 128 << 20;

// How many connections may be open at once, and how many of them one client
// may hold. 0: derived from the descriptor limit (the budget) and a
// sixteenth of the budget, at least kShareMin (the share). The rest are the
// bounds above (0: the constant), which tests make smaller.
struct ConnectionBudget {
  std::size_t connections = 0;
  std::size_t perAddress = 0;
  std::size_t unknownMemory = 0;
  std::uint64_t uploads = 0;
  std::uint64_t uploadsPerAddress = 0;
};

// Socket records are made ahead in runs of this many per I/O context, when
// fewer than kRecordSlack of those made are left over for new connections.
constexpr std::size_t kRecordRun = 64;
constexpr std::size_t kRecordSlack = 4;

}  // namespace kivo::http
