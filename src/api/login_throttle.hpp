// Slows down password guessing. Checks are admitted at once or refused with
// a wait; nothing here ever blocks.
//
// Two lanes:
//  - a browser that signed in before (it carries a valid device cookie) is
//    counted by its device: its checks never queue behind unknown clients',
//    a stolen device cookie can only make that device wait, and all devices
//    together get no more checks than all unknown clients together;
//  - every other client is counted by its address (IPv6 by /64) and, with
//    Scope::Everyone, by what all unknown clients do together: at most one
//    check at a time, one a second on average, and after a long run of
//    failures all of them wait together.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kivo::api {

// A wait as the whole seconds a client is told (Retry-After): rounded up,
// and never 0, so a client that comes back at once is still refused.
inline std::int64_t ceilSeconds(std::chrono::steady_clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  return std::max<std::int64_t>(1, s.count() + (s < d ? 1 : 0));
}

// One lane's run of failed password checks (an address, a device, an
// account name): five are free, enough room for typing mistakes; from the
// fifth in a row each failure starts a wait of 1, 2, 4, ... seconds, up to a
// minute: long enough that guessing gets nowhere (one guess a minute), short
// enough that an administrator who mistyped a few times too often is not
// locked out for long. One check of a lane runs at a time.
struct FailureRun {
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kMaxWait{60};
  // A lane quiet for this long starts afresh; longer than kMaxWait, so it
  // is never forgotten while it waits.
  static constexpr std::chrono::minutes kForgetAfter{10};

  int failures = 0;
  bool checking = false;
  Clock::time_point waitUntil{};
  Clock::time_point lastSeen{};

  bool waiting(Clock::time_point now) const { return now < waitUntil; }
  // The whole seconds left of the wait (call while waiting()).
  std::int64_t secondsLeft(Clock::time_point now) const { return ceilSeconds(waitUntil - now); }
  void start(Clock::time_point now) {
    checking = true;
    lastSeen = now;
  }
  // Ends the running check; a failure counts and may start a wait.
  void end(bool success, Clock::time_point now);
  // Nothing left to serve: no check running, no wait, quiet long enough.
  bool forgettable(Clock::time_point now) const {
    return !checking && now >= waitUntil && now - lastSeen >= kForgetAfter;
  }
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // Everyone: the bounds over all unknown clients apply as well (logins,
  // password changes). PerAddress: each address's own failures count, and of
  // the bounds over all only the run of failures in a row (the metrics
  // token: a scraper's requests are never queued or rationed, but guesses
  // spread over many addresses still end in a wait for all).
  enum class Scope { Everyone, PerAddress };

  static constexpr int kFreeFailures = FailureRun::kFreeFailures;
  static constexpr std::chrono::seconds kMaxWait = FailureRun::kMaxWait;

  // Unknown clients together. A run this long of failures with no success
  // between is guessing from many addresses, not people mistyping.
  static constexpr int kSharedFreeFailures = 100;
  // Then all unknown clients wait, from one minute up to five: the rate
  // falls to one guess in five minutes, while a known browser is unaffected.
  static constexpr std::chrono::seconds kSharedFirstWait{60};
  static constexpr std::chrono::seconds kSharedMaxWait{300};
  // A little under one failed check a second, with a small burst for people
  // who mistype a few times in quick succession: however many addresses
  // guess, they get no more between them, and even a minute that starts
  // with the whole burst averages under one a second. A check that succeeds
  // is given back.
  static constexpr int kSharedBurst = 10;
  static constexpr std::chrono::milliseconds kSharedRefill{1250};
  // Unknown checks running at once: one, so a known browser's check finds
  // at most one other ahead of it.
  static constexpr std::size_t kMaxUnknownChecks = 1;
  // Known devices' checks running at once: each device one, and only a few
  // devices ever sign in.
  static constexpr std::size_t kMaxDeviceChecks = 4;
  // Known devices together get what unknown clients together get (the same
  // burst and refill, a bucket of their own): whoever holds many device
  // cookies (made with many correct logins) guesses no faster through them
  // than from one address, while one browser's mistyping is never held up.
  static constexpr int kDeviceBurst = kSharedBurst;
  static constexpr std::chrono::milliseconds kDeviceRefill = kSharedRefill;

  // Entries remembered at once: a few hundred kilobytes at most, however
  // many addresses or device cookies a client can send. Past the address
  // bound, new addresses share one entry (and so its waits).
  static constexpr std::size_t kMaxAddresses = 4096;
  // Devices: as many as the cookie store remembers.
  static constexpr std::size_t kMaxDevices = 64;
  static constexpr std::chrono::minutes kForgetAfter = FailureRun::kForgetAfter;

  // A refusal is held this long before it is answered (on the connection's
  // timer): a client that asks again at once would otherwise be answered at
  // once, and a flood of quick refusals takes the processor time that a
  // right login needs.
  static constexpr std::chrono::seconds kRefusalHold{1};

  // Why a check was not admitted.
  enum class Refusal {
    None,
    Waiting,     // the address (or device) is waiting out its failures
    Busy,        // the address (or device) has a check running already
    QueueFull,   // as many checks as allowed are running in its lane
    AllWaiting,  // unknown clients failed too often together
    Rate,        // unknown clients (or known devices) used up their checks for now
  };

  // Who asks: the client's address and, when it carries a valid device
  // cookie, that device's id ("" otherwise).
  struct Client {
    std::string_view address;
    std::string_view device;
  };

  // The outcome of admit(): `wait` is 0 when the check may run (finish()
  // must follow with this value), otherwise the whole seconds to wait
  // before asking again (at least 1), with the reason.
  struct Admission {
    std::int64_t wait = 0;
    Refusal why = Refusal::None;
    std::string key;  // the entry that counts the outcome
    bool device = false;
    bool admitted() const { return wait == 0; }
  };

  explicit LoginThrottle(Scope scope = Scope::Everyone);

  Admission admit(const Client& who, Clock::time_point now);
  // Ends an admitted check: a success forgets the entry's failures (and,
  // with Scope::Everyone, the unknown clients' run of failures); a failure
  // counts and may start a wait.
  void finish(const Admission& admitted, bool success, Clock::time_point now);

  // The table key of an address: IPv6 addresses count by their /64 network,
  // which one client usually holds whole; an IPv4 address in IPv6 form is
  // taken as the IPv4 address.
  static std::string keyOf(std::string_view address);

  std::size_t addresses() const;
  std::size_t devices() const;
  // Whether unknown clients are all made to wait now (the shared back-off).
  bool everyoneWaiting(Clock::time_point now) const;

 private:
  using Entry = FailureRun;
  using Table = std::unordered_map<std::string, Entry>;

  Admission admitDevice(const Client& who, Clock::time_point now);
  Admission admitUnknown(const Client& who, Clock::time_point now);
  // Whether `table` may take one more entry, after forgetting quiet ones.
  // Forgetting walks the whole table, so it is tried at most once a second.
  bool roomIn(Table& table, std::size_t bound, Clock::time_point& nextSweep, Clock::time_point now);
  Entry* find(const Admission& a);

  const Scope scope_;
  mutable std::mutex mu_;
  Table addresses_;
  Entry shared_;  // every address that found the table full
  Table devices_;
  std::size_t unknownChecks_ = 0;
  std::size_t deviceChecks_ = 0;
  int unknownFailuresInRow_ = 0;
  Clock::time_point allWaitUntil_{};
  // A token bucket: what is left of the burst, as of when.
  struct Bucket {
    double tokens;
    Clock::time_point at{};
    // Takes one check; false with the wait in `wait` when none is left.
    bool take(int burst, Clock::duration refill, Clock::time_point now, std::int64_t& wait);
    void giveBack(int burst) { tokens = std::min<double>(burst, tokens + 1); }
  };
  Bucket unknownBucket_{kSharedBurst};
  Bucket deviceBucket_{kDeviceBurst};
  Clock::time_point nextAddressSweep_{};
  Clock::time_point nextDeviceSweep_{};
};

}  // namespace kivo::api
