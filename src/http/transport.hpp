// One connection's byte stream, plain TCP or TLS, driven by the
// connection's coroutine on its strand; every operation is asynchronous.
//
// TLS runs OpenSSL straight on the socket for reading, and for writing
// through a small outbox that sends at once and queues only what the socket
// cannot take yet, for the I/O thread to send: a connection then holds no TLS
// buffers while idle (OpenSSL releases its own), where a general-purpose TLS
// stream keeps 34 KiB for each.
//
// The stream underneath is a template parameter: the program uses a TCP
// socket, tests a TestStream that fails the Nth read or write, at no cost
// to the real path.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kivo::http {

// Where OpenSSL's output goes: straight to the socket while nothing is
// queued; what the socket cannot take yet is queued, in order, for the
// connection to send.
struct TlsOutbox {
  int fd = -1;
  std::string queued;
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
  int fd() { return socket_.native_handle(); }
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
  // Sends `a` and then `b`. Over TLS, `a` goes out as one record when it fits.
  boost::asio::awaitable<error_code> write(std::string_view a, std::string_view b);
  // Over TLS, tells the peer that nothing more comes (close_notify), so an
  // answer that ends the connection is not mistaken for a cut one. Nothing
  // for plain TCP.
  boost::asio::awaitable<error_code> closeNotify();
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

  Stream socket_;
  SSL* ssl_ = nullptr;
  BIO* outBio_ = nullptr;  // writes TLS records through out_; owned by ssl_
  TlsOutbox out_;
};

using Transport = BasicTransport<boost::asio::ip::tcp::socket>;

}  // namespace kivo::http
