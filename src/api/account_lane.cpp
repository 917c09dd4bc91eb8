#include "api/account_lane.hpp"

#include "api/accounts.hpp"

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
      std::erase_if(names_, [now](const auto& kv) { return kv.second.forgettable(now); });
    }
    if (names_.size() >= kMaxNames) return {};
    it = names_.emplace(key, FailureRun{}).first;
  }
  FailureRun& e = it->second;
  if (e.waiting(now)) return {.wait = e.secondsLeft(now), .key = {}};
  // One check of a name at a time: a burst from many addresses is one guess.
  if (e.checking) return {.wait = 1, .key = {}};
  e.start(now);
  return {.wait = 0, .key = std::move(key)};
}

void AccountLane::finish(const Admission& admitted, bool success, Clock::time_point now) {
  std::scoped_lock lock(mu_);
  const auto it = names_.find(admitted.key);
  if (!admitted.admitted() || admitted.key.empty() || it == names_.end()) return;
  if (success) {
    names_.erase(it);
    return;
  }
  it->second.end(success, now);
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
