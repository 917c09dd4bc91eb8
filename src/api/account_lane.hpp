// The sign-in lane of each account name: however many addresses guess at
// one name, its failures count together (5 free, then a doubling wait), so
// an account cannot be guessed faster from many addresses than from one.
// Names are counted whether or not an account has them, so the lane says
// nothing about which names exist. A browser whose device cookie last
// signed in as the name is not held here (the caller leaves it out): an
// outsider guessing at an account cannot keep its owner out of a browser
// they signed in on before.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/login_throttle.hpp"

namespace kivo::api {

class AccountLane {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kFreeFailures = FailureRun::kFreeFailures;
  // Names remembered at once. Past it a new name is not counted here at
  // all (the address and shared lanes still bound it): sending many names
  // must not make real names share the waits of made-up ones.
  static constexpr std::size_t kMaxNames = 4096;

  // wait 0: admitted (finish() or cancel() must follow); otherwise whole
  // seconds to wait.
  struct Admission {
    std::int64_t wait = 0;
    std::string key;  // "" when the name is not counted
    bool admitted() const { return wait == 0; }
  };

  Admission admit(std::string_view name, Clock::time_point now);
  void finish(const Admission& admitted, bool success, Clock::time_point now);
  // Gives an admitted check back uncounted (another lane refused it).
  void cancel(const Admission& admitted);

  std::size_t names() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, FailureRun> names_;
  Clock::time_point nextSweep_{};
};

}  // namespace kivo::api
