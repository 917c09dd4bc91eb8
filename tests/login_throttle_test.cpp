#include "api/login_throttle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::api {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;
using Refusal = LoginThrottle::Refusal;

const Clock::time_point kStart = Clock::time_point() + 1000h;

// The i-th of many IPv4 addresses.
std::string address(std::size_t i) {
  return "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
         std::to_string(i & 255);
}

// One admitted check that ends at `at` as told.
void check(LoginThrottle& t, const LoginThrottle::Client& who, Clock::time_point at, bool success) {
  const auto a = t.admit(who, at);
  ASSERT_TRUE(a.admitted()) << who.address << " " << who.device << " why "
                            << static_cast<int>(a.why);
  t.finish(a, success, at);
}

TEST(LoginThrottle, FailuresInARowMakeTheAddressOrDeviceWaitLongerUpToTheCap) {
  for (const LoginThrottle::Client who :
       {LoginThrottle::Client{"10.0.0.1", ""}, LoginThrottle::Client{"10.0.0.1", "d1"}}) {
    SCOPED_TRACE(who.device);
    LoginThrottle t;
    Clock::time_point now = kStart;
    for (int i = 0; i < LoginThrottle::kFreeFailures - 1; ++i, now += 2s) check(t, who, now, false);
    // The waits after the 5th, 6th, ... failure in a row.
    const std::int64_t waits[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
    for (const std::int64_t wait : waits) {
      SCOPED_TRACE(wait);
      check(t, who, now, false);
      const auto refused = t.admit(who, now);
      EXPECT_EQ(refused.wait, wait);
      EXPECT_EQ(refused.why, Refusal::Waiting);
      EXPECT_EQ(t.admit(who, now + std::chrono::seconds(wait) - 1ms).wait, 1);
      now += std::chrono::seconds(wait);
      // Another address (unknown) is not held up by this one.
      check(t, {"10.0.0.2", ""}, now, true);
    }
    // A success forgets the failures.
    check(t, who, now, true);
    for (int i = 0; i < LoginThrottle::kFreeFailures - 1; ++i) check(t, who, now, false);
    EXPECT_TRUE(t.admit(who, now).admitted());
  }
}

// A browser that signed in before is never held up by unknown clients, and
// its own failures (a stolen device cookie guessing) hold up only itself.
TEST(LoginThrottle, KnownDevicesHaveALaneOfTheirOwn) {
  LoginThrottle t;
  const Clock::time_point now = kStart;
  // An unknown check is running: no other unknown check may start, a
  // device's may.
  const auto unknown = t.admit({"10.0.0.1", ""}, now);
  ASSERT_TRUE(unknown.admitted());
  EXPECT_EQ(t.admit({"10.0.0.2", ""}, now).why, Refusal::QueueFull);
  const auto device = t.admit({"10.0.0.2", "admin"}, now);
  EXPECT_TRUE(device.admitted());
  EXPECT_EQ(t.admit({"10.0.0.3", "admin"}, now).why, Refusal::Busy) << "one check per device";
  t.finish(device, true, now);
  t.finish(unknown, false, now);

  // A device guessing from the administrator's own address locks out only
  // that device; the address and the other devices go on.
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i)
    check(t, {"10.0.0.9", "stolen"}, now, false);
  EXPECT_EQ(t.admit({"10.0.0.9", "stolen"}, now).why, Refusal::Waiting);
  check(t, {"10.0.0.9", "admin"}, now, true);
  check(t, {"10.0.0.9", ""}, now, true);
  EXPECT_EQ(t.devices(), 1u) << "only the waiting device is remembered";
  const Clock::time_point later = now + 1s;

  // Unknown clients waiting together do not hold up a device.
  for (int i = 0; i < LoginThrottle::kSharedFreeFailures; ++i)
    check(t, {address(i), ""}, later + std::chrono::seconds(2 * i), false);
  const Clock::time_point after =
      later + std::chrono::seconds(2 * LoginThrottle::kSharedFreeFailures);
  EXPECT_EQ(t.admit({"10.9.9.9", ""}, after).why, Refusal::AllWaiting);
  check(t, {"10.9.9.9", "admin"}, after, true);
}

// Many device cookies (each made by a correct login) are no faster lane for
// guessing than one address: the devices together get the unknown clients'
// pace, and each device still waits out its own failures.
TEST(LoginThrottle, ManyDevicesTogetherGuessNoFasterThanOneAddressAlone) {
  LoginThrottle t;
  std::size_t checked = 0;
  std::size_t next = 0;
  Clock::time_point now = kStart;
  // A guess through the next of 64 devices every 10 ms for 2 minutes.
  for (; now < kStart + 2min; now += 10ms) {
    const std::string device = "device" + std::to_string(next++ % LoginThrottle::kMaxDevices);
    const auto a = t.admit({"10.0.0.1", device}, now);
    if (!a.admitted()) continue;
    ++checked;
    t.finish(a, false, now);
  }
  EXPECT_LE(checked, LoginThrottle::kDeviceBurst + 2min / LoginThrottle::kDeviceRefill + 1);
  EXPECT_GE(checked, 2min / LoginThrottle::kDeviceRefill / 2) << "the pace is kept, not stopped";
  // A device that succeeds gets its check back, so the administrator's own
  // browser finds one when the guessing pauses for a refill.
  now += LoginThrottle::kDeviceRefill;
  check(t, {"10.0.0.2", "admin"}, now, true);
  check(t, {"10.0.0.2", "admin"}, now, true);
}

// However many addresses take turns, unknown clients together get at most
// one check a second on average, at most a hundred failures in a row, then
// all wait minutes; a success from anyone ends the shared wait.
TEST(LoginThrottle, GuessingIsBoundedOverAllAddresses) {
  LoginThrottle t;
  Clock::time_point now = kStart;
  std::vector<Clock::time_point> checked;
  std::size_t next = 0;
  // A guess from a fresh address every 10 ms for 20 minutes.
  for (; now < kStart + 20min; now += 10ms) {
    const auto a = t.admit({address(next++ % 8192), ""}, now);
    if (!a.admitted()) continue;
    checked.push_back(now);
    t.finish(a, false, now);
  }
  ASSERT_GE(checked.size(), static_cast<std::size_t>(LoginThrottle::kSharedFreeFailures));
  // The first hundred come at about one a second (after a small burst)...
  const auto hundredth = checked[LoginThrottle::kSharedFreeFailures - 1];
  EXPECT_GE(hundredth - kStart, std::chrono::seconds(LoginThrottle::kSharedFreeFailures -
                                                     LoginThrottle::kSharedBurst - 1));
  // ... then every further guess waits at least a minute, up to five.
  for (std::size_t i = LoginThrottle::kSharedFreeFailures; i < checked.size(); ++i)
    EXPECT_GE(checked[i] - checked[i - 1], LoginThrottle::kSharedFirstWait) << i;
  EXPECT_LE(checked.size(), static_cast<std::size_t>(LoginThrottle::kSharedFreeFailures + 8));
  const auto refused = t.admit({"10.200.0.1", ""}, now);
  EXPECT_EQ(refused.why, Refusal::AllWaiting);
  EXPECT_LE(refused.wait, LoginThrottle::kSharedMaxWait.count());

  // The administrator signs in from a known browser: the run is over.
  check(t, {"10.200.0.2", "admin"}, now, true);
  EXPECT_TRUE(t.admit({"10.200.0.1", ""}, now).admitted());
}

// An entry serving its wait is never dropped to make room; past the bound,
// new addresses share one entry, and so its waits.
TEST(LoginThrottle, AFullTableKeepsItsWaitsAndSharesOneEntry) {
  LoginThrottle t(LoginThrottle::Scope::PerAddress);
  Clock::time_point now = kStart;
  // The first address starts a long wait...
  for (int i = 0; i < LoginThrottle::kFreeFailures + 6; ++i) {
    if (i > 0) now += 61s;
    check(t, {"10.255.0.1", ""}, now, false);
  }
  // ... and many more fill the table, each failing once.
  // The last kFreeFailures of them find it full and share one entry.
  for (std::size_t i = 0; i < LoginThrottle::kMaxAddresses - 1 + LoginThrottle::kFreeFailures;
       ++i) {
    now += 1ms;
    check(t, {address(i), ""}, now, false);
    if (HasFatalFailure()) return;
    // Someone signs in now and then (while there is room for them), so the
    // run of failures over all addresses never ends in a wait for all.
    if (i % 50 == 49 && i + 2 < LoginThrottle::kMaxAddresses)
      check(t, {"10.253.0.1", ""}, now, true);
  }
  EXPECT_EQ(t.addresses(), LoginThrottle::kMaxAddresses);
  EXPECT_EQ(t.admit({"10.255.0.1", ""}, now).why, Refusal::Waiting) << "still waiting";
  // Addresses beyond the bound have used up their shared free failures.
  EXPECT_EQ(t.admit({"10.254.0.1", ""}, now).why, Refusal::Waiting);
  EXPECT_EQ(t.admit({"10.254.0.2", ""}, now).why, Refusal::Waiting);
  // Entries quiet long enough (and done waiting) make room again.
  now += LoginThrottle::kForgetAfter + 2min;
  check(t, {"10.254.0.1", ""}, now, true);
  EXPECT_LT(t.addresses(), LoginThrottle::kMaxAddresses);
}

// The metrics token's scope never queues or rations: many addresses may
// present tokens at once. Only a long run of failures in a row, from any
// addresses, makes every address wait, and a right token ends the run.
TEST(LoginThrottle, PerAddressScopeBoundsOnlyTheRunOfFailures) {
  LoginThrottle t(LoginThrottle::Scope::PerAddress);
  std::vector<LoginThrottle::Admission> running;
  for (std::size_t i = 0; i < 50; ++i) {
    running.push_back(t.admit({address(i), ""}, kStart));
    EXPECT_TRUE(running.back().admitted()) << i;
  }
  for (const auto& a : running) t.finish(a, false, kStart);
  for (int i = 0; i < 49; ++i) check(t, {address(1000 + i), ""}, kStart, false);
  check(t, {"10.250.0.9", ""}, kStart, true);
  // A run of a hundred, each from a fresh address: then everyone waits.
  for (int i = 0; i < LoginThrottle::kSharedFreeFailures; ++i)
    check(t, {address(2000 + i), ""}, kStart, false);
  const auto refused = t.admit({"10.250.0.1", ""}, kStart);
  EXPECT_EQ(refused.why, Refusal::AllWaiting);
  EXPECT_EQ(refused.wait, LoginThrottle::kSharedFirstWait.count());
  const Clock::time_point later = kStart + LoginThrottle::kSharedFirstWait;
  check(t, {"10.250.0.1", ""}, later, true);
  EXPECT_TRUE(t.admit({"10.250.0.2", ""}, later).admitted());
}

TEST(LoginThrottle, AddressesAreGroupedByNetwork) {
  const std::pair<const char*, const char*> keys[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:127.0.0.2", "127.0.0.2"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"", ""},
  };
  for (const auto& [address, key] : keys) EXPECT_EQ(LoginThrottle::keyOf(address), key) << address;

  // Addresses sharing a /64 share the wait.
  LoginThrottle t(LoginThrottle::Scope::PerAddress);
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i)
    check(t, {"2001:db8::" + std::to_string(i + 1), ""}, kStart, false);
  EXPECT_EQ(t.admit({"2001:db8::ffff", ""}, kStart).why, Refusal::Waiting);
}

}  // namespace
}  // namespace kivo::api
