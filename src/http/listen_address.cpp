/*
 * Turns a "host:port" string into an endpoint and opens a listening socket on it, with each
 * failure returned as an error text instead of thrown. Parsing comes first and touches no socket.
 * Its result, with the any-host flag, then steers the opening step, which may rewrite the endpoint
 * to IPv4 on a host without IPv6. The same flag shapes how the address is shown in messages.
 */
#include "http/listen_address.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>

namespace kivo::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

util::Result<ListenAddress> parseListenAddress(const std::string& address) {
  auto bad = [&](std::string_view why) {
    return util::Error("listen tcp: address " + address + ": " + std::string(why));
  };
  // The last colon splits off the port, so "[::1]:5050" gives host "[::1]" and port "5050". An
  // unbracketed "::1:5050" leaves "::1" as the host and is refused below.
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
  // At most five digits reach stoul, so it cannot throw; 99999 still gets through and is caught by
  // the range check.
  if (portText.empty() || portText.size() > 5 ||
      portText.find_first_not_of("0123456789") != std::string::npos)
    return util::Error("listen tcp: address " + portText + ": invalid port");
  const unsigned long port = std::stoul(portText);
  if (port > 65535) return util::Error("listen tcp: address " + portText + ": invalid port");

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
  if (ec) return util::Error("listen tcp: lookup " + host + ": no such host");
  out.endpoint = tcp::endpoint(ip, p);
  return out;
}

std::string showEndpoint(const ListenAddress& a) {
  const auto port = std::to_string(a.endpoint.port());
  if (a.anyHost) return ":" + port;
  if (a.endpoint.address().is_v6()) return "[" + a.endpoint.address().to_string() + "]:" + port;
  return a.endpoint.address().to_string() + ":" + port;
}

util::Error openAcceptor(tcp::acceptor& acceptor, ListenAddress& where) {
  const std::string shown = "listen tcp " + showEndpoint(where) + ": ";
  error_code ec;
  acceptor.open(where.endpoint.protocol(), ec);
  if (ec && where.anyHost) {
    // No IPv6 on this host: every IPv4 address instead.
    where.endpoint = tcp::endpoint(tcp::v4(), where.endpoint.port());
    ec = {};
    acceptor.open(where.endpoint.protocol(), ec);
  }
  if (ec) return util::Error(shown + "socket: " + lowerFirst(ec.message()));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // Must be set before bind, so that the one IPv6 socket takes IPv4 connections too.
  if (where.anyHost && where.endpoint.address().is_v6())
    acceptor.set_option(net::ip::v6_only(false), ec);
  acceptor.bind(where.endpoint, ec);
  // Other bind failures, such as a port in use, are not retried over IPv4.
  if (ec && where.anyHost && where.endpoint.address().is_v6() &&
      (ec.value() == EADDRNOTAVAIL || ec.value() == EAFNOSUPPORT)) {
    // IPv6 switched off on this host: every IPv4 address instead.
    acceptor.close(ec);
    where.endpoint = tcp::endpoint(tcp::v4(), where.endpoint.port());
    // A socket keeps the family it was opened with, so changing to IPv4 takes a new one, with its
    // options set again.
    acceptor.open(where.endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(where.endpoint, ec);
  }
  if (ec) return util::Error(shown + "bind: " + lowerFirst(ec.message()));
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return util::Error(shown + "listen: " + lowerFirst(ec.message()));
  return {};
}

}  // namespace kivo::http
