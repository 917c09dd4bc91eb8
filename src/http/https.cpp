#include "http/https.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <list>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "http/connection.hpp"
#include "http/listen_address.hpp"

namespace kivo::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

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

// The places lent to newcomers beyond the budget come out of the reserve.
static_assert(kClosingForRoom * 4 <= kDescriptorReserveMin);

ConnectionBudget budgetFor(ConnectionBudget asked) {
  if (asked.connections == 0) {
    const std::size_t limit = raiseDescriptorLimit();
    const std::size_t reserve = std::max(kDescriptorReserveMin, limit / 8);
    asked.connections = std::min(kConnectionCap, limit > reserve + 1 ? limit - reserve : 1);
  }
  if (asked.perAddress == 0)
    asked.perAddress =
        std::min(asked.connections, std::max(kShareMin, asked.connections / kShareDivisor));
  if (asked.unknownMemory == 0) asked.unknownMemory = kUnknownMemory;
  if (asked.uploads == 0) asked.uploads = kUploadsInFlight;
  if (asked.uploadsPerAddress == 0) asked.uploadsPerAddress = kUploadsPerAddress;
  return asked;
}

}  // namespace

// One serve() call: the I/O contexts, the handler pool, the acceptor and
// the count of open connections with who holds them.
struct Serving {
  struct Shard {
    net::io_context io{1};
    net::executor_work_guard<net::io_context::executor_type> busy{io.get_executor()};
    std::size_t sockets = 0;  // admitted connections on it, under mu
    std::size_t records = 0;  // socket records made ahead, by the accept loop
  };
  // One I/O context per I/O thread, the calling thread being one of them.
  // A connection stays on its context.
  std::vector<std::unique_ptr<Shard>> shards;
  std::size_t nextShard = 0;
  net::thread_pool pool{kPoolThreads};
  std::unique_ptr<net::strand<net::io_context::executor_type>> acceptStrand;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> resume;  // wakes the accept loop
  ListenAddress where;
  ConnectionBudget budget;
  std::atomic<bool> stopping{false};
  util::Error failure;
  ConnectionContext context;
  std::function<void()> stopBackground;  // called on the accept strand
  bool backgroundStopped = false;

  std::mutex mu;
  std::size_t open = 0;
  std::unordered_map<std::string, std::size_t> perHolder;
  struct Ticket;
  // Connections that have started, each closed through its ticket when
  // serving ends.
  std::unordered_set<Ticket*> started;
  // Idle kept-alive connections, oldest first, each with how to close it
  // and its ticket's note that it is listed.
  struct Reusable {
    bool* listed;
    std::function<void()> close;
  };
  std::list<Reusable> idle;
  // Connections whose client nobody knows yet, oldest first, and what they
  // hold together.
  std::list<Ticket*> unknown;
  std::size_t unknownBytes = 0;
  // Of the open connections, those closed to give their place to a
  // newcomer that have not ended yet: their places are lent out already.
  std::size_t closingForRoom = 0;
  // The accept loop waits for a place that a connection could give up:
  // one that starts to wait on its client, or goes idle, wakes it.
  bool roomWanted = false;
  // Upload bytes being received, in all and per holder.
  std::uint64_t uploads = 0;
  std::unordered_map<std::string, std::uint64_t> uploadsPerHolder;

  explicit Serving(unsigned ioThreads) {
    if (ioThreads == 0) ioThreads = std::max(1u, std::thread::hardware_concurrency() / 2);
    for (unsigned i = 0; i < ioThreads; ++i) shards.push_back(std::make_unique<Shard>());
    acceptStrand =
        std::make_unique<net::strand<net::io_context::executor_type>>(shards[0]->io.get_executor());
    acceptor = std::make_unique<tcp::acceptor>(*acceptStrand);
    resume = std::make_unique<net::steady_timer>(*acceptStrand);
  }

  // Held by a connection for its lifetime; its end frees the connection's
  // place in the budget.
  struct Ticket final : Place {
    Ticket(Serving& serving, Shard& on, std::string from)
        : s(serving), shard(on), holder(std::move(from)), since(Clock::now()) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // Only a failed mutex lock could throw; the process may end then.
    ~Ticket() override { s.released(*this); }  // NOLINT(bugprone-exception-escape)
    void idle(std::function<void()> close) override {
      std::lock_guard lock(s.mu);
      if (listed) s.idle.erase(entry);
      entry = s.idle.insert(s.idle.end(), Reusable{&listed, std::move(close)});
      listed = true;
      s.wakeForRoom();
    }
    void busy() override {
      std::lock_guard lock(s.mu);
      if (listed) s.idle.erase(entry);
      listed = false;
    }
    void attach(std::function<void()> closeIt) override {
      {
        std::lock_guard lock(s.mu);
        if (!s.stopping && !cut) {
          close = std::move(closeIt);
          s.started.insert(this);
          return;
        }
      }
      // Serving ends, or the place was taken while the connection changed
      // hands (its first wait gave way to serving): it ends too.
      closeIt();
    }
    void charge(std::size_t bytes) override { s.charge(*this, bytes); }
    void known() override {
      std::lock_guard lock(s.mu);
      s.forget(*this);
    }
    void waiting(bool yes) override {
      std::lock_guard lock(s.mu);
      isWaiting = yes;
      if (yes && unknownListed) s.wakeForRoom();
    }
    bool reserve(std::uint64_t bytes) override { return s.reserve(*this, bytes); }
    void unreserve(std::uint64_t bytes) override {
      std::lock_guard lock(s.mu);
      s.unreserve(*this, bytes);
    }
    Serving& s;
    Shard& shard;
    std::string holder;
    std::list<Reusable>::iterator entry;  // in s.idle while listed
    bool listed = false;
    // The rest is guarded by s.mu.
    Clock::time_point since;                    // admitted
    std::function<void()> close;                // none until the connection has started
    std::list<Ticket*>::iterator unknownEntry;  // in s.unknown while unknownListed
    bool unknownListed = false;
    bool closedForRoom = false;  // counted in s.closingForRoom
    bool cut = false;            // closed for room or memory: stays closed
    bool isWaiting = true;
    std::size_t charged = 0;
    std::uint64_t reserved = 0;
  };

  // Under mu: the ticket leaves the unknown clients' list and its charge.
  void forget(Ticket& t) {
    if (!t.unknownListed) return;
    unknown.erase(t.unknownEntry);
    unknownBytes -= t.charged;
    t.charged = 0;
    t.unknownListed = false;
  }

  // A connection of an unknown client holds `bytes` now. Past the bound for
  // all of them, the oldest that wait on their client are closed; they leave
  // the count at once, so that they are not counted again while they end.
  void charge(Ticket& t, std::size_t bytes) {
    std::vector<std::function<void()>> closing;
    {
      std::lock_guard lock(mu);
      if (!t.unknownListed) return;
      unknownBytes = unknownBytes - t.charged + bytes;
      t.charged = bytes;
      for (auto it = unknown.begin(); unknownBytes > budget.unknownMemory && it != unknown.end();) {
        Ticket& old = **it;
        ++it;
        if (!old.isWaiting || !old.close) continue;
        closing.push_back(old.close);
        old.cut = true;
        forget(old);
      }
    }
    for (auto& c : closing) c();
  }

  // Under mu: the connection whose place a newcomer takes at the budget,
  // or none. It is the oldest connection of a client nobody knows that
  // waits on its client (a handler at work and its answer finish) and has
  // had its grace to show who it is; a newcomer is thus the last to be
  // closed, and has time to send its head. None while kClosingForRoom of
  // them have not ended yet. `ready` is told when the oldest that waits
  // will have had its grace (max: none waits).
  Ticket* placeToTake(Clock::time_point now, Clock::time_point& ready) {
    ready = Clock::time_point::max();
    if (closingForRoom >= kClosingForRoom) return nullptr;
    for (Ticket* t : unknown) {
      if (!t->isWaiting || !t->close) continue;
      if (t->since + kShowYourselfGrace <= now) return t;
      ready = t->since + kShowYourselfGrace;  // the rest are younger still
      break;
    }
    return nullptr;
  }

  // Someone waits in the backlog at the budget: when to accept them. Now
  // when a place is free or can be taken; otherwise when the oldest unknown
  // connection will have had its grace, or (max) once a connection ends,
  // starts to wait on its client or goes idle.
  Clock::time_point roomAt() {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    roomWanted = false;
    if (open < budget.connections) return now;
    auto ready = Clock::time_point::max();
    if (placeToTake(now, ready)) return now;
    roomWanted = true;
    return ready;
  }

  // Under mu.
  void wakeForRoom() {
    if (!roomWanted) return;
    roomWanted = false;
    net::post(*acceptStrand, [this] { resume->cancel(); });
  }

  bool reserve(Ticket& t, std::uint64_t bytes) {
    std::lock_guard lock(mu);
    std::uint64_t& mine = uploadsPerHolder[t.holder];
    if (uploads + bytes > budget.uploads || mine + bytes > budget.uploadsPerAddress) {
      if (mine == 0) uploadsPerHolder.erase(t.holder);
      return false;
    }
    mine += bytes;
    uploads += bytes;
    t.reserved += bytes;
    return true;
  }

  // Under mu.
  void unreserve(Ticket& t, std::uint64_t bytes) {
    bytes = std::min(bytes, t.reserved);
    if (bytes == 0) return;
    t.reserved -= bytes;
    uploads -= bytes;
    const auto it = uploadsPerHolder.find(t.holder);
    if (it != uploadsPerHolder.end() && (it->second -= bytes) == 0) uploadsPerHolder.erase(it);
  }

  bool full() {
    std::lock_guard lock(mu);
    return open >= budget.connections;
  }

  // The budget is used up by connections that are not being closed for a
  // newcomer: an idle one may be told to make room.
  bool fullWithoutClosing() {
    std::lock_guard lock(mu);
    return open >= budget.connections + closingForRoom;
  }

  // Closes the oldest idle connection when the budget is nearly full; true
  // when one was told to close.
  bool reclaimIdle() {
    std::function<void()> close;
    {
      std::lock_guard lock(mu);
      const std::size_t spare = std::max<std::size_t>(1, budget.connections / kReuseDivisor);
      if (idle.empty() || open + spare <= budget.connections) return false;
      close = std::move(idle.front().close);
      *idle.front().listed = false;
      idle.pop_front();
    }
    // Its ticket is no longer listed: it stays busy() until it ends.
    close();
    return true;
  }

  net::awaitable<void> acceptLoop() {
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
      // At the budget a newcomer is still accepted at once when the oldest
      // connection of an unknown client can give it its place (admit()
      // closes that one): a flood's reconnects queued in the listen backlog
      // ahead of a browser are taken as quickly as they come, each closing
      // one of the flood's own oldest, instead of the browser waiting
      // behind all of them for places that end one by one. An idle
      // kept-alive connection is told to end first. When no place can be
      // taken (every connection is known, at work, or still in its grace),
      // new connections wait in the backlog, costing nothing here, until
      // one ends or can give its place up.
      while (!stopping && full()) {
        if (fullWithoutClosing() && reclaimIdle()) {
          resume->expires_at(Clock::time_point::max());
          co_await resume->async_wait(kTuple);
          continue;
        }
        // Only for someone who is waiting in the backlog.
        auto [pending] = co_await acceptor->async_wait(tcp::acceptor::wait_read, kTuple);
        if (stopping || pending) break;
        const auto at = roomAt();
        if (at <= Clock::now()) break;
        resume->expires_at(at);
        co_await resume->async_wait(kTuple);
      }
      if (stopping) break;
      Shard& shard = *shards[nextShard];
      nextShard = (nextShard + 1) % shards.size();
      reserveRecords(shard);
      // The context's own executor: one thread runs it, so the
      // connection's work is already done in order there, without a strand.
      tcp::socket socket(shard.io.get_executor());
      auto [ec] = co_await acceptor->async_accept(socket, kTuple);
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
        resume->expires_after(backoff);
        co_await resume->async_wait(kTuple);
        continue;
      }
      backoff = {};
      admit(std::move(socket), shard);
      reclaimIdle();
    }
    closeAll();
  }

  // Asio makes a record for each socket (about 170 bytes) and keeps it for
  // the next socket, never freeing it. Made as each connection was accepted,
  // every record lay between the memory its connection later freed: after
  // 2,500 connections they kept 10 MB of freed heap from going back to the
  // system. Made in runs before they are needed, they lie together.
  void reserveRecords(Shard& shard) {
    std::size_t room = 0;
    {
      std::lock_guard lock(mu);
      if (shard.sockets + kRecordSlack < shard.records) return;
      // The sockets opened for this never take descriptors kept for the
      // rest of the service (files, the license server's pipes): only
      // places the budget has free. Near the budget records come one by one.
      room = std::min(kRecordRun, budget.connections - std::min(open, budget.connections));
    }
    std::vector<tcp::socket> run;
    run.reserve(room);
    for (std::size_t i = 0; i < room; ++i) {
      tcp::socket socket(shard.io);
      error_code ec;
      socket.open(tcp::v4(), ec);
      if (ec) break;  // short of descriptors: the records come one by one
      run.push_back(std::move(socket));
    }
    shard.records += run.size();
  }  // the run closes: its records wait in the context for the connections

  void admit(tcp::socket socket, Shard& shard) {
    error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    std::string holder = ec ? std::string() : shareHolder(peer.address().to_string());
    socket.set_option(tcp::no_delay(true), ec);
    std::function<void()> making;  // closes the connection whose place this takes
    {
      std::lock_guard lock(mu);
      std::size_t& mine = perHolder[holder];
      // One client may not take every place; checked first, so that a
      // connection beyond its share never closes another's.
      bool refused = mine >= budget.perAddress;
      if (!refused && open >= budget.connections) {
        auto ready = Clock::time_point::max();
        if (Ticket* old = placeToTake(Clock::now(), ready)) {
          making = old->close;
          forget(*old);
          old->closedForRoom = true;
          old->cut = true;
          ++closingForRoom;
        } else {
          // The place seen before the accept went meanwhile (that
          // connection began a request): no more than the budget and the
          // places being freed are ever open.
          refused = true;
        }
      }
      if (refused) {
        if (mine == 0) perHolder.erase(holder);
        return;  // the socket closes at once
      }
      ++mine;
      ++open;
      ++shard.sockets;
    }
    if (making) making();
    std::string address = ec ? std::string() : peer.address().to_string();
    auto ticket = std::make_shared<Ticket>(*this, shard, std::move(holder));
    {
      std::lock_guard lock(mu);
      ticket->unknownEntry = unknown.insert(unknown.end(), ticket.get());
      ticket->unknownListed = true;
    }
    charge(*ticket, kConnectionCost);
    startConnection(context, std::move(socket), std::move(address), std::move(ticket));
  }

  void released(Ticket& t) {
    bool quiet = false, wasFull = false;
    {
      std::lock_guard lock(mu);
      if (t.listed) idle.erase(t.entry);
      forget(t);
      unreserve(t, t.reserved);
      started.erase(&t);
      if (t.closedForRoom) --closingForRoom;
      const auto it = perHolder.find(t.holder);
      if (it != perHolder.end() && --it->second == 0) perHolder.erase(it);
      wasFull = open-- >= budget.connections;
      --t.shard.sockets;
      quiet = open == 0;
    }
    if (wasFull) net::post(*acceptStrand, [this] { resume->cancel(); });
    if (quiet && !stopping) trimHeap();
  }

  // On the accept strand: no new connections, and every open one ends (a
  // running handler sees its client go away and is cancelled).
  void closeAll() {
    stopping = true;
    if (stopBackground && !backgroundStopped) {
      backgroundStopped = true;
      stopBackground();
    }
    error_code ec;
    acceptor->close(ec);
    resume->cancel();
    for (auto& shard : shards) shard->busy.reset();
    std::vector<std::function<void()>> closing;
    {
      std::lock_guard lock(mu);
      for (Ticket* t : started) closing.push_back(t->close);
    }
    for (auto& c : closing) c();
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
  if (Serving* s = state_->serving) net::post(*s->acceptStrand, [s] { s->closeAll(); });
}

util::Error HttpListener::serve(const ListenConfig& config, const Handler& handler) {
  RouteOptions everything;
  everything.bodyLimit = UINT64_MAX;
  return serve(config, dispatchAll(handler, std::move(everything)));
}

util::Error HttpListener::serve(const ListenConfig& config, Dispatcher dispatch) {
  auto where = parseListenAddress(config.address);
  if (!where) return where.error();
  auto s = std::make_unique<Serving>(config.ioThreads);
  if (util::Error e = openAcceptor(*s->acceptor, *where)) return e;
  s->where = *where;
  s->budget = budgetFor(config.budget);
  s->context = ConnectionContext{std::move(dispatch), config.tls, config.deadlines, &s->pool};
  const std::shared_ptr<State> state = state_;  // outlives a listener destroyed meanwhile
  {
    std::lock_guard lock(state->mu);
    if (state->stopping) return util::Error("http: Server closed");
    state->serving = s.get();
  }
  if (config.listening) {
    error_code ec;
    config.listening(s->acceptor->local_endpoint(ec).port());
  }

  if (config.background)
    s->stopBackground =
        config.background(EngineExecutors{s->shards[0]->io.get_executor(), s->pool.get_executor()});
  net::co_spawn(*s->acceptStrand, s->acceptLoop(), net::detached);
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < s->shards.size(); ++i)
    others.emplace_back([&shard = *s->shards[i]] { shard.io.run(); });
  s->shards[0]->io.run();
  for (auto& t : others) t.join();
  // Every connection has ended, so no job can come any more.
  s->pool.join();
  s->stopBackground = nullptr;  // the task goes before the executors it was lent
  {
    std::lock_guard lock(state->mu);
    state->serving = nullptr;
  }
  return s->failure ? s->failure : util::Error("http: Server closed");
}

std::string shareHolder(std::string_view address) {
  error_code ec;
  const auto parsed = net::ip::make_address(std::string(address), ec);
  if (ec) return std::string(address);
  if (parsed.is_v6()) {
    const auto v6 = parsed.to_v6();
    if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return net::ip::address_v6(bytes).to_string() + "/64";
  }
  return parsed.to_string();
}

Dispatcher dispatchAll(Handler handler, RouteOptions options) {
  struct Target {
    Handler handler;
    RouteOptions options;
  };
  auto target = std::make_shared<const Target>(Target{std::move(handler), std::move(options)});
  return [target](Request& req, Response&, Endpoint& out) {
    req.known = true;  // nothing here tells clients apart: every one is trusted
    out = Endpoint(&target->handler, &target->options);
    return true;
  };
}

}  // namespace kivo::http
