#include "http/https.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "http/connection.hpp"
#include "http/disconnect_watcher.hpp"
#include "http/io_threads.hpp"
#include "http/listen_address.hpp"
#include "http/worker_pool.hpp"
#include "util/fd.hpp"

namespace kivo::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Sanitizer runtimes bring their own allocator; glibc's trim would walk
// arenas that were never set up.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIVO_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KIVO_OWN_ALLOCATOR 1
#endif
#endif

// The server has gone idle: the memory that connections freed in the
// threads' allocator arenas goes back to the system, so an idle appliance
// stays small. Under load connections overlap and this never runs.
void trimHeap() {
#ifndef KIVO_OWN_ALLOCATOR
  malloc_trim(0);
#endif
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

// Raises the soft descriptor limit to the hard one (the usual soft limit of
// 1,024 is a few hundred idle sockets away from locking everyone out) and
// returns the limit in force.
std::size_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? kConnectionCap * 2
                                       : static_cast<std::size_t>(lim.rlim_cur);
}

ConnectionBudget budgetFor(ConnectionBudget asked) {
  if (asked.connections == 0) {
    const std::size_t limit = raiseDescriptorLimit();
    const std::size_t reserve = std::max(kDescriptorReserveMin, limit / 8);
    asked.connections = std::min(kConnectionCap, limit > reserve + 1 ? limit - reserve : 1);
  }
  if (asked.perAddress == 0) asked.perAddress = std::max<std::size_t>(1, asked.connections * 3 / 4);
  return asked;
}

}  // namespace

// One serve() call: the I/O contexts, the acceptor and the count of
// open connections with who holds them.
struct Serving {
  // One I/O context and thread per core, the calling thread being one of them.
  IoShards shards{std::max(1u, std::thread::hardware_concurrency()), kWorkerThreads,
                  kWorkerIdleLife};
  net::strand<net::io_context::executor_type> acceptStrand{shards[0].context().get_executor()};
  tcp::acceptor acceptor{acceptStrand};
  net::steady_timer resume{acceptStrand};  // wakes the accept loop
  ListenAddress where;
  ConnectionBudget budget;
  std::atomic<bool> stopping{false};
  util::Error failure;

  std::mutex mu;
  std::size_t open = 0;
  std::unordered_map<std::string, std::size_t> perAddress;
  std::unordered_set<int> fds;

  WorkerPool workers{kWorkerThreads, kWorkerIdleLife};
  DisconnectWatcher watcher;
  std::vector<ConnectionContext> contexts;  // one per I/O context

  // Held by a connection for its lifetime; its end frees the connection's
  // place in the budget.
  struct Ticket {
    Ticket(Serving& serving, int socket, std::string from)
        : s(serving), fd(socket), address(std::move(from)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // Only a failed mutex lock could throw; the process may end then.
    ~Ticket() { s.released(fd, address); }  // NOLINT(bugprone-exception-escape)
    Serving& s;
    int fd;
    std::string address;
  };

  bool full() {
    std::lock_guard lock(mu);
    return open >= budget.connections;
  }

  net::awaitable<void> acceptLoop() {
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
      // At the budget, new connections wait in the listen backlog, costing
      // nothing here, until one of the open ones ends.
      while (!stopping && full()) {
        resume.expires_at(net::steady_timer::time_point::max());
        co_await resume.async_wait(kTuple);
      }
      if (stopping) break;
      const std::size_t shard = shards.next();
      tcp::socket socket(net::make_strand(shards[shard].context()));
      auto [ec] = co_await acceptor.async_accept(socket, kTuple);
      if (stopping) break;
      if (ec) {
        if (!temporaryAcceptFailure(ec)) {
          failure =
              util::Error("accept tcp " + showEndpoint(where) + ": " + lowerFirst(ec.message()));
          break;
        }
        // Out of descriptors or memory for a moment: wait, then go on.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, decltype(backoff)(1000));
        resume.expires_after(backoff);
        co_await resume.async_wait(kTuple);
        continue;
      }
      backoff = {};
      admit(std::move(socket), contexts[shard]);
    }
    closeAll();
  }

  void admit(tcp::socket socket, const ConnectionContext& context) {
    error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    std::string address = ec ? std::string() : peer.address().to_string();
    socket.set_option(tcp::no_delay(true), ec);
    const int fd = socket.native_handle();
    {
      std::lock_guard lock(mu);
      std::size_t& mine = perAddress[address];
      if (mine >= budget.perAddress) return;  // one client may not take every place
      ++mine;
      ++open;
      fds.insert(fd);
    }
    auto ticket = std::make_shared<Ticket>(*this, fd, address);
    startConnection(context, std::move(socket), std::move(address), std::move(ticket));
  }

  void released(int fd, const std::string& address) {
    bool idle = false, wasFull = false;
    {
      std::lock_guard lock(mu);
      fds.erase(fd);
      const auto it = perAddress.find(address);
      if (it != perAddress.end() && --it->second == 0) perAddress.erase(it);
      wasFull = open-- >= budget.connections;
      idle = open == 0;
    }
    if (wasFull) net::post(acceptStrand, [this] { resume.cancel(); });
    if (idle && !stopping) trimHeap();
  }

  // On the accept strand: no new connections, and every open one ends (a
  // running handler sees its client go away and is cancelled).
  void closeAll() {
    stopping = true;
    error_code ec;
    acceptor.close(ec);
    resume.cancel();
    shards.release();
    std::lock_guard lock(mu);
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  }
};

struct HttpListener::State {
  std::mutex mu;
  bool stopping = false;
  Serving* serving = nullptr;
};

HttpListener::HttpListener() : state_(std::make_shared<State>()) {}

// Only a failed mutex lock or allocation could throw; the process may end
// then.
HttpListener::~HttpListener() {  // NOLINT(bugprone-exception-escape)
  stop();
}

void HttpListener::stop() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  if (Serving* s = state_->serving) net::post(s->acceptStrand, [s] { s->closeAll(); });
}

util::Error HttpListener::serve(const ListenConfig& config, const Handler& handler) {
  auto where = parseListenAddress(config.address);
  if (!where) return where.error();
  auto s = std::make_unique<Serving>();
  if (util::Error e = openAcceptor(s->acceptor, *where)) return e;
  s->where = *where;
  s->budget = budgetFor(config.budget);
  for (std::size_t i = 0; i < s->shards.size(); ++i) {
    s->contexts.push_back(ConnectionContext{handler, config.tls, config.deadlines, &s->shards[i],
                                            &s->workers, &s->watcher});
  }
  const std::shared_ptr<State> state = state_;  // outlives a listener destroyed meanwhile
  {
    std::lock_guard lock(state->mu);
    if (state->stopping) return util::Error("http: Server closed");
    state->serving = s.get();
  }
  if (config.listening) {
    error_code ec;
    config.listening(s->acceptor.local_endpoint(ec).port());
  }

  net::co_spawn(s->acceptStrand, s->acceptLoop(), net::detached);
  s->shards.run();
  {
    std::lock_guard lock(state->mu);
    state->serving = nullptr;
  }
  return s->failure ? s->failure : util::Error("http: Server closed");
}

void HttpListener::serveConnection(int fd, Handler handler) {
  net::io_context io(1);
  tcp::socket socket(io);
  util::UniqueFd owned(fd);
  error_code ec;
  socket.assign(tcp::v4(), owned.get(), ec);
  if (ec) return;
  owned.release();  // the socket's now
  // Handlers run on this thread too.
  const ConnectionContext context{std::move(handler), nullptr, {}, nullptr, nullptr, nullptr};
  startConnection(context, std::move(socket), std::string(), nullptr);
  io.run();
}

}  // namespace kivo::http
