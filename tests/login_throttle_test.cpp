#include "api/login_throttle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::api {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

const Clock::time_point kStart = Clock::time_point() + 1000h;

// One admitted check that fails at `at`.
void fail(LoginThrottle& t, const std::string& address, Clock::time_point at) {
  ASSERT_EQ(t.admit(address, at), 0) << address;
  t.finish(address, false, at);
}

TEST(LoginThrottle, FailuresInARowMakeTheAddressWaitLongerUpToTheCap) {
  LoginThrottle t;
  Clock::time_point now = kStart;
  for (int i = 0; i < LoginThrottle::kFreeFailures - 1; ++i) fail(t, "10.0.0.1", now);
  // The waits after the 5th, 6th, ... failure in a row.
  const std::int64_t waits[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  for (const std::int64_t wait : waits) {
    SCOPED_TRACE(wait);
    fail(t, "10.0.0.1", now);
    LoginThrottle::Refusal why{};
    EXPECT_EQ(t.admit("10.0.0.1", now, &why), wait);
    EXPECT_EQ(why, LoginThrottle::Refusal::Waiting);
    EXPECT_EQ(t.admit("10.0.0.1", now + std::chrono::seconds(wait) - 1ms), 1);
    now += std::chrono::seconds(wait);
    // Other addresses never wait for this one.
    EXPECT_EQ(t.admit("10.0.0.2", now), 0);
    t.finish("10.0.0.2", true, now);
  }
  // A success forgets the failures.
  ASSERT_EQ(t.admit("10.0.0.1", now), 0);
  t.finish("10.0.0.1", true, now);
  for (int i = 0; i < LoginThrottle::kFreeFailures - 1; ++i) fail(t, "10.0.0.1", now);
  EXPECT_EQ(t.admit("10.0.0.1", now), 0);
}

TEST(LoginThrottle, OneCheckPerAddressAndABoundedQueue) {
  LoginThrottle t;
  using Refusal = LoginThrottle::Refusal;
  Refusal why{};
  ASSERT_EQ(t.admit("10.0.0.1", kStart, &why), 0);
  EXPECT_EQ(why, Refusal::None);
  EXPECT_EQ(t.admit("10.0.0.1", kStart, &why), 1) << "a second check from the same address";
  EXPECT_EQ(why, Refusal::Busy);
  std::vector<std::string> others;
  for (std::size_t i = 1; i < LoginThrottle::kMaxPendingChecks; ++i) {
    others.push_back("10.1.0." + std::to_string(i));
    ASSERT_EQ(t.admit(others.back(), kStart), 0);
  }
  EXPECT_EQ(t.admit("10.2.0.1", kStart, &why), 1) << "queue full";
  EXPECT_EQ(why, Refusal::QueueFull);
  t.finish("10.0.0.1", false, kStart);
  EXPECT_EQ(t.admit("10.2.0.1", kStart), 0);
}

TEST(LoginThrottle, AddressesAreGroupedAndTheTableIsBounded) {
  const std::pair<const char*, const char*> keys[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:127.0.0.2", "127.0.0.2"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"", ""},
  };
  for (const auto& [address, key] : keys) EXPECT_EQ(LoginThrottle::keyOf(address), key) << address;

  LoginThrottle t;
  // Waiting addresses sharing a /64 share the wait.
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i)
    fail(t, "2001:db8::" + std::to_string(i + 1), kStart);
  EXPECT_EQ(t.admit("2001:db8::ffff", kStart), 1);

  // Far more addresses than the table holds: it stays at its bound.
  Clock::time_point now = kStart;
  for (std::size_t i = 0; i < LoginThrottle::kMaxAddresses + 500; ++i) {
    now += 1ms;
    fail(t,
         "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
             std::to_string(i & 255),
         now);
  }
  EXPECT_EQ(t.addresses(), LoginThrottle::kMaxAddresses);
}

}  // namespace
}  // namespace kivo::api
