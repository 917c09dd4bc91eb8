#include "api/login_throttle.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace kivo::api {

namespace {

std::int64_t ceilSeconds(LoginThrottle::Clock::duration d) {
  using namespace std::chrono;
  const auto s = duration_cast<seconds>(d);
  return std::max<std::int64_t>(1, s.count() + (s < d ? 1 : 0));
}

}  // namespace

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

std::int64_t LoginThrottle::admit(std::string_view address, Clock::time_point now, Refusal* why) {
  const auto refuse = [why](Refusal reason, std::int64_t seconds) {
    if (why) *why = reason;
    return seconds;
  };
  std::string key = keyOf(address);
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    Entry& e = it->second;
    if (now < e.waitUntil) return refuse(Refusal::Waiting, ceilSeconds(e.waitUntil - now));
    if (e.checking) return refuse(Refusal::Busy, 1);
  }
  if (pending_ >= kMaxPendingChecks) return refuse(Refusal::QueueFull, 1);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxAddresses && !makeRoom(now)) return refuse(Refusal::QueueFull, 1);
    it = entries_.emplace(std::move(key), Entry{}).first;
  }
  it->second.checking = true;
  it->second.lastSeen = now;
  ++pending_;
  return refuse(Refusal::None, 0);
}

void LoginThrottle::finish(std::string_view address, bool success, Clock::time_point now) {
  std::lock_guard lk(mu_);
  const auto it = entries_.find(keyOf(address));
  if (it == entries_.end() || !it->second.checking) return;
  --pending_;
  Entry& e = it->second;
  if (success) {
    entries_.erase(it);
    return;
  }
  e.checking = false;
  e.lastSeen = now;
  ++e.failures;
  if (e.failures >= kFreeFailures) {
    // 1, 2, 4, ... seconds; the shift stops growing once past the cap.
    const int doublings = std::min(e.failures - kFreeFailures, 7);
    e.waitUntil = now + std::min<Clock::duration>(
                            std::chrono::seconds(std::int64_t{1} << doublings), kMaxWait);
  }
}

bool LoginThrottle::makeRoom(Clock::time_point now) {
  std::erase_if(entries_, [now](const auto& kv) {
    const Entry& e = kv.second;
    return !e.checking && now >= e.waitUntil && now - e.lastSeen >= kForgetAfter;
  });
  if (entries_.size() < kMaxAddresses) return true;
  // Still full: the address seen longest ago goes, so the table stays
  // bounded even under addresses that never go quiet.
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (!it->second.checking &&
        (oldest == entries_.end() || it->second.lastSeen < oldest->second.lastSeen))
      oldest = it;
  if (oldest == entries_.end()) return false;
  entries_.erase(oldest);
  return true;
}

std::size_t LoginThrottle::addresses() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace kivo::api
