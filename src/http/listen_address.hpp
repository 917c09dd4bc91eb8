// The listening address: "host:port" read and checked, and the acceptor
// opened on it, with failures worded like the ones administrators know.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "util/result.hpp"

namespace kivo::http {

struct ListenAddress {
  boost::asio::ip::tcp::endpoint endpoint;
  bool anyHost = false;  // every address of the host, both families when possible
};

util::Result<ListenAddress> parseListenAddress(const std::string& address);

// ":5050", "127.0.0.1:5050", "[::1]:5050".
std::string showEndpoint(const ListenAddress& a);

// Opens, binds and listens; falls back to IPv4 when an any-host address
// finds no IPv6 on this host (and updates `where` to what was used).
util::Error openAcceptor(boost::asio::ip::tcp::acceptor& acceptor, ListenAddress& where);

// System error texts read "Address already in use"; inside a longer
// message they read better in lower case.
std::string lowerFirst(std::string s);

}  // namespace kivo::http
