// The history store on a real SQLite file, driven with a fake clock.
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "store/sqlite.hpp"

namespace kivo::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::SysSeconds;

// An hour boundary, so buckets of an hour line up with the roll-ups.
const SysSeconds kT0{std::chrono::sys_days{std::chrono::year{2026} / 6 / 1}};

rlm::License counted(const std::string& product, std::int64_t seats, std::int64_t inUse) {
  rlm::License l;
  l.Product = product;
  l.Version = "202706.30";
  l.Count = seats;
  l.InUse = inUse;
  return l;
}

rlm::Usage checkout(const std::string& product, const std::string& host, SysSeconds at) {
  rlm::Usage u;
  u.Product = product;
  u.Version = "202706.30";
  u.Host = host;
  u.Count = 1;
  u.CheckoutTime = at;
  return u;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    dir_ = fs::temp_directory_path() /
           ("kivo-store-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    path_ = (dir_ / "var/lib/kivo/kivo.db").string();
  }
  ~StoreTest() override { fs::remove_all(dir_); }

  std::vector<std::string> setAside() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path()))
      if (e.path().filename().string().starts_with("kivo.db.corrupt-"))
        names.push_back(e.path().filename());
    return names;
  }

  fs::path dir_;
  std::string path_;
};

const UsageSeries* find(const UsageReport& r, const std::string& product) {
  for (const auto& s : r.series)
    if (s.product == product) return &s;
  return nullptr;
}

TEST_F(StoreTest, SeriesSumEntriesAndWeighTheirSamplesByTime) {
  Store store(path_);
  ASSERT_FALSE(store.open());
  // widget: two entries of one version (3 + 2 seats); gadget: uncounted.
  const std::int64_t widgetInUse[][2] = {{1, 2}, {3, 2}, {3, 2}, {0, 1}};
  rlm::License gadget = counted("gadget", 0, 1);
  gadget.Uncounted = true;
  for (int i = 0; i < 4; ++i) {
    rlm::RLMStatus s;
    s.Pool = {counted("widget", 3, widgetInUse[i][0]), counted("widget", 2, widgetInUse[i][1]),
              gadget};
    // The third sample comes 30 s after the second: it stands for 30 s.
    const SysSeconds at = kT0 + std::vector<std::chrono::seconds>{60s, 120s, 150s, 210s}[i];
    ASSERT_FALSE(store.recordSample(at, s, 60s));
  }
  auto hour = store.usage(kT0, kT0 + 1h, 3600s);
  ASSERT_TRUE(hour) << hour.error().message();
  ASSERT_EQ(hour->series.size(), 2u);
  const UsageSeries* widget = find(*hour, "widget");
  ASSERT_TRUE(widget);
  EXPECT_EQ(widget->version, "202706.30");
  EXPECT_EQ(widget->seats, 5);
  EXPECT_FALSE(widget->uncounted);
  ASSERT_EQ(widget->points.size(), 1u);
  EXPECT_EQ(widget->points[0].timestamp, kT0);
  EXPECT_EQ(widget->points[0].max, 5);
  // 3 for 60 s, 5 for 60 s, 5 for 30 s, 1 for 60 s.
  EXPECT_DOUBLE_EQ(widget->points[0].mean, (3.0 * 60 + 5 * 60 + 5 * 30 + 1 * 60) / 210);
  EXPECT_EQ(widget->points[0].atLimitSeconds, 90);
  const UsageSeries* g = find(*hour, "gadget");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->uncounted);
  EXPECT_EQ(g->points[0].atLimitSeconds, 0) << "an uncounted license is never full";

  // Minute buckets: the one before the first sample has none and is left out.
  auto minutes = store.usage(kT0, kT0 + 5min, 60s);
  ASSERT_TRUE(minutes);
  widget = find(*minutes, "widget");
  ASSERT_TRUE(widget);
  std::vector<std::int64_t> maxima;
  for (const auto& p : widget->points) maxima.push_back(p.max);
  EXPECT_EQ(maxima, (std::vector<std::int64_t>{3, 5, 1}));
  EXPECT_EQ(widget->points[0].timestamp, kT0 + 60s);
}

// A series' seats are those that can be checked out when the sample is
// taken: a license past its expiry date (a day of the appliance's calendar)
// adds none, while its seats in use still count.
TEST_F(StoreTest, ExpiredLicensesAddNoSeats) {
  Store store(path_);
  ASSERT_FALSE(store.open());
  using std::chrono::days;
  const SysSeconds at = kT0 + 12h;  // midday: the same calendar day in any zone up to ±11 h
  const auto day = std::chrono::floor<days>(at);
  const auto expiring = [&](std::int64_t seats, std::optional<days> offset) {
    rlm::License l = counted("widget", seats, 1);
    if (offset)
      l.Expiration = SysSeconds(day + *offset);
    else
      l.Permanent = true;
    return l;
  };
  rlm::RLMStatus s;
  s.Pool = {expiring(3, days(-1)), expiring(4, days(0)), expiring(5, days(1)),
            expiring(6, std::nullopt)};
  ASSERT_FALSE(store.recordSample(at, s, 60s));
  auto hour = store.usage(kT0 + 12h, kT0 + 13h, 3600s);
  ASSERT_TRUE(hour) << hour.error().message();
  const UsageSeries* widget = find(*hour, "widget");
  ASSERT_TRUE(widget);
  EXPECT_EQ(widget->seats, 4 + 5 + 6);
  ASSERT_EQ(widget->points.size(), 1u);
  EXPECT_EQ(widget->points[0].max, 4);
}

TEST_F(StoreTest, CheckoutsKeepWhenTheyWereFirstAndLastSeen) {
  Store store(path_);
  const SysSeconds taken = kT0 - 5min;
  const std::vector<std::vector<rlm::Usage>> reports = {
      {checkout("widget", "desk7", taken)},
      {checkout("widget", "desk7", taken), checkout("widget", "desk8", kT0 + 100s)},
      {checkout("widget", "desk8", kT0 + 100s)},
  };
  for (std::size_t i = 0; i < reports.size(); ++i) {
    rlm::RLMStatus s;
    s.Pool = {counted("widget", 2, static_cast<std::int64_t>(reports[i].size()))};
    s.Usage = reports[i];
    ASSERT_FALSE(store.recordSample(kT0 + 60s * (i + 1), s, 60s));
  }
  auto r = store.usage(kT0, kT0 + 1h, 3600s);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->checkouts.size(), 2u);
  const Checkout& open = r->checkouts[0];
  EXPECT_EQ(open.host, "desk8");
  EXPECT_TRUE(open.open);
  EXPECT_EQ(open.firstSeen, kT0 + 120s);
  EXPECT_EQ(open.lastSeen, kT0 + 180s);
  const Checkout& ended = r->checkouts[1];
  EXPECT_EQ(ended.host, "desk7");
  EXPECT_FALSE(ended.open);
  EXPECT_EQ(ended.checkoutTime, taken);
  EXPECT_EQ(ended.firstSeen, kT0 + 60s);
  EXPECT_EQ(ended.lastSeen, kT0 + 120s);
  const UsageSeries* widget = find(*r, "widget");
  ASSERT_TRUE(widget);
  ASSERT_EQ(widget->hosts.size(), 2u);
  EXPECT_EQ(widget->hosts[0].host, "desk7");
  EXPECT_EQ(widget->hosts[0].seatSeconds, 60);

  // A stopped license server ends what was open at its last sample.
  store.serverStopped();
  r = store.usage(kT0, kT0 + 1h, 3600s);
  ASSERT_TRUE(r);
  for (const auto& c : r->checkouts) EXPECT_FALSE(c.open) << c.host;
}

TEST_F(StoreTest, OldSamplesBecomeHourlyFiguresThatOutliveARestart) {
  // Six samples an hour for 40 days: the first days are past the raw window.
  {
    Store store(path_);
    for (int i = 1; i <= 40 * 24 * 6; ++i) {
      rlm::RLMStatus s;
      // In use: 2 for the first half of each hour, 4 (the limit) after.
      s.Pool = {counted("widget", 4, (i % 6) < 3 ? 2 : 4)};
      ASSERT_FALSE(store.recordSample(kT0 + 600s * i, s, 600s));
    }
  }
  Store reopened(path_);
  // Day 1 in ten-minute buckets: only hourly figures are left, one per hour.
  auto day1 = reopened.usage(kT0, kT0 + 24h, 600s);
  ASSERT_TRUE(day1) << day1.error().message();
  ASSERT_EQ(day1->series.size(), 1u);
  const auto& old = day1->series[0].points;
  ASSERT_EQ(old.size(), 24u);
  EXPECT_EQ(old[1].timestamp, kT0 + 1h);
  EXPECT_EQ(old[1].max, 4);
  EXPECT_DOUBLE_EQ(old[1].mean, 3.0);
  EXPECT_EQ(old[1].atLimitSeconds, 1800);
  // The last day still has every sample.
  const SysSeconds lastDay = kT0 + 39 * 24h;
  auto recent = reopened.usage(lastDay, lastDay + 24h, 600s);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->series.size(), 1u);
  EXPECT_EQ(recent->series[0].points.size(), 24u * 6);
  // A whole range by the hour reads the same figures either way.
  auto hours = reopened.usage(lastDay, lastDay + 24h, 3600s);
  ASSERT_TRUE(hours);
  ASSERT_EQ(hours->series[0].points.size(), 24u);
  EXPECT_DOUBLE_EQ(hours->series[0].points[3].mean, 3.0);
  EXPECT_EQ(hours->series[0].points[3].atLimitSeconds, 1800);
  EXPECT_LT(fs::file_size(path_), 2u << 20);
}

TEST_F(StoreTest, ADamagedFileIsSetAsideAndAFreshOneStarted) {
  struct Case {
    const char* name;
    void (*spoil)(const std::string& path);
  };
  const Case cases[] = {
      {"not a database",
       [](const std::string& path) {
         std::ofstream(path) << "these are not the pages you want\n";
       }},
      {"damaged pages",
       [](const std::string& path) {
         {
           Store store(path);
           for (int i = 1; i <= 200; ++i) {
             rlm::RLMStatus s;
             s.Pool = {counted("widget" + std::to_string(i % 50), 4, 1)};
             s.Usage = {checkout("widget", "desk" + std::to_string(i), kT0)};
             (void)store.recordSample(kT0 + 60s * i, s, 60s);
           }
         }
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(4096 + 16);
         for (int i = 0; i < 3 * 4096; ++i) f.put(static_cast<char>(0xA5));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(fs::path(path_).parent_path());
    c.spoil(path_);
    ::testing::internal::CaptureStderr();
    Store store(path_);
    const util::Error opened = store.open();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(opened) << opened.message();
    const auto aside = setAside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(err.find(aside[0]), std::string::npos) << err;
    rlm::RLMStatus s;
    s.Pool = {counted("fresh", 1, 1)};
    ASSERT_FALSE(store.recordSample(kT0 + 1h, s, 60s));
    auto r = store.usage(kT0, kT0 + 2h, 3600s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->series.size(), 1u);
    EXPECT_EQ(r->series[0].product, "fresh");
  }
}

TEST_F(StoreTest, AFileOfANewerSchemaIsLeftAlone) {
  {
    Store store(path_);
    ASSERT_FALSE(store.open());
  }
  {
    std::string cmd = "sqlite3 '" + path_ + "' 'PRAGMA user_version=99'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  ::testing::internal::CaptureStderr();
  Store store(path_);
  const util::Error e = store.open();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(e.message().find("newer"), std::string::npos) << e.message();
  EXPECT_TRUE(setAside().empty());
  EXPECT_NE(err.find("newer"), std::string::npos) << err;
}

TEST_F(StoreTest, RowsWithoutASessionShareARowPerAddressActionAndMinute) {
  Store store(path_);
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 25; ++i) store.recordAt(kT0 + 1s * i, {"192.0.2.7", "login", "", "refused"});
  store.recordAt(kT0 + 30s, {"192.0.2.7", "login", "", "throttled"});
  store.recordAt(kT0 + 31s, {"192.0.2.8", "login", "", "refused"});
  // Logouts without a session: counted per outcome, apart from the logins.
  for (int i = 0; i < 7; ++i) store.recordAt(kT0 + 32s, {"192.0.2.7", "logout", "", "ok"});
  for (int i = 0; i < 3; ++i) store.recordAt(kT0 + 33s, {"192.0.2.7", "logout", "", "refused"});
  store.recordAt(kT0 + 61s, {"192.0.2.7", "login", "", "refused"});
  store.recordAt(kT0 + 62s, {"192.0.2.7", "login", "", "ok", "admin"});
  // An administrator's actions are each a row of their own, however alike.
  store.recordAt(kT0 + 63s, {"192.0.2.7", "disable", "1718000000.lic", "ok", "admin"});
  store.recordAt(kT0 + 63s, {"192.0.2.7", "disable", "1718000000.lic", "ok", "admin"});
  const std::string out = ::testing::internal::GetCapturedStdout();
  auto events = store.activity(100, std::nullopt);
  ASSERT_TRUE(events);
  struct Row {
    std::string address, action, target, outcome;
    std::int64_t count;
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> rows;
  for (const auto& e : *events) rows.push_back({e.address, e.action, e.target, e.outcome, e.count});
  const std::vector<Row> expected = {
      {"192.0.2.7", "disable", "1718000000.lic", "ok", 1},
      {"192.0.2.7", "disable", "1718000000.lic", "ok", 1},
      {"192.0.2.7", "login", "", "ok", 1},
      {"192.0.2.7", "login", "", "refused", 1},  // the next minute
      {"192.0.2.7", "logout", "", "refused", 3},
      {"192.0.2.7", "logout", "", "ok", 7},
      {"192.0.2.8", "login", "", "refused", 1},
      {"192.0.2.7", "login", "", "throttled", 1},
      {"192.0.2.7", "login", "", "refused", 25},
  };
  EXPECT_EQ(rows, expected);
  EXPECT_EQ((*events)[0].timestamp, kT0 + 63s);
  // One journal line per row, not per attempt.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 9) << out;
  EXPECT_NE(out.find("activity: 2026-06-01T00:01:03Z 192.0.2.7 disable 1718000000.lic ok "
                     "user=admin\n"),
            std::string::npos)
      << out;

  // A flood spread over many addresses: past 4096 of them in one minute the
  // rest share one row.
  ::testing::internal::CaptureStdout();
  const SysSeconds flood = kT0 + 10min;
  for (int i = 0; i < 4096 + 10; ++i)
    store.recordAt(flood, {"2001:db8::" + std::to_string(i), "login", "", "refused"});
  store.recordAt(flood, {"2001:db8::1", "login", "", "refused"});
  ::testing::internal::GetCapturedStdout();
  auto spread = store.activity(3, std::nullopt);
  ASSERT_TRUE(spread);
  ASSERT_EQ(spread->size(), 3u);
  EXPECT_EQ((*spread)[0].address, "*");
  EXPECT_EQ((*spread)[0].count, 10);
  EXPECT_EQ((*spread)[1].address, "2001:db8::4095");
  auto all = store.activity(1000, std::nullopt);
  ASSERT_TRUE(all);
  for (const auto& e : *all) {
    if (e.address == "2001:db8::1") {
      EXPECT_EQ(e.count, 2);
    }
  }

  // Paging: the two rows before the third newest.
  auto page = store.activity(2, (*events)[2].id);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].id, (*events)[3].id);
  EXPECT_EQ((*page)[1].id, (*events)[4].id);
}

TEST_F(StoreTest, PastTheDailyCeilingEventsOnlyRaiseCounts) {
  constexpr std::int64_t kCeiling = 20;
  Store store(path_, kCeiling);
  ::testing::internal::CaptureStdout();
  // An administrator's day fills the trail first...
  for (int i = 0; i < kCeiling - 1; ++i)
    store.recordAt(kT0 + 1s * i, {"192.0.2.7", "reread", "", "ok", "admin"});
  store.recordAt(kT0 + 30s, {"192.0.2.9", "upload", "a.lic", "failed", "admin", "not a license"});
  // ...then each further event lands on the day's last row like it, or on
  // the overflow row of its action.
  const struct {
    Event event;
    int times;
  } after[] = {
      {{"192.0.2.7", "reread", "", "ok", "admin"}, 5},
      {{"192.0.2.9", "upload", "b.lic", "failed", "admin", "other reason"}, 2},
      {{"192.0.2.7", "reread", "", "failed", "admin", "no server"}, 3},
      {{"192.0.2.50", "reread", "", "ok", "admin"}, 4},
      // Spread over minutes and addresses, so no minute's row takes them.
      {{"198.51.100.1", "logout", "", "ok"}, 6},
  };
  for (const auto& a : after)
    for (int i = 0; i < a.times; ++i)
      store.recordAt(
          kT0 + 1h + 1min * i,
          {a.event.address + (a.event.user.empty() ? std::to_string(i) : ""), a.event.action,
           a.event.target, a.event.outcome, a.event.user, a.event.reason});
  const std::string out = ::testing::internal::GetCapturedStdout();
  auto events = store.activity(100, std::nullopt);
  ASSERT_TRUE(events);
  struct Row {
    std::string address, action, target, outcome;
    std::int64_t count;
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> rows;
  for (const auto& e : *events) rows.push_back({e.address, e.action, e.target, e.outcome, e.count});
  const std::vector<Row> newest = {
      {"*", "logout", "", "ok", 6},         {"*", "reread", "", "ok", 4},
      {"*", "reread", "", "failed", 3},     {"192.0.2.9", "upload", "a.lic", "failed", 3},
      {"192.0.2.7", "reread", "", "ok", 6}, {"192.0.2.7", "reread", "", "ok", 1},
  };
  ASSERT_GE(rows.size(), newest.size());
  EXPECT_EQ(std::vector<Row>(rows.begin(), rows.begin() + newest.size()), newest);
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kCeiling) + 3) << "three overflow rows";
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), kCeiling + 3) << out;
  EXPECT_NE(out.find(" * logout - ok\n"), std::string::npos) << out;

  // A new day starts with room again; a reopened store knows how full its
  // day is.
  Store reopened(path_, kCeiling);
  ::testing::internal::CaptureStdout();
  reopened.recordAt(kT0 + 2h, {"192.0.2.51", "reread", "", "ok", "admin"});
  reopened.recordAt(kT0 + 24h, {"192.0.2.7", "reread", "", "ok", "admin"});
  ::testing::internal::GetCapturedStdout();
  auto later = reopened.activity(4, std::nullopt);
  ASSERT_TRUE(later && later->size() == 4);
  EXPECT_EQ((*later)[0].count, 1);
  EXPECT_EQ((*later)[0].timestamp, kT0 + 24h);
  EXPECT_EQ((*later)[2].address, "*");
  EXPECT_EQ((*later)[2].outcome, "ok");
  EXPECT_EQ((*later)[2].count, 5) << "counted on the first day's overflow row";

  // Rows without a session have a tenth of the day's room: on a fresh day,
  // guesses from many addresses take two rows, then the overflow row, while
  // the administrator's actions still get rows of their own.
  {
    ::testing::internal::CaptureStdout();
    const SysSeconds fresh = kT0 + 72h;
    for (int i = 0; i < 5; ++i)
      reopened.recordAt(fresh + 1s * i, {"203.0.113." + std::to_string(i), "login", "", "refused"});
    reopened.recordAt(fresh + 10s, {"192.0.2.7", "reread", "", "ok", "admin"});
    ::testing::internal::GetCapturedStdout();
    auto day = reopened.activity(4, std::nullopt);
    ASSERT_TRUE(day && day->size() == 4);
    const std::vector<Row> expected = {
        {"192.0.2.7", "reread", "", "ok", 1},
        {"*", "login", "", "refused", 3},
        {"203.0.113.1", "login", "", "refused", 1},
        {"203.0.113.0", "login", "", "refused", 1},
    };
    std::vector<Row> got;
    for (const auto& e : *day) got.push_back({e.address, e.action, e.target, e.outcome, e.count});
    EXPECT_EQ(got, expected);
  }
}

TEST_F(StoreTest, TrailRowsNameTheAccountAndTheReason) {
  Store store(path_);
  ::testing::internal::CaptureStdout();
  store.recordAt(kT0, {"192.0.2.7", "upload", "", "failed", "admin",
                       "picture.png is not a license file: it is not text"});
  store.recordAt(kT0 + 1s, {"192.0.2.7", "reread", "", "ok", "admin", ""});
  const std::string out = ::testing::internal::GetCapturedStdout();
  auto events = store.activity(10, std::nullopt);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[1].user, "admin");
  EXPECT_EQ((*events)[1].reason, "picture.png is not a license file: it is not text");
  EXPECT_EQ((*events)[0].reason, "");
  EXPECT_NE(out.find("activity: 2026-06-01T00:00:00Z 192.0.2.7 upload - failed user=admin "
                     "reason=picture.png is not a license file: it is not text\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("activity: 2026-06-01T00:00:01Z 192.0.2.7 reread - ok user=admin\n"),
            std::string::npos)
      << out;
}

// An outcome learnt after the row was written (a start whose server ended
// at once) corrects the newest row of that action and address that still
// has the first outcome; the journal gets a line of its own.
TEST_F(StoreTest, ALaterOutcomeCorrectsTheNewestMatchingRow) {
  Store store(path_);
  ::testing::internal::CaptureStdout();
  const Event start{"192.0.2.7", "startup", "", "ok", "admin", ""};
  store.recordAt(kT0, start);
  store.recordAt(kT0 + 1s, {"192.0.2.8", "startup", "", "ok", "admin", ""});
  store.recordAt(kT0 + 2s, start);
  store.recordAt(kT0 + 3s, {"192.0.2.7", "startup", "", "failed", "admin", "already running"});
  store.correctOutcome(start, "failed", "the license server exited with status 3");
  const std::string out = ::testing::internal::GetCapturedStdout();
  auto events = store.activity(10, std::nullopt);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 4u);
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& e : *events) rows.emplace_back(e.outcome, e.reason);
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{
                      {"failed", "already running"},
                      {"failed", "the license server exited with status 3"},
                      {"ok", ""},
                      {"ok", ""}}));
  EXPECT_NE(out.find("192.0.2.7 startup - failed user=admin reason=the license server exited "
                     "with status 3\n"),
            std::string::npos)
      << out;
  // Filters keep only the rows asked for.
  auto failed = store.activity(10, std::nullopt, {"startup", "failed"});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->size(), 2u);
  auto none = store.activity(10, std::nullopt, {"upload", ""});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The store borrows each statement from the connection's cache, sometimes
// while one of the same text still stands on a row: the two must not share
// a cursor, and a statement borrowed again must not carry the last
// borrower's parameters or position.
TEST_F(StoreTest, CachedStatementsKeepNoCursorOrValuesBetweenBorrowers) {
  fs::create_directories(fs::path(path_).parent_path());
  auto db = Connection::open(path_);
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_FALSE(db->exec("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES(1), (2), (3);"));
  const char* text = "SELECT x FROM t WHERE x >= COALESCE(?1, 0) ORDER BY x";
  const auto next = [](Query& q) -> std::int64_t {
    auto row = q->step();
    EXPECT_TRUE(row) << row.error().message();
    return row && *row ? q->integer(0) : -1;
  };
  {
    auto outer = db->query(text);
    ASSERT_TRUE(outer);
    (*outer)->bind(1, 2);
    EXPECT_EQ(next(*outer), 2);
    {
      auto inner = db->query(text);
      ASSERT_TRUE(inner);
      EXPECT_EQ(next(*inner), 1);
      EXPECT_EQ(next(*inner), 2);
    }
    EXPECT_EQ(next(*outer), 3);
    EXPECT_EQ(next(*outer), -1);
  }
  {
    auto first = db->query(text);
    ASSERT_TRUE(first);
    (*first)->bind(1, 3);
    EXPECT_EQ(next(*first), 3);
  }
  auto again = db->query(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(next(*again), 1);
}

// The schema as the first version wrote it.
constexpr const char* kFirstSchema = R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE series(id INTEGER PRIMARY KEY, product TEXT NOT NULL, version TEXT NOT NULL,
                    UNIQUE(product, version));
CREATE TABLE samples(t INTEGER PRIMARY KEY, seconds INTEGER NOT NULL, data BLOB NOT NULL);
CREATE TABLE hours(t INTEGER PRIMARY KEY, data BLOB NOT NULL);
CREATE TABLE checkouts(id INTEGER PRIMARY KEY, series INTEGER NOT NULL, host TEXT NOT NULL,
                       count INTEGER NOT NULL, checkout_time INTEGER NOT NULL,
                       first_seen INTEGER NOT NULL, last_seen INTEGER);
CREATE INDEX checkouts_last_seen ON checkouts(last_seen);
CREATE TABLE activity(id INTEGER PRIMARY KEY, t INTEGER NOT NULL, address TEXT NOT NULL,
                      action TEXT NOT NULL, target TEXT NOT NULL, outcome TEXT NOT NULL,
                      count INTEGER NOT NULL);
CREATE INDEX activity_t ON activity(t);
)sql";

// Checkouts as the test writes them, to sum seat-time directly.
struct Held {
  std::string host;
  std::int64_t count;
  SysSeconds first;
  SysSeconds last;  // for open ones: the last sample
};

// Seat-seconds per host from `from` to `to` by a direct sum over the
// checkouts seen in that time, most first, as a report lists them.
std::vector<std::pair<std::string, std::int64_t>> directSum(const std::vector<Held>& held,
                                                            SysSeconds from, SysSeconds to) {
  std::map<std::string, std::int64_t> sums;
  for (const Held& h : held) {
    if (h.last < from || h.first > to) continue;
    sums[h.host] += h.count * (std::min(h.last, to) - std::max(h.first, from)).count();
  }
  std::vector<std::pair<std::string, std::int64_t>> out(sums.begin(), sums.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  if (out.size() > kHostsPerSeries) out.resize(kHostsPerSeries);
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> listed(Store& store, SysSeconds from,
                                                         SysSeconds to) {
  auto r = store.usage(from, to, 3600s);
  EXPECT_TRUE(r) << r.error().message();
  std::vector<std::pair<std::string, std::int64_t>> out;
  if (!r) return out;
  for (const auto& s : r->series)
    if (s.product == "widget")
      for (const auto& h : s.hosts) out.emplace_back(h.host, h.seatSeconds);
  return out;
}

// Writes samples at `times`; host i holds a checkout of i % 2 + 1 seats in
// the samples where present(i, k) says so, a new one after each gap.
// `runOf` is each host's checkout in `held` (-1: none) and goes on from one
// call to the next.
void writeRuns(Store& store, const std::vector<SysSeconds>& times, std::vector<int>& runOf,
               const std::function<bool(int, std::size_t)>& present, std::vector<Held>& held) {
  const int hosts = static_cast<int>(runOf.size());
  for (std::size_t k = 0; k < times.size(); ++k) {
    rlm::RLMStatus s;
    s.Pool = {counted("widget", 20, 0)};
    for (int i = 0; i < hosts; ++i) {
      auto& run = runOf[static_cast<std::size_t>(i)];
      if (!present(i, k)) {
        run = -1;
        continue;
      }
      if (run < 0) {
        run = static_cast<int>(held.size());
        held.push_back({"h" + std::to_string(i), i % 2 + 1, times[k], times[k]});
      }
      Held& h = held[static_cast<std::size_t>(run)];
      h.last = times[k];
      rlm::Usage u = checkout("widget", h.host, h.first - 1min);
      u.Count = i % 2 + 1;
      s.Usage.push_back(u);
    }
    ASSERT_FALSE(store.recordSample(times[k], s, 60s));
  }
}

TEST_F(StoreTest, HostSeatTimeFromDailyTotalsMatchesADirectSum) {
  Store store(path_);
  std::vector<Held> held;
  // Every 3 hours for 75 days (two and more blocks of days), runs of
  // different lengths per host, so checkouts cross days and blocks.
  std::vector<SysSeconds> times;
  times.reserve(std::size_t{75} * 8);
  for (int k = 0; k < 75 * 8; ++k) times.push_back(kT0 + 17min + 3h * k);
  const auto present = [](int i, std::size_t k) {
    return i == 0 || (k / static_cast<std::size_t>(i + 1)) % 3 != 0 || (i == 7 && k % 50 < 40);
  };
  std::vector<int> runOf(12, -1);
  ASSERT_NO_FATAL_FAILURE(writeRuns(store, times, runOf, present, held));
  const SysSeconds end = times.back();
  struct Range {
    const char* what;
    SysSeconds from, to;
  };
  const Range ranges[] = {
      {"a day boundary, edges in mid-day", kT0 + 1 * 24h + 5h + 7min, kT0 + 2 * 24h + 9h},
      {"whole days in the middle", kT0 + 1 * 24h + 13h, kT0 + 6 * 24h + 1h},
      {"edges on day boundaries", kT0 + 3 * 24h, kT0 + 9 * 24h},
      {"blocks in the middle, edges in mid-day", kT0 + 2 * 24h + 7h, kT0 + 70 * 24h + 5h},
      {"up to the last sample, with the open checkouts", kT0 + 10h, end},
      {"past the last sample", kT0 + 40 * 24h + 1h, end + 48h},
      {"less than a day", kT0 + 20 * 24h + 23h, kT0 + 21 * 24h + 2h},
  };
  for (const Range& r : ranges)
    EXPECT_EQ(listed(store, r.from, r.to), directSum(held, r.from, r.to)) << r.what;

  // Three years on, the first host's checkout still open: what ended
  // before the cut is pruned; a range after the cut still sums the same.
  const SysSeconds later = end + std::chrono::days(3 * 365 + 40);
  ASSERT_NO_FATAL_FAILURE(writeRuns(
      store, {later, later + 5h, later + 30h}, runOf,
      [](int i, std::size_t k) { return i == 0 && k < 2; }, held));
  const SysSeconds cut = later + 30h - std::chrono::days(3 * 365 + 1);
  for (const auto& [from, to] : {std::pair(cut + 5h, later + 30h),
                                 std::pair(later - 25h, later + 2h), std::pair(cut + 24h, later)})
    EXPECT_EQ(listed(store, from, to), directSum(held, from, to));
  // Pruned: an ended checkout of the first weeks is gone from a range after the cut.
  EXPECT_EQ(listed(store, cut + 1h, later + 30h).size(), 1u);

  // The hosts no kept total names are forgotten, on disk too; one that
  // comes back is numbered and counted afresh.
  const auto hostNames = [&] {
    std::vector<std::string> names;
    auto db = Connection::open(path_);
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return names;
    auto q = db->prepare("SELECT name FROM hosts ORDER BY name");
    EXPECT_TRUE(q);
    if (q) {
      EXPECT_FALSE(q->eachRow([&] { names.emplace_back(q->text(0)); }));
    }
    return names;
  };
  EXPECT_EQ(hostNames(), std::vector<std::string>{"h0"});
  ASSERT_NO_FATAL_FAILURE(writeRuns(
      store, {later + 40h, later + 41h, later + 42h}, runOf,
      [](int i, std::size_t k) { return i == 3 && k < 2; }, held));
  EXPECT_EQ(listed(store, later + 39h, later + 43h), directSum(held, later + 39h, later + 43h));
  EXPECT_EQ(hostNames(), (std::vector<std::string>{"h0", "h3"}));
  Store reopened(path_);
  EXPECT_EQ(listed(reopened, cut + 24h, later + 43h), directSum(held, cut + 24h, later + 43h));
}

TEST_F(StoreTest, AFileOfTheFirstSchemaGetsItsSeatTimeTotals) {
  const SysSeconds t = kT0 + 10h;
  std::vector<Held> held = {
      {"desk1", 1, t, t + 50h},                  // three days
      {"desk2", 2, t + 20h, t + 20h},            // seen once: listed with no time
      {"desk1", 1, t + 60h, t + 24h * 40},       // over a block boundary
      {"desk3", 1, t + 24h * 38, t + 24h * 41},  // open
  };
  {
    fs::create_directories(fs::path(path_).parent_path());
    auto db = Connection::open(path_);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_FALSE(db->exec(kFirstSchema));
    ASSERT_FALSE(db->exec("PRAGMA user_version=1"));
    ASSERT_FALSE(
        db->exec("INSERT INTO series(id, product, version) VALUES(1, 'widget', '202706.30')"));
    // A sample every six hours, the last where the open checkout was last
    // seen: the series has points in every range.
    for (SysSeconds at = t + 24h * 41; at >= kT0; at -= 6h)
      ASSERT_FALSE(db->exec("INSERT INTO samples(t, seconds, data) VALUES(" +
                            std::to_string(at.time_since_epoch().count()) + ", 60, x'010a01')"));
    for (std::size_t i = 0; i < held.size(); ++i) {
      auto q = db->prepare(
          "INSERT INTO checkouts(series, host, count, checkout_time, first_seen, last_seen) "
          "VALUES(1, ?1, ?2, ?3, ?3, ?4)");
      ASSERT_TRUE(q);
      q->bind(1, held[i].host)
          .bind(2, held[i].count)
          .bind(3, held[i].first.time_since_epoch().count());
      if (i == 3)
        q->bindNull(4);
      else
        q->bind(4, held[i].last.time_since_epoch().count());
      ASSERT_FALSE(q->run());
    }
  }
  Store store(path_);
  ASSERT_FALSE(store.open());
  for (const auto& [from, to] :
       {std::pair(kT0, t + 24h * 41), std::pair(t + 30h, t + 24h * 39 + 1h),
        std::pair(t + 17h, t + 21h)})
    EXPECT_EQ(listed(store, from, to), directSum(held, from, to));
  auto db = Connection::open(path_);
  ASSERT_TRUE(db);
  auto v = db->prepare("PRAGMA user_version");
  ASSERT_TRUE(v && *v->step());
  EXPECT_EQ(v->integer(0), 3);
  // The trail's newest columns are there for a file that started without them.
  store.recordAt(t, {"192.0.2.7", "upload", "", "failed", "ops", "not a license file"});
  auto events = store.activity(1, std::nullopt);
  ASSERT_TRUE(events && events->size() == 1);
  EXPECT_EQ((*events)[0].user, "ops");
}

}  // namespace
}  // namespace kivo::store
