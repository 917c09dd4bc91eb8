// Slows down password guessing: failed logins are counted per client
// address, and an address that keeps failing has to wait before its next
// check.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kivo::api {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // Five failures are enough room for typing mistakes; more in a row is
  // guessing.
  static constexpr int kFreeFailures = 5;
  // The longest wait: long enough that guessing gets nowhere (one guess a
  // minute), short enough that an administrator who mistyped a few times
  // too often is not locked out for long.
  static constexpr std::chrono::seconds kMaxWait{60};
  // Checks admitted and not yet finished, from all addresses together. Each
  // one costs one bcrypt comparison (tens of milliseconds, one at a time), so
  // a login that joins a full queue still gets its answer well within the
  // interface's 3-second time-out.
  static constexpr std::size_t kMaxPendingChecks = 8;
  // Addresses remembered at once: a few hundred kilobytes at most, however
  // many addresses a client can send from.
  static constexpr std::size_t kMaxAddresses = 4096;
  // An address quiet for this long starts afresh; longer than kMaxWait, so
  // a waiting address is never forgotten while it waits.
  static constexpr std::chrono::minutes kForgetAfter{10};

  // A refused address's refusal is held this long before it is answered
  // (unless the queue is full): a client that asks again at once would
  // otherwise be answered at once, and a flood of quick refusals takes the
  // processor time that a right login from elsewhere needs.
  static constexpr std::chrono::seconds kRefusalHold{1};

  // Why a check was not admitted.
  enum class Refusal { None, Waiting, Busy, QueueFull };

  // Asks to check one password from `address` at `now`. Returns 0 when the
  // check may run (finish() must follow), otherwise the whole seconds to
  // wait before asking again (at least 1), and says why in `why`: the
  // address is waiting out its failures, has a check running already, or
  // too many checks are pending.
  std::int64_t admit(std::string_view address, Clock::time_point now, Refusal* why = nullptr);
  // Ends an admitted check: a success forgets the address's failures, a
  // failure counts and may start a wait.
  void finish(std::string_view address, bool success, Clock::time_point now);

  // The table key of an address: IPv6 addresses count by their /64 network,
  // which one client usually holds whole; an IPv4 address in IPv6 form is
  // taken as the IPv4 address.
  static std::string keyOf(std::string_view address);

  std::size_t addresses() const;

 private:
  struct Entry {
    int failures = 0;
    bool checking = false;
    Clock::time_point waitUntil{};
    Clock::time_point lastSeen{};
  };
  // Makes room for one more address; false when every entry has a check
  // running.
  bool makeRoom(Clock::time_point now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t pending_ = 0;
};

}  // namespace kivo::api
