#include "api/https.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

namespace kivo::api {

namespace {

// Sanitizer runtimes bring their own allocator; glibc's trim would walk
// arenas that were never set up.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIVO_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KIVO_OWN_ALLOCATOR 1
#endif
#endif

void trimHeap() {
#ifndef KIVO_OWN_ALLOCATOR
  malloc_trim(0);
#endif
}

}  // namespace

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

struct TlsIdentity {
  ssl::context ctx{ssl::context::tls_server};
};

namespace {

// Request heads beyond this are refused (431); bodies have no limit.
constexpr std::uint32_t kHeaderLimit = 1 << 20;
// What is read and thrown away of a body the handler left unread, so that
// the connection can serve the next request; beyond it the connection is
// closed instead.
constexpr std::uint64_t kDrainLimit = 4 << 20;
// TLS sends at most this much per record. The head of an answer and the
// start of its body share the first record: a record of its own for the
// head would cost a write and a record on every answer.
constexpr std::size_t kTlsRecord = 16 << 10;
// Idle connection threads kept for the next connections, and for how long.
constexpr int kMaxIdleThreads = 4;
constexpr auto kIdleThreadLife = std::chrono::seconds(30);

// System error texts read "Address already in use"; inside a longer
// message they read better in lower case.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// ----- certificate and key ---------------------------------------------

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Keys are never encrypted on the appliance; without this OpenSSL would ask
// for a pass phrase on the terminal.
int noPassphrase(char*, int, int, void*) {
  return -1;
}

// True when the last OpenSSL failure only says that no more PEM block of the
// wanted kind was found. Clears the error queue either way.
bool noMorePem() {
  const unsigned long e = ERR_peek_last_error();
  const bool none =
      e == 0 || (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE);
  ERR_clear_error();
  return none;
}

// Whether the text holds a PEM block whose label ends in `labelEnd`
// ("CERTIFICATE", "PRIVATE KEY"). Decided here rather than from OpenSSL's
// errors, whose reasons differ between its decoders.
bool hasPemBlock(std::string_view pem, std::string_view labelEnd) {
  for (std::size_t at = pem.find("-----BEGIN "); at != std::string_view::npos;
       at = pem.find("-----BEGIN ", at + 1)) {
    const std::size_t end = pem.find("-----", at + 11);
    if (end == std::string_view::npos) return false;
    if (pem.substr(at + 11, end - at - 11).ends_with(labelEnd)) return true;
  }
  return false;
}

std::string opensslReason() {
  const unsigned long e = ERR_peek_last_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return reason ? reason : "malformed PEM data";
}

Result<std::string> readWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open", path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Error::fromErrno("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

int selectHttp11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  // Only HTTP/1.1 is spoken; a client offering nothing else gets no ALPN.
  for (unsigned int i = 0; i < inlen;) {
    const unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == 8 && std::memcmp(in + i + 1, "http/1.1", 8) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

Result<std::shared_ptr<TlsIdentity>> makeIdentity(const std::string& certPem,
                                                  const std::string& keyPem) {
  std::shared_ptr<TlsIdentity> id;
  try {
    id = std::make_shared<TlsIdentity>();
  } catch (const std::exception& e) {
    return Error(std::string("tls: ") + e.what());
  }
  SSL_CTX* ctx = id->ctx.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  static const unsigned char kSessionContext[] = "kivo";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_alpn_select_cb(ctx, selectHttp11, nullptr);

  ERR_clear_error();
  if (!hasPemBlock(certPem, "CERTIFICATE"))
    return Error("tls: failed to find any PEM data in certificate input");
  BioPtr certBio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
  X509Ptr leaf(PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr));
  if (!leaf) return Error("tls: failed to parse certificate: " + opensslReason());
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1)
    return Error("tls: failed to use certificate: " + opensslReason());
  for (;;) {
    X509Ptr extra(PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr));
    if (!extra) {
      if (noMorePem()) break;
      return Error("tls: failed to parse certificate: " + opensslReason());
    }
    if (SSL_CTX_add1_chain_cert(ctx, extra.get()) != 1)
      return Error("tls: failed to use certificate chain: " + opensslReason());
  }

  if (!hasPemBlock(keyPem, "PRIVATE KEY"))
    return Error("tls: failed to find any PEM data in key input");
  BioPtr keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
  if (!key) return Error("tls: failed to parse private key: " + opensslReason());
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
    return Error("tls: failed to use private key: " + opensslReason());
  return id;
}

// ----- disconnect watcher ----------------------------------------------

// One epoll thread for all connections: while a handler runs, its socket is
// watched for the peer's hang-up (never for input, which belongs to the
// handler's reads), and the request's stop source is triggered when it
// comes. Registrations are known by a number that is never reused, so an
// event that races with a deregistration finds nothing to stop.
class DisconnectWatcher {
 public:
  DisconnectWatcher() {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epfd_ >= 0 && wakeFd_ >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = 0;
      ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev);
      thread_ = std::thread([this] { run(); });
    }
  }
  ~DisconnectWatcher() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
      thread_.join();
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (epfd_ >= 0) ::close(epfd_);
  }
  DisconnectWatcher(const DisconnectWatcher&) = delete;
  DisconnectWatcher& operator=(const DisconnectWatcher&) = delete;

  std::uint64_t add(int fd, std::stop_source& source) {
    if (!thread_.joinable()) return 0;
    std::lock_guard lock(mu_);
    const std::uint64_t id = next_++;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    watched_.emplace(id, &source);
    return id;
  }

  void remove(int fd, std::uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(mu_);
    watched_.erase(id);
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  }

 private:
  void run() {
    epoll_event events[64];
    for (;;) {
      const int n = ::epoll_wait(epfd_, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mu_);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == 0) return;
        const auto it = watched_.find(events[i].data.u64);
        if (it != watched_.end()) it->second->request_stop();
      }
    }
  }

  int epfd_ = -1;
  int wakeFd_ = -1;
  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::unordered_map<std::uint64_t, std::stop_source*> watched_;
  std::thread thread_;
};

// Watches the connection for the length of one handler call (no watcher:
// nothing is watched).
class WatchGuard {
 public:
  WatchGuard(DisconnectWatcher* w, int fd, std::stop_source& s)
      : w_(w), fd_(fd), id_(w ? w->add(fd, s) : 0) {}
  ~WatchGuard() {
    if (w_) w_->remove(fd_, id_);
  }
  WatchGuard(const WatchGuard&) = delete;
  WatchGuard& operator=(const WatchGuard&) = delete;

 private:
  DisconnectWatcher* w_;
  int fd_;
  std::uint64_t id_;
};

// ----- answers ----------------------------------------------------------

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once a second per thread.
std::string_view httpDate() {
  thread_local std::time_t last = -1;
  thread_local char text[40];
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return text;
}

void appendSanitized(std::string& out, std::string_view value) {
  // A line break inside a value would end the header early.
  for (char c : value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
}

bool bodyAllowed(unsigned status) {
  return !(status < 200 || status == 204 || status == 304);
}

// Writes the status line and headers into `head`; returns the body to send.
std::string_view formatAnswer(std::string& head, const Response& res, bool keepAlive, bool http10) {
  const std::string_view body = res.fixedBody.data() ? res.fixedBody : std::string_view(res.body);
  head.clear();
  head += "HTTP/1.1 ";
  head += std::to_string(res.status);
  head += ' ';
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(res.status));
  if (reason != "<unknown-status>") head += reason;
  head += "\r\n";
  bool haveType = false, haveDate = false;
  for (const auto& [name, value] : res.headers) {
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") ||
        iequals(name, "Connection"))
      continue;  // framing is this layer's business
    haveType = haveType || iequals(name, "Content-Type");
    haveDate = haveDate || iequals(name, "Date");
    appendSanitized(head, name);
    head += ": ";
    appendSanitized(head, value);
    head += "\r\n";
  }
  if (!haveDate) {
    head += "Date: ";
    head += httpDate();
    head += "\r\n";
  }
  const bool withBody = bodyAllowed(res.status);
  if (withBody && !haveType && !body.empty()) {
    head += "Content-Type: ";
    head += sniffContentType(body);
    head += "\r\n";
  }
  if (withBody) {
    head += "Content-Length: ";
    head += std::to_string(body.size());
    head += "\r\n";
  }
  if (!keepAlive)
    head += "Connection: close\r\n";
  else if (http10)
    head += "Connection: keep-alive\r\n";
  head += "\r\n";
  return withBody ? body : std::string_view{};
}

// After answering with unread input still arriving, a plain close would
// reset the connection and could destroy the answer before the client read
// it; so the sending side is closed first and what still comes is read and
// dropped for a moment.
void lingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  char buf[16384];
  std::size_t total = 0;
  while (total < (16u << 20)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
}

bool validPercentEscapes(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    if (i + 2 >= path.size() || !std::isxdigit(static_cast<unsigned char>(path[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(path[i + 2])))
      return false;
    i += 2;
  }
  return true;
}

// ----- request bodies ---------------------------------------------------

using Parser = http::request_parser<http::buffer_body>;

template <class Stream>
class StreamedBody final : public BodyReader {
 public:
  StreamedBody(Stream& stream, beast::flat_buffer& buffer, Parser& parser, bool expectContinue)
      : stream_(stream), buffer_(buffer), parser_(parser), awaitingContinue_(expectContinue) {}

  Result<std::size_t> read(std::span<char> out) override {
    if (failure_) return *failure_;
    if (parser_.is_done() || out.empty()) return std::size_t{0};
    if (awaitingContinue_) {
      // The client holds the body back until it is asked for it.
      awaitingContinue_ = false;
      error_code ec;
      net::write(stream_, net::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), ec);
      if (ec) return fail(ec);
    }
    for (;;) {
      auto& body = parser_.get().body();
      body.data = out.data();
      body.size = out.size();
      error_code ec;
      http::read_some(stream_, buffer_, parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t n = out.size() - parser_.get().body().size;
      parser_.get().body().data = nullptr;
      if (ec) {
        fail(ec);
        if (n > 0) return n;
        return *failure_;
      }
      if (n > 0 || parser_.is_done()) return n;
    }
  }

  // Reads and drops the rest of the body, up to `limit` bytes. False when
  // the body could not be finished (too long, or the connection failed).
  bool drain(std::uint64_t limit) {
    if (awaitingContinue_) return false;  // the body would never come
    char buf[16384];
    std::uint64_t total = 0;
    while (!parser_.is_done()) {
      auto n = read(buf);
      if (!n) return false;
      total += *n;
      if (total > limit) return false;
    }
    return true;
  }

  bool broken() const { return failure_.has_value(); }

 private:
  Error fail(const error_code& ec) {
    if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
        ec == net::error::eof)
      failure_ = Error("unexpected EOF");
    else
      failure_ = Error(ec.message());
    return *failure_;
  }

  Stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool awaitingContinue_;
  std::optional<Error> failure_;
};

}  // namespace

// ----- listener state ----------------------------------------------------

struct HttpListener::State : std::enable_shared_from_this<State> {
  std::mutex mu;
  std::condition_variable work;      // idle threads wait here for a connection
  std::condition_variable finished;  // serve() waits here for the threads
  std::deque<tcp::socket> queue;
  int idle = 0;
  int threads = 0;
  bool stopping = false;
  int acceptorFd = -1;
  std::unordered_set<int> connections;

  Handler handler;
  std::shared_ptr<TlsIdentity> tls;
  DisconnectWatcher* watcher = nullptr;

  void dispatch(tcp::socket socket);
  void work_loop(tcp::socket socket);
  void connection(tcp::socket socket);
  template <class Stream>
  void session(Stream& stream, int fd);
  template <class Stream>
  bool exchange(Stream& stream, int fd, beast::flat_buffer& buffer, Parser& parser,
                std::string& head);
  void closeAll();
};

void HttpListener::State::dispatch(tcp::socket socket) {
  std::unique_lock lock(mu);
  if (idle > static_cast<int>(queue.size())) {
    queue.push_back(std::move(socket));
    work.notify_one();
    return;
  }
  ++threads;
  lock.unlock();
  try {
    std::thread([self = shared_from_this(), s = std::move(socket)]() mutable {
      self->work_loop(std::move(s));
    }).detach();
  } catch (const std::exception&) {
    // Out of threads: this connection is dropped (its socket closes with
    // the lambda); the listener goes on.
    lock.lock();
    --threads;
    finished.notify_all();
  }
}

void HttpListener::State::work_loop(tcp::socket socket) {
  for (;;) {
    try {
      connection(std::move(socket));
    } catch (const std::exception&) {
      // Out of memory inside one connection: that connection is lost (its
      // socket is closed by now), the server goes on.
    }
    std::unique_lock lock(mu);
    if (connections.empty() && queue.empty()) {
      // The server has gone idle: hand the memory that connections freed in
      // the threads' allocator arenas back to the system, so an idle
      // appliance stays small. Under load connections overlap and this
      // never runs.
      lock.unlock();
      trimHeap();
      lock.lock();
    }
    if (stopping || idle >= kMaxIdleThreads) break;
    ++idle;
    const bool got =
        work.wait_for(lock, kIdleThreadLife, [&] { return stopping || !queue.empty(); });
    --idle;
    if (!got || stopping || queue.empty()) break;
    socket = std::move(queue.front());
    queue.pop_front();
  }
  std::lock_guard lock(mu);
  --threads;
  finished.notify_all();
}

void HttpListener::State::connection(tcp::socket socket) {
  const int fd = socket.native_handle();
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    connections.insert(fd);
  }
  struct Untrack {
    State& s;
    int fd;
    ~Untrack() {
      std::lock_guard lock(s.mu);
      s.connections.erase(fd);
    }
  } untrack{*this, fd};  // runs before the socket closes, so the number is not reused yet

  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (tls) {
    ssl::stream<tcp::socket&> stream(socket, tls->ctx);
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;  // scanners, wrong protocols, refused certificates: nothing to answer
    session(stream, fd);
  } else {
    session(socket, fd);
  }
}

template <class Stream>
void HttpListener::State::session(Stream& stream, int fd) {
  beast::flat_buffer buffer;
  std::string head;
  for (;;) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) {
      if (ec.category() != http::make_error_code(http::error::bad_target).category() ||
          ec == http::error::end_of_stream || ec == http::error::partial_message)
        return;  // the client went away
      Response res;
      res.status = ec == http::error::header_limit ? 431 : 400;
      res.body = res.status == 431 ? "431 Request Header Fields Too Large" : "400 Bad Request";
      res.setHeader("Content-Type", "text/plain; charset=utf-8");
      const std::string_view body = formatAnswer(head, res, false, false);
      head += body;
      net::write(stream, net::buffer(head), ec);
      lingeringClose(fd);
      return;
    }
    if (!exchange(stream, fd, buffer, parser, head)) return;
  }
}

template <class Stream>
bool HttpListener::State::exchange(Stream& stream, int fd, beast::flat_buffer& buffer,
                                   Parser& parser, std::string& head) {
  const auto& msg = parser.get();
  Request req;
  req.method = msg.method_string();
  req.target = msg.target();
  const std::size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  req.headers.reserve(16);
  for (const auto& field : msg) req.headers.emplace_back(field.name_string(), field.value());

  const bool http10 = msg.version() < 11;
  Response res;
  bool refused = false;
  if (!req.path.starts_with('/') || !validPercentEscapes(req.path)) {
    res.error(400, "400 Bad Request");
    refused = true;
  } else if (!http10 && msg.find(http::field::host) == msg.end()) {
    res.error(400, "400 Bad Request: missing required Host header");
    refused = true;
  }

  const auto expect = msg.find(http::field::expect);
  const bool expectContinue =
      !http10 && expect != msg.end() && iequals(expect->value(), "100-continue");
  StreamedBody<Stream> body(stream, buffer, parser, expectContinue);
  bool keepAlive = parser.keep_alive() && !refused;
  {
    error_code peerEc;
    const auto peer = beast::get_lowest_layer(stream).remote_endpoint(peerEc);
    if (!peerEc) req.remoteAddress = peer.address().to_string();
  }

  if (!refused) {
    req.body = &body;
    std::stop_source stop;
    req.stop = stop.get_token();
    try {
      WatchGuard guard(watcher, fd, stop);
      handler(req, res);
    } catch (const std::exception&) {
      res = Response();
      res.error(500, "500 Internal Server Error");
      keepAlive = false;
    }
    if (body.broken() || res.closeConnection) keepAlive = false;
    if (keepAlive && !parser.is_done() && !body.drain(kDrainLimit)) keepAlive = false;
  }
  const bool unreadInput = !parser.is_done();

  const std::string_view payload = formatAnswer(head, res, keepAlive, http10);
  std::string_view rest = req.method == "HEAD" ? std::string_view{} : payload;
  error_code ec;
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    // Plain TCP gathers both parts into one send without copying.
    const std::array<net::const_buffer, 2> parts{net::buffer(head),
                                                 net::buffer(rest.data(), rest.size())};
    net::write(stream, parts, ec);
  } else {
    const std::size_t first =
        std::min(rest.size(), head.size() < kTlsRecord ? kTlsRecord - head.size() : 0);
    head.append(rest.substr(0, first));
    rest.remove_prefix(first);
    net::write(stream, net::buffer(head), ec);
    if (!ec && !rest.empty()) net::write(stream, net::buffer(rest.data(), rest.size()), ec);
  }
  if (ec) return false;
  if (!keepAlive && unreadInput) lingeringClose(fd);
  return keepAlive;
}

void HttpListener::State::closeAll() {
  std::lock_guard lock(mu);
  stopping = true;
  if (acceptorFd >= 0) ::shutdown(acceptorFd, SHUT_RDWR);  // wakes the blocked accept
  for (int fd : connections) ::shutdown(fd, SHUT_RDWR);
  queue.clear();
  work.notify_all();
}

// ----- public ------------------------------------------------------------

Result<std::shared_ptr<TlsIdentity>> getCertificate(const std::string& directory) {
  auto cert = readWhole(directory + "/kivo.crt");
  if (!cert) return cert.error();
  auto key = readWhole(directory + "/kivo.key");
  if (!key) return key.error();
  return makeIdentity(*cert, *key);
}

void HttpListener::serveConnection(int fd, Handler handler) {
  net::io_context io;
  tcp::socket socket(io);
  error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  State state;
  state.handler = std::move(handler);
  state.session(socket, fd);
}

HttpListener::HttpListener() : state_(std::make_shared<State>()) {}

HttpListener::~HttpListener() {
  stop();
}

void HttpListener::stop() {
  state_->closeAll();
}

namespace {

struct ListenAddress {
  tcp::endpoint endpoint;
  bool anyHost = false;  // every address of the host, both families when possible
};

Result<ListenAddress> parseListenAddress(const std::string& address) {
  auto bad = [&](std::string_view why) {
    return Error("listen tcp: address " + address + ": " + std::string(why));
  };
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return bad("missing port in address");
  std::string host = address.substr(0, colon);
  const std::string portText = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string::npos) return bad("unexpected '[' in address");
  } else if (host.find(':') != std::string::npos) {
    return bad("too many colons in address");
  } else if (host.find_first_of("[]") != std::string::npos) {
    return bad("unexpected ']' in address");
  }
  if (portText.empty() || portText.size() > 5 ||
      portText.find_first_not_of("0123456789") != std::string::npos)
    return Error("listen tcp: address " + portText + ": invalid port");
  const unsigned long port = std::stoul(portText);
  if (port > 65535) return Error("listen tcp: address " + portText + ": invalid port");

  ListenAddress out;
  const auto p = static_cast<unsigned short>(port);
  if (host.empty()) {
    out.anyHost = true;
    out.endpoint = tcp::endpoint(tcp::v6(), p);
    return out;
  }
  if (host == "localhost") {
    out.endpoint = tcp::endpoint(net::ip::address_v4::loopback(), p);
    return out;
  }
  error_code ec;
  const auto ip = net::ip::make_address(host, ec);
  if (ec) return Error("listen tcp: lookup " + host + ": no such host");
  out.endpoint = tcp::endpoint(ip, p);
  return out;
}

std::string showEndpoint(const ListenAddress& a) {
  const auto port = std::to_string(a.endpoint.port());
  if (a.anyHost) return ":" + port;
  if (a.endpoint.address().is_v6()) return "[" + a.endpoint.address().to_string() + "]:" + port;
  return a.endpoint.address().to_string() + ":" + port;
}

Error openAcceptor(tcp::acceptor& acceptor, ListenAddress& where) {
  const std::string shown = "listen tcp " + showEndpoint(where) + ": ";
  error_code ec;
  acceptor.open(where.endpoint.protocol(), ec);
  if (ec && where.anyHost) {
    // No IPv6 on this host: every IPv4 address instead.
    where.endpoint = tcp::endpoint(tcp::v4(), where.endpoint.port());
    ec = {};
    acceptor.open(where.endpoint.protocol(), ec);
  }
  if (ec) return Error(shown + "socket: " + lowerFirst(ec.message()));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (where.anyHost && where.endpoint.address().is_v6())
    acceptor.set_option(net::ip::v6_only(false), ec);
  acceptor.bind(where.endpoint, ec);
  if (ec && where.anyHost && where.endpoint.address().is_v6() &&
      (ec.value() == EADDRNOTAVAIL || ec.value() == EAFNOSUPPORT)) {
    // IPv6 switched off on this host: every IPv4 address instead.
    acceptor.close(ec);
    where.endpoint = tcp::endpoint(tcp::v4(), where.endpoint.port());
    acceptor.open(where.endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(where.endpoint, ec);
  }
  if (ec) return Error(shown + "bind: " + lowerFirst(ec.message()));
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error(shown + "listen: " + lowerFirst(ec.message()));
  return {};
}

bool temporaryAcceptFailure(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

}  // namespace

Error HttpListener::serve(const ListenConfig& config, Handler handler) {
  auto where = parseListenAddress(config.address);
  if (!where) return where.error();
  net::io_context io;
  tcp::acceptor acceptor(io);
  if (Error e = openAcceptor(acceptor, *where)) return e;

  DisconnectWatcher watcher;
  const std::shared_ptr<State> self = state_;  // outlives a listener destroyed meanwhile
  State& st = *self;
  {
    std::lock_guard lock(st.mu);
    if (st.stopping) return Error("http: Server closed");
    st.acceptorFd = acceptor.native_handle();
    st.handler = std::move(handler);
    st.tls = config.tls;
    st.watcher = &watcher;
  }
  if (config.listening) {
    error_code ec;
    config.listening(acceptor.local_endpoint(ec).port());
  }

  Error failure;
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    tcp::socket socket(io);
    error_code ec;
    acceptor.accept(socket, ec);
    {
      std::lock_guard lock(st.mu);
      if (st.stopping) {
        failure = Error("http: Server closed");
        break;
      }
    }
    if (ec) {
      if (!temporaryAcceptFailure(ec)) {
        failure = Error("accept tcp " + showEndpoint(*where) + ": " + lowerFirst(ec.message()));
        break;
      }
      // Out of descriptors or memory for a moment: wait, then go on.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, decltype(backoff)(1000));
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = {};
    st.dispatch(std::move(socket));
  }

  // Every connection ends before the watcher and the handler go away.
  st.closeAll();
  std::unique_lock lock(st.mu);
  st.finished.wait(lock, [&] { return st.threads == 0; });
  st.acceptorFd = -1;
  st.watcher = nullptr;
  st.handler = nullptr;
  return failure;
}

}  // namespace kivo::api
