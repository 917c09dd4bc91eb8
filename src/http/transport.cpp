#include "http/transport.hpp"

#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "http/http_limits.hpp"
#include "http/test_stream.hpp"
#include "util/result.hpp"

namespace kivo::http {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// A read or write that OpenSSL could not finish: end of stream or failure.
error_code tlsFailure(int sslError) {
  ERR_clear_error();
  if (sslError == SSL_ERROR_ZERO_RETURN) return net::error::eof;
  return net::error::connection_reset;
}

// Sends what the socket takes without waiting: the count sent (short when
// the socket is full), or the failure.
util::Result<std::size_t> sendNow(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n =
        ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return util::Error(std::strerror(errno));
  }
  return sent;
}

// The TLS output BIO. Records go straight to the socket while nothing is
// queued before them, so the client works on the first record while the
// next is encrypted (at one connection that served a 38 KB file about 15%
// faster than sending the whole answer at the end); what the socket cannot
// take is queued for the I/O thread. A memory BIO would hold every answer
// for a later send, copying it once more and zeroing its buffer at every
// reset.
int outWrite(BIO* b, const char* data, std::size_t len, std::size_t* written) {
  auto* out = static_cast<TlsOutbox*>(BIO_get_data(b));
  std::size_t sent = 0;
  if (out->queued.empty()) {
    const auto now = sendNow(out->fd, {data, len});
    if (!now) return 0;  // the peer is gone: the TLS call reports a failure
    sent = *now;
  }
  try {
    out->queued.append(data + sent, len - sent);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  *written = len;
  return 1;
}

long outCtrl(BIO* b, int cmd, long /*num*/, void* /*ptr*/) {
  const auto* out = static_cast<const TlsOutbox*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_PENDING:
    case BIO_CTRL_WPENDING:
      return static_cast<long>(out->queued.size());
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int outCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* outMethod() {
  static BIO_METHOD* const kMethod = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kivo output");
    if (m && (BIO_meth_set_write_ex(m, outWrite) != 1 || BIO_meth_set_ctrl(m, outCtrl) != 1 ||
              BIO_meth_set_create(m, outCreate) != 1)) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return kMethod;
}

}  // namespace

template <class Stream>
BasicTransport<Stream>::~BasicTransport() {
  if (ssl_) SSL_free(ssl_);
}

template <class Stream>
bool BasicTransport<Stream>::startTls(SSL_CTX* ctx) {
  // OpenSSL reads and writes the socket itself: blocking there would hold
  // the I/O thread (in the handshake, until the client gave up). Asio makes
  // a socket non-blocking only when it starts an operation of its own.
  error_code ec;
  socket_.non_blocking(true, ec);
  if (ec || fd() < 0) return false;
  ssl_ = SSL_new(ctx);
  if (!ssl_) return false;
  BIO* in = BIO_new_socket(fd(), BIO_NOCLOSE);
  out_.fd = fd();
  outBio_ = outMethod() ? BIO_new(outMethod()) : nullptr;
  if (outBio_) BIO_set_data(outBio_, &out_);
  if (!in || !outBio_) {
    BIO_free(in);
    BIO_free(outBio_);
    outBio_ = nullptr;
    return false;
  }
  SSL_set_bio(ssl_, in, outBio_);
  SSL_set_accept_state(ssl_);
  return true;
}

template <class Stream>
void BasicTransport<Stream>::releaseWriteBuffer() {
  if (out_.queued.empty()) std::string().swap(out_.queued);
}

// Sends what the outbox queued when the socket was full.
template <class Stream>
net::awaitable<error_code> BasicTransport<Stream>::flush() {
  std::string& queued = out_.queued;
  if (queued.empty()) co_return error_code{};
  auto [ec, sent] = co_await net::async_write(socket_, net::buffer(queued), kTuple);
  (void)sent;
  queued.clear();
  co_return ec;
}

template <class Stream>
net::awaitable<error_code> BasicTransport<Stream>::waitReadable() {
  if (ssl_ && SSL_has_pending(ssl_)) co_return error_code{};
  // A peek is tried at once and then waited for under the reactor's lock, so
  // input that came before the wait is not missed. It stays an operation of
  // the reactor even when input is there: with a direct peek a coroutine ran
  // on from one completion into a handler that blocks, and now and then
  // other connections of that thread waited for the handler (most likely
  // work the thread had queued for them and not yet handed back);
  // HttpLayer.BlockedHandlersDoNotHoldUpOthers caught it.
  char byte;
  auto [ec, n] =
      co_await socket_.async_receive(net::buffer(&byte, 1), net::socket_base::message_peek, kTuple);
  (void)n;
  co_return ec;
}

template <class Stream>
net::awaitable<error_code> BasicTransport<Stream>::handshake() {
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    // The server's flight (or an alert) goes out whatever happened.
    if (error_code ec = co_await flush()) co_return ec;
    if (r == 1) co_return error_code{};
    if (err != SSL_ERROR_WANT_READ) co_return tlsFailure(err);
    char byte;
    auto [ec, n] = co_await socket_.async_receive(net::buffer(&byte, 1),
                                                  net::socket_base::message_peek, kTuple);
    (void)n;
    if (ec) co_return ec;
  }
}

template <class Stream>
net::awaitable<std::pair<error_code, std::size_t>> BasicTransport<Stream>::readSome(
    std::span<char> out) {
  if (!ssl_) {
    auto [ec, n] = co_await socket_.async_read_some(net::buffer(out.data(), out.size()), kTuple);
    co_return std::pair{ec, n};
  }
  for (;;) {
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl_, out.data(), out.size(), &n);
    const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    if (BIO_ctrl_pending(outBio_) != 0)  // a key update's answer, an alert
      if (error_code ec = co_await flush()) co_return std::pair{ec, std::size_t{0}};
    if (r == 1) co_return std::pair{error_code{}, n};
    if (err != SSL_ERROR_WANT_READ) co_return std::pair{tlsFailure(err), std::size_t{0}};
    char byte;
    auto [ec, peeked] = co_await socket_.async_receive(net::buffer(&byte, 1),
                                                       net::socket_base::message_peek, kTuple);
    (void)peeked;
    if (ec) co_return std::pair{ec, std::size_t{0}};
  }
}

template <class Stream>
net::awaitable<error_code> BasicTransport<Stream>::write(std::string_view a, std::string_view b) {
  if (!ssl_) {
    const std::array<net::const_buffer, 2> parts{net::buffer(a.data(), a.size()),
                                                 net::buffer(b.data(), b.size())};
    auto [ec, n] = co_await net::async_write(socket_, parts, kTuple);
    (void)n;
    co_return ec;
  }
  // OpenSSL cuts each part into records; `a` (a head with the start of its
  // body) fits one.
  for (std::string_view part : {a, b}) {
    if (part.empty()) continue;
    std::size_t written = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl_, part.data(), part.size(), &written) != 1)
      co_return tlsFailure(SSL_get_error(ssl_, 0));
  }
  co_return co_await flush();
}

template <class Stream>
net::awaitable<error_code> BasicTransport<Stream>::closeNotify() {
  if (!ssl_) co_return error_code{};
  ERR_clear_error();
  // One call queues the alert; the peer's own close_notify is not awaited.
  SSL_shutdown(ssl_);
  ERR_clear_error();
  co_return co_await flush();
}

template <class Stream>
void BasicTransport<Stream>::cancel() {
  error_code ec;
  socket_.cancel(ec);
}

template <class Stream>
void BasicTransport<Stream>::cutOff() {
  error_code ec;
  socket_.cancel(ec);
  socket_.shutdown(net::socket_base::shutdown_both, ec);
}

template <class Stream>
void BasicTransport<Stream>::shutdownSend() {
  error_code ec;
  socket_.shutdown(net::socket_base::shutdown_send, ec);
}

template <class Stream>
net::awaitable<std::pair<error_code, std::size_t>> BasicTransport<Stream>::peekRaw() {
  char byte;
  auto [ec, n] =
      co_await socket_.async_receive(net::buffer(&byte, 1), net::socket_base::message_peek, kTuple);
  co_return std::pair{ec, n};
}

template <class Stream>
net::awaitable<std::pair<error_code, std::size_t>> BasicTransport<Stream>::readRaw(
    std::span<char> out) {
  auto [ec, n] = co_await socket_.async_read_some(net::buffer(out.data(), out.size()), kTuple);
  co_return std::pair{ec, n};
}

template class BasicTransport<net::ip::tcp::socket>;
template class BasicTransport<TestStream>;

}  // namespace kivo::http
