#include "api/account_lane.hpp"

#include <algorithm>

#include "api/accounts.hpp"
#include "api/login_throttle.hpp"

namespace kivo::api {

namespace {

using namespace std::chrono;

// No account name holds a blank.
constexpr std::string_view kInvalidKey = " invalid";

}  // namespace

AccountLane::Admission AccountLane::admit(std::string_view name, Clock::time_point now) {
  std::scoped_lock lock(mu_);
  // A name no account can have shares one entry: the table holds short
  // keys only, whatever a client sends.
  std::string key = validAccountName(name) ? std::string(name) : std::string(kInvalidKey);
  auto it = names_.find(key);
  if (it == names_.end()) {
    if (names_.size() >= kMaxNames && now >= nextSweep_) {
      nextSweep_ = now + seconds(1);
      std::erase_if(names_, [now](const auto& kv) {
        const Entry& e = kv.second;
        return !e.checking && now >= e.waitUntil && now - e.lastSeen >= kForgetAfter;
      });
    }
    if (names_.size() >= kMaxNames) return {};
    it = names_.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  if (now < e.waitUntil) return {.wait = ceilSeconds(e.waitUntil - now), .key = {}};
  // One check of a name at a time: a burst from many addresses is one guess.
  if (e.checking) return {.wait = 1, .key = {}};
  e.checking = true;
  e.lastSeen = now;
  return {.wait = 0, .key = std::move(key)};
}

void AccountLane::finish(const Admission& admitted, bool success, Clock::time_point now) {
  std::scoped_lock lock(mu_);
  const auto it = names_.find(admitted.key);
  if (!admitted.admitted() || admitted.key.empty() || it == names_.end()) return;
  Entry& e = it->second;
  e.checking = false;
  e.lastSeen = now;
  if (success) {
    names_.erase(it);
    return;
  }
  if (++e.failures >= kFreeFailures) {
    // 1, 2, 4, ... seconds from the fifth failure in a row, up to the cap.
    const int doublings = std::min(e.failures - kFreeFailures, 7);
    e.waitUntil = now + std::min<Clock::duration>(seconds(std::int64_t{1} << doublings), kMaxWait);
  }
}

void AccountLane::cancel(const Admission& admitted) {
  std::scoped_lock lock(mu_);
  const auto it = names_.find(admitted.key);
  if (admitted.admitted() && !admitted.key.empty() && it != names_.end())
    it->second.checking = false;
}

std::size_t AccountLane::names() const {
  std::scoped_lock lock(mu_);
  return names_.size();
}

}  // namespace kivo::api
