// The notice rules against a fake clock: each case is a run of samples, each
// sample with the notices it must give (and no others).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "notify/rules.hpp"

namespace kivo::notify {
namespace {

using namespace std::chrono_literals;
using util::SysSeconds;

// A fixed midnight in UTC, so that summaries with a date can be compared with text written into
// the table.
const SysSeconds kT0{std::chrono::sys_days{std::chrono::year{2026} / 12 / 1}};

// Leaving out the expiry makes the license permanent; Permanent and Expiration are set so that
// they can't contradict each other.
rlm::License license(const std::string& product, std::int64_t seats, std::int64_t inUse,
                     std::optional<SysSeconds> expires = std::nullopt) {
  rlm::License l;
  l.Product = product;
  l.Version = "1.0";
  l.Count = seats;
  l.InUse = inUse;
  l.Expiration = expires;
  l.Permanent = !expires;
  return l;
}

// A running license server with this pool.
Observation up(std::vector<rlm::License> pool) {
  Observation o;
  o.status.RLMHost = "appliance";
  o.status.RLMPort = 5053;
  o.status.Pool = std::move(pool);
  return o;
}

// waitStatus is in the form that wait() gives, not the plain exit code: exit(1) is 256 here.
Observation down(std::optional<int> waitStatus, bool byAdministrator = false) {
  Observation o;
  o.serverRunning = false;
  o.lastExitStatus = waitStatus;
  o.stoppedByAdministrator = byAdministrator;
  return o;
}

// The pool is kept quiet on purpose, with one permanent license and 1 of 5 seats in use, so that
// the messages alone can give a notice.
Observation withProblems(std::vector<std::string> messages) {
  Observation o = up({license("cad", 5, 1)});
  for (auto& m : messages) o.status.Errors.emplace_back(m);
  return o;
}

struct Step {
  // Counted from kT0, not from the step before. Hours in the table convert to minutes by
  // themselves.
  std::chrono::minutes after;  // since the case's start
  Observation seen;
  // Write these in alphabetical order: the test sorts the notices it got, but not this list.
  std::vector<std::string> expect;  // "<event> <state>", in order
  bool restartBefore = false;       // the state goes through its file form first
  // Applied to fresh default settings at each step, so a change that should last has to be
  // repeated in each step.
  std::function<void(RuleSettings&)> settings = nullptr;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  // A word every firing summary of the case must contain.
  std::string summaryHas = "";
};

// Ten days ahead is within the default expiry window, and 400 days is well outside it. The date in
// the first case's summary, 2026-12-11, is kT0 plus these ten days.
const auto kSoon = kT0 + std::chrono::days(10);
const auto kLater = kT0 + std::chrono::days(400);

std::vector<Case> cases() {
  const int kExited1 = 1 << 8;  // wait status of exit(1)
  // In the case of the brief peak, the drop at 10min ends the first wait, and the second starts at
  // 11min, so its 15 minutes are not up at 25min but at 26min. Where a product has two entries,
  // seats are added up: 2 + 1 of 5 in use is not the limit, while 2 + 3 of 5 is from 30min on, and
  // fires at 45min. While the server is down its licenses can't be seen, and that must not count
  // as their end.
  return {
      {"ExpiringLicenseFiresOnceRepeatsDailyAndResolvesOnce",
       {{0min, up({license("cad", 5, 0, kSoon)}), {"license-expiring firing"}},
        {1min, up({license("cad", 5, 0, kSoon)}), {}},
        {23h, up({license("cad", 5, 0, kSoon)}), {}},
        {24h, up({license("cad", 5, 0, kSoon)}), {"license-expiring firing"}},
        {25h, up({license("cad", 5, 0, kLater)}), {"license-expiring resolved"}},
        {26h, up({license("cad", 5, 0, kLater)}), {}}},
       "expires on 2026-12-11"},
      {"PermanentAndDistantLicensesAreQuiet",
       {{0min, up({license("cad", 5, 0), license("cam", 5, 0, kLater)}), {}}}},
      {"AtLimitWaitsItsMinutesAndABriefPeakIsNothing",
       {{0min, up({license("cad", 2, 2)}), {}},
        {10min, up({license("cad", 2, 1)}), {}},
        {11min, up({license("cad", 2, 2)}), {}},
        {25min, up({license("cad", 2, 2)}), {}},
        {26min, up({license("cad", 2, 2)}), {"product-at-limit firing"}},
        {27min, up({license("cad", 2, 1)}), {"product-at-limit resolved"}}}},
      {"AtLimitCountsEveryEntryOfTheProduct",
       {{0min, up({license("cad", 2, 2), license("cad", 3, 1)}), {}},
        {30min, up({license("cad", 2, 2), license("cad", 3, 3)}), {}},
        {45min, up({license("cad", 2, 2), license("cad", 3, 3)}), {"product-at-limit firing"}}}},
      {"ExitedServerNamesItsStatusAndResolvesWhenRunning",
       {{0min, down(kExited1), {}},
        {1min, down(kExited1), {"license-server-down firing"}},
        {2min, down(kExited1), {}},
        {3min, up({}), {"license-server-down resolved"}}},
       "exit status 1"},
      {"AdministratorsShutdownSaysSo",
       {{0min, down(0, true), {}}, {1min, down(0, true), {"license-server-down firing"}}},
       "stopped by an administrator"},
      {"ABriefStopIsNothing", {{0min, down(kExited1), {}}, {0min, up({}), {}}}},
      {"RestartNeitherRepeatsNorLoses",
       {{0min, down(kExited1), {}},
        // The pending start survives: the minute counts from before.
        {1min, down(kExited1), {"license-server-down firing"}, true},
        {2min, down(kExited1), {}, true},
        {3min, up({}), {"license-server-down resolved"}, true},
        {4min, up({}), {}, true}}},
      {"ADownServerDoesNotEndTheLicensesConditions",
       {{0min, up({license("cad", 5, 0, kSoon)}), {"license-expiring firing"}},
        {1min, down(kExited1), {}},
        {2min, down(kExited1), {"license-server-down firing"}},
        {3min, up({license("cad", 5, 0, kSoon)}), {"license-server-down resolved"}}}},
      {"ReportProblemsFireForNewOnesOnly",
       {{0min, withProblems({"bad line"}), {"report-problems firing"}},
        {1min, withProblems({"bad line"}), {}},
        {2min, withProblems({"bad line", "other line"}), {"report-problems firing"}},
        {3min, withProblems({"other line"}), {}},
        {4min, withProblems({}), {"report-problems resolved"}}}},
      {"HistoryAndGuessingFireAtOnce",
       {{0min,
         [] {
           // The lambda is called on the spot to set two flags that no helper takes, on a sample
           // that would otherwise be quiet.
           auto o = up({});
           o.historyFailing = true;
           o.guessing = true;
           return o;
         }(),
         {"guessing firing", "history-failing firing"}},
        {1min, up({}), {"guessing resolved", "history-failing resolved"}}}},
      {"ARuleTurnedOffIsSilentEvenWhileFiring",
       {{0min, up({license("cad", 5, 0, kSoon)}), {"license-expiring firing"}},
        {1min, up({}), {}, false, [](RuleSettings& r) { r.expiryDays = 0; }},
        {2min,
         up({license("cad", 5, 0, kSoon)}),
         {},
         false,
         [](RuleSettings& r) { r.expiryDays = 0; }}}},
      {"ShorterWindowLeavesTheLicenseOut",
       {{0min,
         up({license("cad", 5, 0, kSoon)}),
         {},
         false,
         [](RuleSettings& r) { r.expiryDays = 5; }}}},
      {"RepeatOffTellsOnce",
       {{0min, down(kExited1), {}, false, [](RuleSettings& r) { r.repeatHours = 0; }},
        {1min,
         down(kExited1),
         {"license-server-down firing"},
         false,
         [](RuleSettings& r) { r.repeatHours = 0; }},
        {72h, down(kExited1), {}, false, [](RuleSettings& r) { r.repeatHours = 0; }}}},
  };
}

class Rules : public testing::TestWithParam<Case> {};

TEST_P(Rules, GiveTheirNotices) {
  const Case& c = GetParam();
  // One state runs through all the steps of a case; it remembers what is pending and what was
  // already told.
  RuleState state;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    if (step.restartBefore) {
      // The reloaded state must equal the old one and then takes its place, so the remaining steps
      // also show that the file form lost nothing they depend on.
      auto reloaded = RuleState::fromJson(state.toJson());
      ASSERT_TRUE(reloaded) << reloaded.error().message();
      ASSERT_EQ(*reloaded, state);
      state = std::move(*reloaded);
    }
    RuleSettings rules;
    if (step.settings) step.settings(rules);
    Observation o = step.seen;
    // The table holds offsets, so the time is set here, before evaluate() measures waits and
    // repeats against it.
    o.at = kT0 + step.after;
    std::vector<std::string> got;
    for (const Notice& n : state.evaluate(o, rules)) {
      got.push_back(n.event + " " + stateName(n.state));
      EXPECT_EQ(n.at, o.at);
      // A resolved notice has wording of its own, so the case's word is looked for just in the
      // firing ones.
      if (n.state == NoticeState::Firing && !c.summaryHas.empty()) {
        EXPECT_NE(n.summary.find(c.summaryHas), std::string::npos) << n.summary;
      }
      if (n.state == NoticeState::Resolved) {
        EXPECT_TRUE(n.summary.starts_with("Resolved: ")) << n.summary;
      }
    }
    // The order in which the rules give their notices is not checked, only which ones come out of
    // a step.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, step.expect) << "step " << i;
  }
}

// The case name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Rules, testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The first two texts are not complete JSON. The others are valid JSON of the wrong shape: an
// array at the top, an entry with a number as its key, and entries that are not a list.
TEST(RuleStateFile, DamagedTextIsAnErrorNotACrash) {
  for (const char* text : {"", "{", "[]", "{\"entries\":[{\"key\":1}]}", "{\"entries\":7}"}) {
    EXPECT_FALSE(RuleState::fromJson(text)) << text;
  }
}

TEST(RuleStateFile, FiringListsWhatWasToldAndNotWhatWaits) {
  RuleState state;
  Observation o = down(1 << 8);
  o.at = kT0;
  o.historyFailing = true;
  // After this one evaluation the stopped server is still waiting for its minute, while failing
  // history is told at once. That is why firing() must hold one entry and not two.
  state.evaluate(o, {});
  const auto firing = state.firing();
  ASSERT_EQ(firing.size(), 1u);
  EXPECT_EQ(firing[0].event, "history-failing");
}

}  // namespace
}  // namespace kivo::notify
