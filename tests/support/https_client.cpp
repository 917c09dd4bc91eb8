/*
 * Speaks HTTP/1.1 over plain TCP or TLS to a server under test, at two levels. Client builds
 * request text by hand, sends it over a kept Connection and lets Beast parse the answer, while a
 * cookie jar carries values from one answer into the next request. RawConnection skips HTTP and
 * passes bytes through, so a test can send malformed input and see how the stream ended. Both own
 * a Connection whose constructor connects and, for TLS, completes the handshake, so an existing
 * Connection is ready for use. TakenPort separately occupies a loopback port for its lifetime.
 */
#include "support/https_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <stdexcept>

#include "util/text.hpp"

namespace kivo::test {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

ssl::context& clientContext() {
  static ssl::context ctx = [] {
    ssl::context c(ssl::context::tls_client);
    c.set_verify_mode(ssl::verify_none);
    return c;
  }();
  return ctx;
}

[[noreturn]] void fail(const std::string& what, const error_code& ec) {
  throw std::runtime_error(what + ": " + ec.message());
}

// A connection over TLS or plain TCP, with the read buffer that belongs to it.
struct Connection {
  net::io_context io;
  tcp::socket socket{io};
  // Null means plain TCP. The stream refers to socket, so it must be declared after it and be
  // destroyed first.
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;
  // Bytes read beyond one answer stay here for the next readAnswer. readSome bypasses this buffer,
  // so the two must not be mixed on one connection.
  beast::flat_buffer buffer;

  Connection(std::uint16_t port, Transport transport, const std::string& host = "127.0.0.1",
             const std::string& from = "") {
    error_code ec;
    if (!from.empty()) {
      const auto source = net::ip::make_address(from);
      socket.open(source.is_v6() ? tcp::v6() : tcp::v4(), ec);
      // Port 0 lets the system choose the source port; just the address is fixed. The socket has
      // to be opened by hand first, because bind needs an open one.
      if (!ec) socket.bind(tcp::endpoint(source, 0), ec);
      if (ec) fail("bind", ec);
    }
    socket.connect(tcp::endpoint(net::ip::make_address(host), port), ec);
    if (ec) fail("connect", ec);
    // Sends small writes at once; upload issues a chunk's size, data and line end as separate
    // writes.
    socket.set_option(tcp::no_delay(true), ec);
    if (transport == Transport::Tls) {
      tls = std::make_unique<ssl::stream<tcp::socket&>>(socket, clientContext());
      SSL_set_tlsext_host_name(tls->native_handle(), "localhost");
      tls->handshake(ssl::stream_base::client, ec);
      if (ec) fail("TLS handshake", ec);
    }
  }

  // Runs f on the TLS stream or the bare socket. Both calls are compiled, so f must accept either
  // type and return the same type for both.
  template <class F>
  decltype(auto) with(F&& f) {
    if (tls) return f(*tls);
    return f(socket);
  }

  void write(std::string_view bytes, error_code& ec) {
    with([&](auto& s) { net::write(s, net::buffer(bytes.data(), bytes.size()), ec); });
  }

  std::size_t readSome(char* buf, std::size_t n, error_code& ec) {
    return with([&](auto& s) { return s.read_some(net::buffer(buf, n), ec); });
  }

  // Reads one answer; throws when none can be read.
  HttpResult readAnswer(bool head, bool& keepAlive, error_code& ec) {
    http::response_parser<http::string_body> parser;
    // Lifts Beast's default body limit so that large answers can be read; headers may take up to 1
    // MiB.
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    // An answer to HEAD may announce a Content-Length but carries no body. Without this the read
    // would wait for bytes that never come.
    if (head) parser.skip(true);
    with([&](auto& s) { http::read(s, buffer, parser, ec); });
    HttpResult out;
    // Failure is reported through ec with an empty result, and keepAlive is left as the caller set
    // it.
    if (ec) return out;
    auto msg = parser.release();
    out.status = msg.result_int();
    for (const auto& f : msg) out.headers.emplace_back(f.name_string(), f.value());
    out.body = std::move(msg.body());
    keepAlive = msg.keep_alive();
    return out;
  }
};

// Updates the jar from an answer's Set-Cookie headers. Path, Domain and Expires are ignored, so a
// stored cookie goes to every target.
void remember(std::map<std::string, std::string>& jar, const HttpResult& r) {
  for (const std::string& value : r.headerValues("Set-Cookie")) {
    const std::size_t eq = value.find('=');
    const std::size_t semi = value.find(';');
    // Skips values with no name=value part before the first semicolon, such as "a; b=c". With no
    // semicolon semi is npos, the largest value, so the comparison lets the cookie through.
    if (eq == std::string::npos || eq > semi) continue;
    const std::string name = value.substr(0, eq);
    // For "sid=abc; Path=/" eq is 3 and semi is 7, giving 3 characters, "abc".
    const std::string v = value.substr(eq + 1, semi == std::string::npos ? semi : semi - eq - 1);
    bool expired = false;
    std::size_t at = 0;
    while ((at = value.find(';', at)) != std::string::npos) {
      ++at;
      while (at < value.size() && value[at] == ' ') ++at;
      if (util::startsWithIgnoreCase(std::string_view(value).substr(at), "Max-Age=")) {
        // The 8 is the length of "Max-Age=". Zero or less deletes the cookie, and if the attribute
        // is repeated the last one decides.
        expired = std::atol(value.c_str() + at + 8) <= 0;
      }
    }
    if (expired)
      jar.erase(name);
    else
      jar[name] = v;
  }
}

// Leaves out the closing blank line, so callers can add framing headers and must then end the head
// themselves.
std::string requestHead(const std::string& method, const std::string& target,
                        const Headers& headers, const std::map<std::string, std::string>& jar) {
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  bool haveCookie = false;
  for (const auto& [k, v] : headers) {
    head += k + ": " + v + "\r\n";
    haveCookie = haveCookie || util::equalsIgnoreCase(k, "Cookie");
  }
  // A Cookie header given by the caller replaces the jar's cookies for this request instead of
  // being merged with them.
  if (!jar.empty() && !haveCookie) {
    head += "Cookie: ";
    bool first = true;
    for (const auto& [k, v] : jar) {
      if (!first) head += "; ";
      head += k + "=" + v;
      first = false;
    }
    head += "\r\n";
  }
  return head;
}

}  // namespace

// Returns the first match. An absent header and an empty one both give an empty string; hasHeader
// tells them apart.
std::string HttpResult::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (util::equalsIgnoreCase(k, name)) return v;
  return {};
}

bool HttpResult::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (util::equalsIgnoreCase(k, name)) return true;
  return false;
}

std::vector<std::string> HttpResult::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (util::equalsIgnoreCase(k, name)) out.push_back(v);
  return out;
}

struct Client::Impl {
  std::uint16_t port;
  Transport transport;
  std::string host;
  std::unique_ptr<Connection> conn;
  int opened = 0;

  // Counts a connection once its constructor has succeeded; if that throws, conn stays null and
  // the next call tries again.
  Connection& connection(bool& reused) {
    reused = conn != nullptr;
    if (!conn) {
      conn = std::make_unique<Connection>(port, transport, host);
      ++opened;
    }
    return *conn;
  }
};

Client::Client(std::uint16_t port, Transport transport, std::string host)
    : impl_(std::make_unique<Impl>(Impl{port, transport, std::move(host), nullptr, 0})) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

int Client::connectionsOpened() const {
  return impl_->opened;
}
// Cookies and the connection count survive; the next request connects anew.
void Client::close() {
  impl_->conn.reset();
}

HttpResult Client::request(const std::string& method, const std::string& target,
                           const std::string& body, const Headers& headers) {
  std::string head = requestHead(method, target, headers, cookies);
  bool hasLength = false;
  for (const auto& [k, v] : headers)
    hasLength = hasLength || util::equalsIgnoreCase(k, "Content-Length") ||
                util::equalsIgnoreCase(k, "Transfer-Encoding");
  // An empty POST or PUT still announces length 0. Framing headers from the caller suppress this
  // line, which lets a test declare its own length.
  if (!hasLength && (!body.empty() || method == "POST" || method == "PUT"))
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "\r\n";
  head += body;

  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    Connection& c = impl_->connection(reused);
    error_code ec;
    c.write(head, ec);
    bool keepAlive = false;
    HttpResult r;
    if (!ec) r = c.readAnswer(method == "HEAD", keepAlive, ec);
    if (ec) {
      impl_->conn.reset();
      // A kept connection may have been closed by the server meanwhile.
      if (reused && attempt == 0) continue;
      fail(method + " " + target, ec);
    }
    remember(cookies, r);
    if (!keepAlive) impl_->conn.reset();
    return r;
  }
}

// Streams a body pulled from next until it yields an empty piece. Unlike request it never retries,
// as pieces already taken from next cannot be asked for again.
HttpResult Client::upload(const std::string& method, const std::string& target,
                          std::optional<std::uint64_t> length, const ChunkSource& next,
                          const Headers& headers) {
  std::string head = requestHead(method, target, headers, cookies);
  head += length ? "Content-Length: " + std::to_string(*length) + "\r\n"
                 : std::string("Transfer-Encoding: chunked\r\n");
  head += "\r\n";
  bool reused = false;
  Connection& c = impl_->connection(reused);
  error_code ec;
  c.write(head, ec);
  while (!ec) {
    const std::string_view piece = next();
    // Tests whether a length was given, not whether it is zero. A 26-byte piece goes out as "1a",
    // line end, data, line end; the final empty piece becomes "0" and two line ends, which
    // terminates the chunked body. With a length, the pieces must add up to it.
    if (!length) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      c.write(size, ec);
      if (!ec && !piece.empty()) c.write(piece, ec);
      if (!ec) c.write("\r\n", ec);
    } else if (!piece.empty()) {
      c.write(piece, ec);
    }
    if (piece.empty()) break;
  }
  // Whatever happened to the body, the server may have answered.
  error_code readEc;
  bool keepAlive = false;
  HttpResult r = c.readAnswer(method == "HEAD", keepAlive, readEc);
  if (readEc) {
    impl_->conn.reset();
    // The write error came first and is the likelier cause, so it is preferred over the read
    // error.
    fail(method + " " + target, ec ? ec : readEc);
  }
  remember(cookies, r);
  // After a failed write the body is incomplete, so the connection cannot carry another request
  // even if the answer would keep it open.
  if (!keepAlive || ec) impl_->conn.reset();
  return r;
}

HttpResult request(std::uint16_t port, const std::string& method, const std::string& target,
                   const std::string& body, const Headers& headers, Transport transport) {
  Client c(port, transport);
  return c.request(method, target, body, headers);
}

struct RawConnection::Impl {
  std::unique_ptr<Connection> conn;
  bool cleanEnd = false;
};

RawConnection::RawConnection(std::uint16_t port, Transport transport, const std::string& host,
                             const std::string& from)
    : impl_(std::make_unique<Impl>(
          Impl{std::make_unique<Connection>(port, transport, host, from), false})) {}
RawConnection::RawConnection(RawConnection&&) noexcept = default;
RawConnection::~RawConnection() = default;

void RawConnection::send(std::string_view bytes) {
  if (!impl_->conn) throw std::runtime_error("send on a closed connection");
  error_code ec;
  impl_->conn->write(bytes, ec);
  if (ec) fail("send", ec);
}

std::string RawConnection::readSome() {
  if (!impl_->conn) return {};
  char buf[16384];
  error_code ec;
  const std::size_t n = impl_->conn->readSome(buf, sizeof buf, ec);
  // Bytes that arrived are returned first; an empty string therefore means the end, an error or a
  // closed connection. Over TLS, eof means the peer sent its closing alert, while a bare TCP close
  // gives a different error and leaves cleanEnd false.
  if (ec && n == 0) {
    impl_->cleanEnd = ec == net::error::eof;
    return {};
  }
  return std::string(buf, n);
}

// Returns what arrived before the stream ended, whether by eof or error; endedCleanly then says
// which.
std::string RawConnection::readAll() {
  std::string out;
  for (;;) {
    std::string piece = readSome();
    if (piece.empty()) return out;
    out += piece;
  }
}

bool RawConnection::endedCleanly() const {
  return impl_->cleanEnd;
}

void RawConnection::close() {
  impl_->conn.reset();
}

int RawConnection::peerCertificates() const {
  if (!impl_->conn || !impl_->conn->tls) return 0;
  // On the client side the chain includes the server's own certificate, so a leaf with one
  // intermediate counts as 2. The chain belongs to the TLS session and must not be freed here.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(impl_->conn->tls->native_handle());
  return chain ? sk_X509_num(chain) : 0;
}

TakenPort::TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port in sa is still 0, so bind picks a free one and getsockname writes it back into sa.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd_, 1) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    // A throwing constructor never runs the destructor, so the descriptor has to be closed here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot take a loopback port");
  }
  port_ = ntohs(sa.sin_port);
}

TakenPort::~TakenPort() {
  ::close(fd_);
}

}  // namespace kivo::test
