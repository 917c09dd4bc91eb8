// One connection's byte stream, plain TCP or TLS, as the I/O threads drive it
// (coroutines) and as a handler's worker thread drives it (blocking calls,
// used only while the connection's coroutine waits for that handler).
//
// TLS runs OpenSSL straight on the socket for reading, and for writing
// through a small outbox that sends at once and queues only what the socket
// cannot take yet, for the I/O thread to send: a connection then holds no TLS
// buffers while idle (OpenSSL releases its own), where a general-purpose TLS
// stream keeps 34 KiB for each.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace kivo::http {

// Where OpenSSL's output goes: straight to the socket while nothing is
// queued; what the socket cannot take yet is queued, in order, for the
// connection to send.
struct TlsOutbox {
  int fd = -1;
  std::string queued;
};

class Transport {
 public:
  using error_code = boost::system::error_code;

  explicit Transport(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  int fd() { return socket_.native_handle(); }

  // Makes this a TLS connection (server side); false when OpenSSL could not
  // set it up.
  bool startTls(SSL_CTX* ctx);

  // ---- on the connection's strand -----------------------------------------

  boost::asio::awaitable<error_code> handshake();
  // Returns once there is input to read (or the connection failed), without
  // reading it and without holding a buffer meanwhile.
  boost::asio::awaitable<error_code> waitReadable();
  // Reads at least one byte; eof when the peer has finished.
  boost::asio::awaitable<std::pair<error_code, std::size_t>> readSome(std::span<char> out);
  // Sends `a` and then `b`. Over TLS, `a` goes out as one record when it fits.
  boost::asio::awaitable<error_code> write(std::string_view a, std::string_view b);
  // Gives back the memory of the TLS write buffer between answers.
  void releaseWriteBuffer();

  // ---- on a worker thread, while the strand waits --------------------------

  // Reads at least one byte, waiting at most `stall` for any; 0 at the end of
  // the stream.
  util::Result<std::size_t> readBlocking(std::span<char> out, std::chrono::milliseconds stall);
  util::Error writeBlocking(std::string_view bytes, std::chrono::milliseconds stall);

 private:
  boost::asio::awaitable<error_code> flush();
  util::Error flushBlocking(std::chrono::milliseconds stall);

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  BIO* outBio_ = nullptr;  // writes TLS records through out_; owned by ssl_
  TlsOutbox out_;
};

}  // namespace kivo::http
