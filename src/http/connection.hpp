// One connection's exchange loop: TLS handshake, request heads under their
// deadlines, each request handed to a worker thread for its handler, the
// answer written back, until the connection ends.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "http/http.hpp"
#include "http/http_limits.hpp"

namespace kivo::http {

class DisconnectWatcher;
class IoThreads;
class WorkerPool;
struct TlsIdentity;

// What every connection of one listener shares. Outlives its connections.
struct ConnectionContext {
  Handler handler;
  std::shared_ptr<TlsIdentity> tls;  // none: plain HTTP
  Deadlines deadlines;
  // Handlers run on the I/O thread that read the request, with `threads`
  // keeping enough others free for I/O; beyond its limit they wait for
  // `workers`. Neither: handlers run where the connection is served.
  IoThreads* threads = nullptr;
  WorkerPool* workers = nullptr;
  DisconnectWatcher* watcher = nullptr;  // none: requests are not cancelled
};

// Starts serving `socket` on its executor (a strand of its own). `ticket`
// is kept until the connection ends and released before its socket closes.
void startConnection(const ConnectionContext& context, boost::asio::ip::tcp::socket socket,
                     std::string remoteAddress, std::shared_ptr<void> ticket);

}  // namespace kivo::http
