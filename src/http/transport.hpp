// One connection's byte stream, plain TCP or TLS, driven by the
// connection's coroutine on its I/O thread; every operation is asynchronous.
//
// TLS runs OpenSSL over the stream itself, never over its descriptor: what
// OpenSSL reads is what one read of the stream brought, held only until
// OpenSSL has taken it, and each record it makes is offered to the stream
// as it is made (a write that does not wait); only what the stream cannot
// take at once is queued and sent by an asynchronous write, before the next
// record is made. A connection then holds no TLS buffers while idle
// (OpenSSL releases its own), where a general-purpose TLS stream keeps
// 34 KiB for each, and at most one record of an answer while it is sent.
//
// The stream underneath is a template parameter: the program uses a TCP
// socket, tests a TestStream that fails the Nth read or write, so the same
// failures are tried over plain and TLS connections, at no cost to the
// real path.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kivo::http {

// What lies between OpenSSL and the stream: bytes read and not yet taken,
// and records made and not yet sent.
struct TlsBuffers {
  std::unique_ptr<char[]> in;  // none while nothing read is waiting
  std::size_t inSize = 0;
  std::size_t inAt = 0;  // how much of `in` OpenSSL has taken
  std::string out;
  // Sends what it can of a record now, without waiting; would_block (or a
  // short count) leaves the rest to be queued in `out`.
  std::size_t (*sendNow)(void* stream, const char* data, std::size_t len,
                         boost::system::error_code& ec) = nullptr;
  void* stream = nullptr;
  // A send that failed: the connection is lost, what follows is dropped.
  boost::system::error_code sendFailed;
};

template <class Stream>
class BasicTransport {
 public:
  using error_code = boost::system::error_code;
  using executor_type =  // NOLINT(readability-identifier-naming): Asio's name
      typename Stream::executor_type;

  explicit BasicTransport(Stream socket) : socket_(std::move(socket)) {}
  ~BasicTransport();
  BasicTransport(const BasicTransport&) = delete;
  BasicTransport& operator=(const BasicTransport&) = delete;

  executor_type executor() { return socket_.get_executor(); }
  // Every waiting operation ends at once (operation_aborted).
  void cancel();
  // Every waiting and later operation fails at once: the end of a
  // connection that passed a deadline or whose place was taken back.
  void cutOff();
  // Nothing more is sent; what the peer sends can still be read.
  void shutdownSend();

  // Makes this a TLS connection (server side); false when OpenSSL could not
  // set it up.
  bool startTls(SSL_CTX* ctx);

  boost::asio::awaitable<error_code> handshake();
  // Returns once there is input to read (or the connection failed), without
  // reading it and without holding a buffer meanwhile.
  boost::asio::awaitable<error_code> waitReadable();
  // Reads at least one byte; eof when the peer has finished.
  boost::asio::awaitable<std::pair<error_code, std::size_t>> readSome(std::span<char> out);
  // Sends `a` and then `b`. Over TLS, `a` goes out as one record when it
  // fits, and the records are made one at a time as the socket takes them.
  boost::asio::awaitable<error_code> write(std::string_view a, std::string_view b);
  // Over TLS, tells the peer that nothing more comes (close_notify), so an
  // answer that ends the connection is not mistaken for a cut one. Nothing
  // for plain TCP.
  boost::asio::awaitable<error_code> closeNotify();
  // Whether input was read from the stream that OpenSSL has not handed out
  // yet (a pipelined request): the stream itself has none of it.
  bool buffered() const;
  // Gives back the memory of the TLS write buffer between answers.
  void releaseWriteBuffer();

  // Below TLS, on the stream itself. Returns once the peer has sent
  // something or gone, without taking input: n == 0 or a failure means it
  // has gone.
  boost::asio::awaitable<std::pair<error_code, std::size_t>> peekRaw();
  // Reads and returns bytes as the peer sent them (a lingering close drops
  // them unread).
  boost::asio::awaitable<std::pair<error_code, std::size_t>> readRaw(std::span<char> out);

 private:
  boost::asio::awaitable<error_code> flush();
  // Waits for input without holding a buffer (unless waitReadable() just
  // saw some), then reads it for OpenSSL.
  boost::asio::awaitable<error_code> fill();
  static std::size_t sendNow(void* stream, const char* data, std::size_t len, error_code& ec);

  Stream socket_;
  SSL* ssl_ = nullptr;
  TlsBuffers tls_;
  // waitReadable() saw input that nothing has read since: the next fill
  // reads at once, without a second look.
  bool readable_ = false;
};

using Transport = BasicTransport<boost::asio::ip::tcp::socket>;

}  // namespace kivo::http
