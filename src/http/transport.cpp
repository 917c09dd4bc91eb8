#include "http/transport.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <new>
#include <string>
#include <utility>

#include "http/http_limits.hpp"
#include "http/test_stream.hpp"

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

// The BIO between OpenSSL and the stream. Reading takes what the last read
// of the stream brought and asks to be retried once that is gone (the
// transport then reads more); writing hands each record to the stream at
// once and queues what it did not take (and everything after it, to keep
// the order) for the transport to send. The memory of a read is given back
// as soon as OpenSSL has taken all of it.
int bioRead(BIO* b, char* data, std::size_t len, std::size_t* readBytes) {
  auto* t = static_cast<TlsBuffers*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (t->inAt >= t->inSize) {
    BIO_set_retry_read(b);
    return 0;
  }
  const std::size_t n = std::min(len, t->inSize - t->inAt);
  std::copy_n(t->in.get() + t->inAt, n, data);
  t->inAt += n;
  if (t->inAt == t->inSize) {
    t->in.reset();
    t->inSize = t->inAt = 0;
  }
  *readBytes = n;
  return 1;
}

int bioWrite(BIO* b, const char* data, std::size_t len, std::size_t* written) {
  auto* t = static_cast<TlsBuffers*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  *written = len;
  // After a failed send the connection is lost: the records go nowhere,
  // and the transport reports the failure once OpenSSL returns.
  if (t->sendFailed) return 1;
  if (t->out.empty() && t->sendNow) {
    error_code ec;
    const std::size_t sent = t->sendNow(t->stream, data, len, ec);
    if (ec && ec != net::error::would_block && ec != net::error::try_again) {
      t->sendFailed = ec;
      return 1;
    }
    data += sent;
    len -= sent;
    if (len == 0) return 1;
  }
  try {
    t->out.append(data, len);
  } catch (const std::bad_alloc&) {
    *written = 0;
    return 0;
  }
  return 1;
}

long bioCtrl(BIO* b, int cmd, long /*num*/, void* /*ptr*/) {
  const auto* t = static_cast<const TlsBuffers*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_PENDING:
      return static_cast<long>(t->inSize - t->inAt);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(t->out.size());
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* bioMethod() {
  static BIO_METHOD* const kMethod = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kivo stream");
    if (m && (BIO_meth_set_read_ex(m, bioRead) != 1 || BIO_meth_set_write_ex(m, bioWrite) != 1 ||
              BIO_meth_set_ctrl(m, bioCtrl) != 1 || BIO_meth_set_create(m, bioCreate) != 1)) {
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
  ssl_ = SSL_new(ctx);
  if (!ssl_) return false;
  BIO* bio = bioMethod() ? BIO_new(bioMethod()) : nullptr;
  if (!bio) return false;
  BIO_set_data(bio, &tls_);
  SSL_set_bio(ssl_, bio, bio);  // one reference, for both directions
  // Records are offered to the stream as they are made: its writes must
  // not wait (the asynchronous ones are unaffected).
  error_code ec;
  socket_.non_blocking(true, ec);
  if (!ec) {
    tls_.sendNow = &BasicTransport::sendNow;
    tls_.stream = &socket_;
  }
  SSL_set_accept_state(ssl_);
  return true;
}

template <class Stream>
void BasicTransport<Stream>::releaseWriteBuffer() {
  if (tls_.out.empty()) std::string().swap(tls_.out);
}

template <class Stream>
std::size_t BasicTransport<Stream>::sendNow(void* stream, const char* data, std::size_t len,
                                            error_code& ec) {
  return static_cast<Stream*>(stream)->write_some(net::buffer(data, len), ec);
}

// Sends the records that the stream could not take as they were made.
template <class Stream>
net::awaitable<error_code> BasicTransport<Stream>::flush() {
  if (tls_.sendFailed) co_return tls_.sendFailed;
  std::string& out = tls_.out;
  if (out.empty()) co_return error_code{};
  auto [ec, sent] = co_await net::async_write(socket_, net::buffer(out), kTuple);
  (void)sent;
  out.clear();
  co_return ec;
}

template <class Stream>
net::awaitable<error_code> BasicTransport<Stream>::fill() {
  // Only called once OpenSSL has taken everything read before.
  if (!std::exchange(readable_, false)) {
    char byte;
    auto [ec, n] = co_await socket_.async_receive(net::buffer(&byte, 1),
                                                  net::socket_base::message_peek, kTuple);
    (void)n;
    if (ec) co_return ec;
  }
  // Not zeroed: the read overwrites what OpenSSL will see.
  tls_.in = std::make_unique_for_overwrite<char[]>(kTlsRecordBuffer);
  tls_.inAt = 0;
  auto [rec, got] =
      co_await socket_.async_read_some(net::buffer(tls_.in.get(), kTlsRecordBuffer), kTuple);
  tls_.inSize = got;
  if (got == 0) tls_.in.reset();
  co_return rec;
}

template <class Stream>
bool BasicTransport<Stream>::buffered() const {
  return ssl_ && (SSL_has_pending(ssl_) || tls_.inAt < tls_.inSize);
}

template <class Stream>
net::awaitable<error_code> BasicTransport<Stream>::waitReadable() {
  if (buffered()) co_return error_code{};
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
  readable_ = !ec && n > 0;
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
    if (error_code ec = co_await fill()) co_return ec;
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
    if (!tls_.out.empty() || tls_.sendFailed)  // a key update's answer, an alert
      if (error_code ec = co_await flush()) co_return std::pair{ec, std::size_t{0}};
    if (r == 1) co_return std::pair{error_code{}, n};
    if (err != SSL_ERROR_WANT_READ) co_return std::pair{tlsFailure(err), std::size_t{0}};
    if (error_code ec = co_await fill()) co_return std::pair{ec, std::size_t{0}};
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
  // One record at a time (`a`, a head with the start of its body, fits
  // one): each goes to the socket as it is made, and once the socket takes
  // no more, the next is made only after the queued one has gone. So no
  // more than a record waits here, as nginx holds no more than its buffer.
  for (std::string_view part : {a, b}) {
    while (!part.empty()) {
      std::size_t written = 0;
      ERR_clear_error();
      if (SSL_write_ex(ssl_, part.data(), std::min(part.size(), kTlsRecord), &written) != 1)
        co_return tlsFailure(SSL_get_error(ssl_, 0));
      part.remove_prefix(written);
      if (!tls_.out.empty() || tls_.sendFailed)
        if (error_code ec = co_await flush()) co_return ec;
    }
  }
  co_return error_code{};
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
