#include "api/login_throttle.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace kivo::api {

namespace {

using namespace std::chrono;

// No address's text starts with a blank, so this key names no address.
constexpr std::string_view kSharedKey = " shared";

LoginThrottle::Admission refuse(LoginThrottle::Refusal why, std::int64_t seconds) {
  LoginThrottle::Admission a;
  a.why = why;
  a.wait = std::max<std::int64_t>(1, seconds);
  return a;
}

}  // namespace

void FailureRun::end(bool success, Clock::time_point now) {
  checking = false;
  lastSeen = now;
  if (success || ++failures < kFreeFailures) return;
  // The shift stops growing once past the cap.
  const int doublings = std::min(failures - kFreeFailures, 7);
  waitUntil = now + std::min<Clock::duration>(seconds(std::int64_t{1} << doublings), kMaxWait);
}

LoginThrottle::LoginThrottle(Scope scope) : scope_(scope) {}

bool LoginThrottle::Bucket::take(int burst, Clock::duration refill, Clock::time_point now,
                                 std::int64_t& wait) {
  // Callers' clocks may interleave slightly out of order; time never runs
  // backwards for the bucket.
  if (at == Clock::time_point{}) at = now;
  if (now > at) {
    tokens = std::min<double>(burst, tokens + duration<double>(now - at) / refill);
    at = now;
  }
  if (tokens < 1) {
    wait = ceilSeconds(duration_cast<Clock::duration>((1 - tokens) * refill));
    return false;
  }
  tokens -= 1;
  return true;
}

std::string LoginThrottle::keyOf(std::string_view address) {
  std::string text(address);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, text.c_str(), &a6) != 1) return text;
  char buf[INET6_ADDRSTRLEN];
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    if (::inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf)) return buf;
    return text;
  }
  std::memset(&a6.s6_addr[8], 0, 8);
  if (!::inet_ntop(AF_INET6, &a6, buf, sizeof buf)) return text;
  return std::string(buf) + "/64";
}

LoginThrottle::Admission LoginThrottle::admit(const Client& who, Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (!who.device.empty()) return admitDevice(who, now);
  return admitUnknown(who, now);
}

LoginThrottle::Admission LoginThrottle::admitDevice(const Client& who, Clock::time_point now) {
  std::string key(who.device);
  auto it = devices_.find(key);
  if (it != devices_.end()) {
    const Entry& e = it->second;
    if (e.waiting(now)) return refuse(Refusal::Waiting, e.secondsLeft(now));
    if (e.checking) return refuse(Refusal::Busy, 1);
  }
  if (deviceChecks_ >= kMaxDeviceChecks) return refuse(Refusal::QueueFull, 1);
  if (it == devices_.end()) {
    // Only successful logins make devices, so a full table means stolen or
    // many old cookies: such a device is one more unknown client.
    if (!roomIn(devices_, kMaxDevices, nextDeviceSweep_, now)) return admitUnknown(who, now);
    it = devices_.emplace(key, Entry{}).first;
  }
  if (std::int64_t wait = 0; !deviceBucket_.take(kDeviceBurst, kDeviceRefill, now, wait))
    return refuse(Refusal::Rate, wait);
  it->second.start(now);
  ++deviceChecks_;
  Admission a;
  a.key = std::move(key);
  a.device = true;
  return a;
}

LoginThrottle::Admission LoginThrottle::admitUnknown(const Client& who, Clock::time_point now) {
  std::string key = keyOf(who.address);
  auto it = addresses_.find(key);
  const bool known = it != addresses_.end();
  const bool shared = !known && !roomIn(addresses_, kMaxAddresses, nextAddressSweep_, now);
  if (known || shared) {
    const Entry& e = shared ? shared_ : it->second;
    if (e.waiting(now)) return refuse(Refusal::Waiting, e.secondsLeft(now));
    if (e.checking) return refuse(Refusal::Busy, 1);
  }
  if (now < allWaitUntil_) return refuse(Refusal::AllWaiting, ceilSeconds(allWaitUntil_ - now));
  if (scope_ == Scope::Everyone) {
    if (unknownChecks_ >= kMaxUnknownChecks) return refuse(Refusal::QueueFull, 1);
    std::int64_t wait = 0;
    if (!unknownBucket_.take(kSharedBurst, kSharedRefill, now, wait))
      return refuse(Refusal::Rate, wait);
  }
  Entry& e = shared ? shared_ : known ? it->second : addresses_.emplace(key, Entry{}).first->second;
  e.start(now);
  ++unknownChecks_;
  Admission a;
  a.key = shared ? std::string(kSharedKey) : std::move(key);
  return a;
}

LoginThrottle::Entry* LoginThrottle::find(const Admission& a) {
  if (a.device) {
    const auto it = devices_.find(a.key);
    return it == devices_.end() ? nullptr : &it->second;
  }
  if (a.key == kSharedKey) return &shared_;
  const auto it = addresses_.find(a.key);
  return it == addresses_.end() ? nullptr : &it->second;
}

void LoginThrottle::finish(const Admission& admitted, bool success, Clock::time_point now) {
  std::lock_guard lk(mu_);
  Entry* e = find(admitted);
  if (!admitted.admitted() || !e || !e->checking) return;
  --(admitted.device ? deviceChecks_ : unknownChecks_);
  e->end(success, now);
  if (success) {
    if (admitted.device)
      devices_.erase(admitted.key);
    else if (e == &shared_)
      shared_ = Entry{};
    else
      addresses_.erase(admitted.key);
    // A right password was no guess: its check is given back, so people
    // signing in never use up what guessing is allowed.
    if (admitted.device)
      deviceBucket_.giveBack(kDeviceBurst);
    else if (scope_ == Scope::Everyone)
      unknownBucket_.giveBack(kSharedBurst);
    // Whoever knows the password ends the run: the failures before it were
    // not enough to tell guessing from a busy morning.
    unknownFailuresInRow_ = 0;
    allWaitUntil_ = {};
    return;
  }
  if (admitted.device) return;
  if (++unknownFailuresInRow_ >= kSharedFreeFailures) {
    const int doublings = std::min(unknownFailuresInRow_ - kSharedFreeFailures, 3);
    allWaitUntil_ =
        now + std::min<Clock::duration>(kSharedFirstWait * (1 << doublings), kSharedMaxWait);
  }
}

bool LoginThrottle::roomIn(Table& table, std::size_t bound, Clock::time_point& nextSweep,
                           Clock::time_point now) {
  if (table.size() < bound) return true;
  if (now < nextSweep) return false;
  nextSweep = now + seconds(1);
  // Only entries with nothing left to serve go: an entry still waiting out
  // its failures stays however full the table is.
  std::erase_if(table, [now](const auto& kv) { return kv.second.forgettable(now); });
  return table.size() < bound;
}

bool LoginThrottle::everyoneWaiting(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  return now < allWaitUntil_;
}

std::size_t LoginThrottle::addresses() const {
  std::lock_guard lk(mu_);
  return addresses_.size();
}

std::size_t LoginThrottle::devices() const {
  std::lock_guard lk(mu_);
  return devices_.size();
}

}  // namespace kivo::api
