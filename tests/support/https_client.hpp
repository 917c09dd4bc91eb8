// A small blocking HTTP(S) client for tests, talking to a server on the
// loopback address. Certificates are not verified. Failures throw
// std::runtime_error, which fails the test that made the call.
//
//   auto r = kivo::test::request(port, "GET", "/api/status");
//   EXPECT_EQ(r.status, 200u);
//   EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
//
//   kivo::test::Client c(port);          // one kept-alive connection + cookie jar
//   c.request("POST", "/auth/login", R"({"password":"..."})");
//   c.request("GET", "/api/status");     // sends the session cookie
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResult {
  unsigned status = 0;
  Headers headers;
  std::string body;

  // The first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // Every value of that header, in order (Set-Cookie).
  std::vector<std::string> headerValues(std::string_view name) const;
};

enum class Transport { Tls, Plain };

// Produces an upload's next piece; an empty view ends the body.
using ChunkSource = std::function<std::string_view()>;

class Client {
 public:
  // `host` is a numeric address: "127.0.0.1", "::1".
  explicit Client(std::uint16_t port, Transport transport = Transport::Tls,
                  std::string host = "127.0.0.1");
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Sends one request on the kept connection (opening one when there is
  // none, or when the server closed the last one) and reads the answer.
  // "Host" and the jar's cookies are added; a body gets its Content-Length.
  HttpResult request(const std::string& method, const std::string& target,
                     const std::string& body = "", const Headers& headers = {});

  // Sends a body produced piece by piece, never held whole: with
  // Content-Length when `length` is given, else chunked. When the server
  // answers and closes before the body is through, the answer is returned.
  HttpResult upload(const std::string& method, const std::string& target,
                    std::optional<std::uint64_t> length, const ChunkSource& next,
                    const Headers& headers = {});

  // Session cookies kept from Set-Cookie answers (a cookie with Max-Age<=0
  // is dropped) and sent with every request.
  std::map<std::string, std::string> cookies;

  // How many connections this client has opened so far.
  int connectionsOpened() const;
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a connection of its own, without cookies.
HttpResult request(std::uint16_t port, const std::string& method, const std::string& target,
                   const std::string& body = "", const Headers& headers = {},
                   Transport transport = Transport::Tls);

// A connection for arbitrary bytes: malformed requests, half-sent requests,
// clients that vanish.
class RawConnection {
 public:
  // Connects (and completes the TLS handshake unless Plain). `host` is a
  // numeric address; `from` the local address to connect from ("": any).
  explicit RawConnection(std::uint16_t port, Transport transport = Transport::Tls,
                         const std::string& host = "127.0.0.1", const std::string& from = "");
  RawConnection(RawConnection&&) noexcept;
  ~RawConnection();
  void send(std::string_view bytes);
  // Everything the server sends until it closes the connection.
  std::string readAll();
  // Reads at least one byte (blocking); "" when the server has closed.
  std::string readSome();
  // Whether the server's end, as the last read saw it, was an orderly one
  // (over TLS: with close_notify, not a cut stream).
  bool endedCleanly() const;
  // Drops the connection at once (no TLS close, just the socket).
  void close();
  // How many certificates the server sent (0 over plain TCP).
  int peerCertificates() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port that something listens on for the object's lifetime, so
// that a server told to use it fails to bind.
class TakenPort {
 public:
  TakenPort();
  ~TakenPort();
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace kivo::test
