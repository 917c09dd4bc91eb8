// Usage history and the activity trail through the sandbox program, with
// the stand-in license server steered between samples.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "api/auth.hpp"
#include "api/usage.hpp"
#include "store/sqlite.hpp"
#include "support/https_client.hpp"
#include "support/sandbox.hpp"
#include "support/serve_process.hpp"
#include "support/tls.hpp"
#include "util/json_writer.hpp"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The two widget entries share one version, so their counts add up to 2 + 1 = 3 seats, while
// gadget has no count. The seat and CSV figures expected further down follow from these three
// lines, so a change here moves them too.
constexpr const char* kLicenses =
    "LICENSE widget v202706.30 count 2 permanent\n"
    "LICENSE widget v202706.30 count 1 permanent\n"
    "LICENSE gadget v202706.30 uncounted permanent\n";

// Fixture that gives a test its own sandbox with a TLS certificate and one license file. A test
// calls serve() first: it sets port_ and client_, which getJson and usageWhen need. The
// ServeProcess it returns is held by the test itself, so it ends before the fixture's destructor
// runs.
class History : public ::testing::Test {
 protected:
  History() : sandbox_(KIVO_SANDBOX) {
    // Waits for a license server left from before to go away, so that its state does not mix with
    // this test's.
    waitForNoLicenseServer();
    writeSelfSignedCert(tlsDir());
    sandbox_.writeFile("usr/brivex/licenses/widget.lic", kLicenses);
  }
  // The destructor body runs before the members are destroyed, so sandbox_ still exists while the
  // wait asks for its paths.
  ~History() override { waitForNoLicenseServer(); }

  // Polls up to 1000 times with 20 ms between, about 20 s in all, and returns without a failure
  // even if a process is still there. A caller that depends on the end finds out from its own
  // checks.
  void waitForNoLicenseServer() const {
    for (int i = 0; i < 1000 && !processesOf(sandbox_.paths().rlm).empty(); ++i)
      std::this_thread::sleep_for(20ms);
  }
  std::string tlsDir() const { return sandbox_.root() + "/tls"; }
  std::string database() const { return sandbox_.root() + "/var/lib/kivo/kivo.db"; }

  // Starts serve and signs in a client.
  // `env` is added to the environment serve needs.
  std::unique_ptr<ServeProcess> serve(const std::vector<std::string>& args,
                                      ServeOptions options = {},
                                      std::map<std::string, std::string> env = {}) {
    // The port is kept in the member because tests open further clients on it besides client_.
    port_ = freePort();
    std::vector<std::string> all{"--port", std::to_string(port_)};
    all.insert(all.end(), args.begin(), args.end());
    // These two are assigned after the caller's entries were taken in, so they win over entries of
    // the same name in `env`.
    env["KIVO_TLS_DIR"] = tlsDir();
    env["KIVO_INITIAL_PASSWORD"] = "first-secret";
    auto p = std::make_unique<ServeProcess>(all, env, options);
    // The login below needs a listener, so serve first has to answer a plain request.
    requestWhenUp(port_, "127.0.0.1", "/");
    // A second serve() in one test replaces the client, so requests after a restart go to the new
    // port with a new session.
    client_ = std::make_unique<Client>(port_);
    const HttpResult login =
        client_->request("POST", "/auth/login", R"({"password":"first-secret"})");
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return the process.
    EXPECT_EQ(login.status, 200u) << login.body;
    return p;
  }

  // Fetches through the signed-in client. An answer other than 200 is recorded as a failure and
  // gives an empty object, so a caller's later at() on it throws and ends the test there.
  json::object getJson(const std::string& target) {
    const HttpResult r = client_->request("GET", target);
    EXPECT_EQ(r.status, 200u) << target << ": " << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    return r.status == 200 ? json::parse(r.body).as_object() : json::object();
  }

  // Asks for the usage until `done` holds (a guard of 20 s against hanging).
  json::object usageWhen(const std::function<bool(const json::object&)>& done) {
    // Declared outside the loop so that the last answer can be shown when the time runs out.
    json::object usage;
    // The pause sits in the loop's step, so the first query goes out at once and the 100 ms pass
    // only after an answer that did not satisfy `done`. The steady clock keeps the limit
    // independent of changes to the system time.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      usage = getJson("/api/usage");
      if (done(usage)) return usage;
    }
    // Running out of time is recorded but does not stop the test. The caller gets the last answer
    // and its own checks go on with that.
    ADD_FAILURE() << "usage never reached the expected state: " << json::serialize(usage);
    return usage;
  }

  void run(const std::vector<std::string>& args) {
    const Outcome o = sandbox_.standinUtil(args);
    ASSERT_EQ(o.status, 0) << o.out << o.err;
  }

  // Declared first and therefore destroyed last, after the client.
  Sandbox sandbox_;
  std::uint16_t port_ = 0;
  // Null until serve() has been called.
  std::unique_ptr<Client> client_;
};

// Finds the first series of a product. The pointer leads into `usage`, so that object must stay
// alive and unchanged while it is used; null means the product has no series.
const json::object* seriesOf(const json::object& usage, std::string_view product) {
  for (const auto& s : usage.at("series").as_array())
    if (s.at("product").as_string() == product) return &s.as_object();
  return nullptr;
}

// Highest `max` over the points of a product's series. It starts from -1, so "no series or no
// points yet" differs from 0, which means sampled with nothing in use. Points with 1, 3 and 2 give
// 3.
std::int64_t peak(const json::object& usage, std::string_view product) {
  const json::object* s = seriesOf(usage, product);
  std::int64_t most = -1;
  if (s)
    for (const auto& p : s->at("points").as_array()) most = std::max(most, p.at("max").as_int64());
  return most;
}

// Finds the first checkout of a host, open or closed. As with seriesOf, the pointer is valid only
// as long as `usage` is, and null means there is none.
const json::object* checkoutOf(const json::object& usage, std::string_view host) {
  for (const auto& c : usage.at("checkouts").as_array())
    if (c.at("host").as_string() == host) return &c.as_object();
  return nullptr;
}

TEST_F(History, UsageFollowsCheckoutsAndOutlivesARestart) {
  {
    auto p = serve({"--sample-interval", "1"});
    run({"standin", "checkout", "widget", "desk7"});
    // The peak of 1 has to be seen before the next checkouts. The peak is a maximum over the
    // history, so once a sample has seen more seats in use it does not come back to 1.
    usageWhen([](const json::object& u) { return peak(u, "widget") == 1; });
    run({"standin", "checkout", "widget", "desk8"});
    run({"standin", "checkout", "widget", "desk9"});
    json::object u = usageWhen([](const json::object& u) { return peak(u, "widget") == 3; });
    // Checked in only after the peak of 3 was seen; earlier, a sample could have missed the moment
    // with all three seats taken.
    run({"standin", "checkin", "widget", "desk7"});
    // The entry must stay listed and turn to not open. That takes a sample made after the checkin,
    // so it is polled for.
    u = usageWhen([](const json::object& u) {
      const json::object* c = checkoutOf(u, "desk7");
      return c && !c->at("open").as_bool();
    });

    const json::object* widget = seriesOf(u, "widget");
    ASSERT_TRUE(widget);
    EXPECT_EQ(widget->at("version").as_string(), "202706.30");
    EXPECT_EQ(widget->at("seats").as_int64(), 3) << "two entries of one version are one series";
    EXPECT_FALSE(widget->at("uncounted").as_bool());
    // Summed over the points, since the time with all seats taken may fall into any of them, or be
    // split between two.
    std::int64_t atLimit = 0;
    for (const auto& point : widget->at("points").as_array()) {
      EXPECT_TRUE(point.at("timestamp").as_string().ends_with("Z"));
      EXPECT_TRUE(point.at("mean").is_number());
      atLimit += point.at("at_limit_seconds").as_int64();
    }
    EXPECT_GT(atLimit, 0) << "all three seats were taken for at least one sample";
    const json::object* gadget = seriesOf(u, "gadget");
    ASSERT_TRUE(gadget);
    EXPECT_TRUE(gadget->at("uncounted").as_bool());

    const json::object* desk7 = checkoutOf(u, "desk7");
    const json::object* desk8 = checkoutOf(u, "desk8");
    ASSERT_TRUE(desk7 && desk8);
    EXPECT_EQ(desk7->at("product").as_string(), "widget");
    EXPECT_EQ(desk7->at("count").as_int64(), 1);
    EXPECT_TRUE(desk8->at("open").as_bool());
    // Compared as text, which orders times correctly as long as both are written in the same
    // fixed-width form, from the year down to the seconds.
    EXPECT_LT(desk7->at("checkout_time").as_string(), desk7->at("last_seen").as_string());
    // 24 h are 86400 s, and 86400 / 500 = 172.8 is rounded up to 173. A step of 172 would give
    // more than 500 points.
    EXPECT_EQ(u.at("step").as_int64(), 173) << "24 h in at most 500 points";
    // SIGKILL leaves serve no chance to write anything on its way out, so what the restart finds
    // must already have been in the file. The expected status is 128 + 9 = 137.
    EXPECT_EQ(p->stop(SIGKILL), 128 + SIGKILL);
  }
  // A license server that still ran would know desk8 and desk9, and the closing of desk8 expected
  // below would not come about.
  waitForNoLicenseServer();
  // The same file after a restart: the history is there before any new
  // sample, and the license server's new start has none of the checkouts.
  auto p = serve({"--sample-interval", "1"});
  // One plain query instead of usageWhen: the old peak has to be in the first answer, not appear
  // after a while.
  json::object u = getJson("/api/usage");
  EXPECT_EQ(peak(u, "widget"), 3) << json::serialize(u);
  // desk8 was open when serve was killed. It has to be closed by a new sample that no longer lists
  // it, rather than stay open for good.
  u = usageWhen([](const json::object& u) {
    const json::object* c = checkoutOf(u, "desk8");
    return c && !c->at("open").as_bool();
  });
}

TEST_F(History, SamplingOffRunsNoStatusReport) {
  // The utility notes each command it runs, then does it.
  const std::string bin = sandbox_.binDir();
  // The real program moves aside so that a script can take its name; whatever calls the utility by
  // its usual path then goes through the script.
  fs::rename(bin + "/rlmutil", bin + "/rlmutil.real");
  // The script appends its first argument to the notes and then execs the real program with all
  // arguments unchanged, so output and exit status reach the caller as before.
  sandbox_.writeFile("usr/brivex/bin/rlmutil", "#!/bin/sh\necho \"$1\" >> " + sandbox_.root() +
                                                   "/utility-runs\nexec " + bin +
                                                   "/rlmutil.real \"$@\"\n");
  // The script can be started only with the execute bit set. This call replaces the whole mode,
  // leaving read, write and execute for the owner alone.
  fs::permissions(bin + "/rlmutil", fs::perms::owner_all);
  auto p = serve({"--sample-interval", "0"});
  // Long enough for several samples at the 1 s interval the other tests use. No status is
  // requested in this time, as such a request would ask for a report itself.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(sandbox_.readFile("utility-runs").find("rlmstat"), std::string::npos)
      << sandbox_.readFile("utility-runs");
  const json::object u = getJson("/api/usage");
  EXPECT_TRUE(u.at("series").as_array().empty());
  // What the usage view says "sampling is off" from.
  EXPECT_EQ(getJson("/api/server").at("sample_interval_seconds").as_int64(), 0);
}

// "YYYY-MM-DD" of the instant `t` in a zone `offset` east of UTC.
std::string dayAt(std::chrono::system_clock::time_point t, std::chrono::hours offset) {
  // The offset is added before rounding down to days, which makes the result the local date. With
  // 14 hours, 2026-01-01 12:00 UTC becomes 02:00 of the next day and gives "2026-01-02".
  const std::chrono::year_month_day d(std::chrono::floor<std::chrono::days>(t + offset));
  // A date with a four-digit year takes 10 characters and the ending zero; snprintf would cut a
  // longer one instead of writing past the end.
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return text;
}

TEST_F(History, AConsoleReadIsTheSampleAndQueriesAreChecked) {
  // UTC+14 all year: its date is not UTC's for ten hours of every day.
  auto p = serve({"--sample-interval", "60"}, {}, {{"TZ", "Pacific/Kiritimati"}});
  // The checkout comes before the status read, so that the one sample sees it.
  run({"standin", "checkout", "widget", "desk7"});
  // No sample for the next minute but this status read.
  ASSERT_EQ(client_->request("GET", "/api/status").status, 200u);
  // With steps of an hour the single sample falls into one step, which gives one row for each
  // product.
  const HttpResult csv = client_->request("GET", "/api/usage.csv?step=3600");
  EXPECT_EQ(csv.status, 200u);
  EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
  const std::string header =
      "timestamp,product,version,seats,uncounted,max_in_use,mean_in_use,at_limit_seconds\r\n";
  ASSERT_TRUE(csv.body.starts_with(header)) << csv.body;
  // One of three seats is in use, so maximum and mean are both 1 and no time counts as at the
  // limit. The uncounted gadget below is reported with 0 seats and `true`.
  EXPECT_NE(csv.body.find(",widget,202706.30,3,false,1,1,0\r\n"), std::string::npos) << csv.body;
  EXPECT_NE(csv.body.find(",gadget,202706.30,0,true,0,0,0\r\n"), std::string::npos) << csv.body;
  // Three line ends: the header, widget and gadget. Steps without a sample add no rows.
  EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 3) << csv.body;

  // The console is told the appliance's zone and how often it samples.
  const json::object server = getJson("/api/server");
  EXPECT_EQ(server.at("time_zone").as_string(), "Pacific/Kiritimati");
  EXPECT_EQ(server.at("sample_interval_seconds").as_int64(), 60);
  {
    // The status's today is a day of that same calendar (either side of a
    // midnight passing during the request).
    const std::string before = dayAt(std::chrono::system_clock::now(), std::chrono::hours(14));
    const json::object status = getJson("/api/status");
    const std::string after = dayAt(std::chrono::system_clock::now(), std::chrono::hours(14));
    const std::string today(status.at("today").as_string());
    EXPECT_TRUE(today == before || today == after) << today << " " << before;
  }

  // The plus sign of the zone is sent as %2B, since a bare plus in a query may be read as a space.
  // Midnight at +01:00 is 23:00 UTC of the day before, and the answer gives both ends in UTC.
  const json::object u =
      getJson("/api/usage?from=2026-01-01T00:00:00%2B01:00&to=2026-01-02T00:00:00Z&step=3600");
  EXPECT_EQ(u.at("from").as_string(), "2025-12-31T23:00:00Z");
  EXPECT_EQ(u.at("to").as_string(), "2026-01-02T00:00:00Z");
  EXPECT_EQ(u.at("step").as_int64(), 3600);

  struct Case {
    std::string query;
    std::string reason;
  };
  // The values sit close to the limits: 59 is one below the 60 s interval, and 31622401 is one
  // more than 366 days of 86400 s. 10000 points of 60 s reach just under seven days, far less than
  // the time since 2020.
  const Case cases[] = {
      {"from=yesterday", "from is not an RFC 3339 time: yesterday\n"},
      {"to=2026-02-30T00:00:00Z", "to is not an RFC 3339 time: 2026-02-30T00:00:00Z\n"},
      {"from=2026-01-02T00:00:00Z&to=2026-01-01T00:00:00Z", "from is after to\n"},
      {"step=59", "step is shorter than the sample interval (60 s)\n"},
      {"step=31622401", "step is longer than a year\n"},
      {"step=ten", "step is not a whole number of seconds: ten\n"},
      {"from=2020-01-01T00:00:00Z&step=60",
       "step gives more than 10000 points; choose a larger one\n"},
      {"from=%zz", "bad escape in query\n"},
  };
  for (const auto& c : cases) {
    // Both forms of the answer must refuse a query with the same status and text, so a CSV request
    // gets its error as plain text as well.
    for (const char* path : {"/api/usage?", "/api/usage.csv?"}) {
      SCOPED_TRACE(path + c.query);
      const HttpResult r = client_->request("GET", path + c.query);
      EXPECT_EQ(r.status, 400u);
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.body, c.reason);
    }
  }
  // Only the status is checked here: a limit of zero, one of 1001, a limit that is no number, and
  // a negative id.
  for (const char* q : {"limit=0", "limit=1001", "limit=x", "before=-1"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(client_->request("GET", std::string("/api/activity?") + q).status, 400u);
  }
  // Behind the session like every /api route.
  Client stranger(port_);
  // This client has not logged in, so it sends no session.
  for (const char* path : {"/api/usage", "/api/usage.csv", "/api/activity"})
    EXPECT_EQ(stranger.request("GET", path).status, 401u) << path;
}

TEST_F(History, ADamagedDatabaseIsSetAsideAndAFreshOneKept) {
  // Written before serve starts, so that it is the file found there. 8192 bytes of `x` do not
  // begin with the header of an SQLite file.
  sandbox_.writeFile("var/lib/kivo/kivo.db", std::string(8192, 'x'));
  auto p = serve({"--sample-interval", "1"});
  ASSERT_TRUE(p->waitForErrors("set aside as " + database() + ".corrupt-")) << p->errors();
  std::vector<std::string> aside;
  // The end of the new name is not known in advance, so the directory is searched by prefix. The
  // wait for the message above makes sure the rename has been done.
  for (const auto& e : fs::directory_iterator(sandbox_.root() + "/var/lib/kivo"))
    if (e.path().filename().string().starts_with("kivo.db.corrupt-"))
      aside.push_back(e.path().filename());
  ASSERT_EQ(aside.size(), 1u);
  // The damaged file keeps its full length, so it was moved aside and not emptied.
  EXPECT_EQ(fs::file_size(sandbox_.root() + "/var/lib/kivo/" + aside[0]), 8192u);
  // A peak of 0, unlike -1, shows that a sample was stored, so the fresh database is in use.
  usageWhen([](const json::object& u) { return peak(u, "widget") == 0; });
}

TEST_F(History, AFullDiskCostsHistoryNotService) {
  // The history's file grows with each sample until the limit stops it.
  auto p = serve({"--sample-interval", "1"}, {.fileSizeLimit = 48 * 1024});
  // Reaching the file size limit takes a number of samples, so the message is waited for rather
  // than expected at once.
  ASSERT_TRUE(p->waitForErrors("history not recorded")) << p->errors();
  // Failing writes go on (one a second); they are reported once until a
  // write goes through again (the file may make room for one now and then).
  std::this_thread::sleep_for(3s);
  // One copy of the error output, so that both counts below are taken from the same text while
  // serve goes on writing.
  const std::string errors = p->errors();
  // Counts how often a text occurs by searching on from one character after each match.
  const auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = errors.find(text, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const std::size_t failures = count("history not recorded"), recoveries = count("recorded again");
  EXPECT_GE(failures, 1u);
  // Reports and recoveries must alternate, starting with a report. Failure, recovery, failure
  // gives 2 <= 1 + 1, whereas one report for each failing second would soon exceed the limit.
  EXPECT_LE(failures, recoveries + 1) << errors;
  EXPECT_TRUE(p->running());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client_->request("GET", "/api/status").status, 200u);
  EXPECT_EQ(client_->request("POST", "/api/reread").status, 200u);
  // After the reread there is still exactly one license server: it has neither ended nor been
  // started twice.
  EXPECT_EQ(processesOf(sandbox_.paths().rlm).size(), 1u);
}

// Must be the same in the Content-Type header and in the body, and must not occur in an uploaded
// file.
constexpr const char* kBoundary = "kivo-e2e-5c1d";

// Builds a multipart body with one file. The line break before the closing boundary belongs to the
// boundary and not to the file, so the stored bytes are exactly `content`.
std::string uploadForm(const std::string& content) {
  return std::string("--") + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"team widget.lic\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         content + "\r\n--" + kBoundary + "--\r\n";
}

TEST_F(History, EveryActionIsRecordedInTheTrailAndTheJournal) {
  auto p = serve({"--sample-interval", "0"});
  Client& c = *client_;
  const Headers form = {
      {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}};
  // One blank line more than the installed file: a byte-identical copy is refused.
  ASSERT_EQ(
      c.request("POST", "/api/licenses", uploadForm(kLicenses + std::string("\n")), form).status,
      200u);
  // The history names the stored file, its digest and, from the trail, the
  // name it was uploaded under; a file put there by other means has none.
  const json::array files = json::parse(c.request("GET", "/api/history").body).as_array();
  // The service stores the upload under a name of its own, so name and digest are learned here and
  // used in the requests and expected rows below.
  std::string name, hash;
  for (const auto& f : files) {
    // The fixture installed `widget` directly, and there was one upload, so any other name is the
    // uploaded file.
    if (f.at("name").as_string() != "widget") {
      name = f.at("name").as_string();
      hash = f.at("hash").as_string();
      EXPECT_EQ(f.at("uploaded_as").as_string(), "team widget.lic");
    } else {
      EXPECT_FALSE(f.as_object().contains("uploaded_as"));
    }
  }
  ASSERT_FALSE(name.empty());
  // Each action names the file's state before it.
  const auto action = [&](const std::string& verb, bool enabled) {
    // `enabled` is the state before the action, not the one wanted.
    const std::string body =
        R"({"hash":")" + hash + R"(","enabled":)" + (enabled ? "true" : "false") + "}";
    return c.request("POST", "/api/history/" + name + "/" + verb, body).status;
  };
  // The order matters: disabling needs an enabled file, enabling a disabled one, and the removal
  // is sent with the file enabled again. The trail lists that last action as "retire".
  ASSERT_EQ(action("disable", true), 200u);
  ASSERT_EQ(action("enable", false), 200u);
  ASSERT_EQ(action("destroy", true), 200u);
  ASSERT_EQ(c.request("POST", "/api/reread").status, 200u);
  ASSERT_EQ(c.request("POST", "/api/shutdown").status, 200u);
  waitForNoLicenseServer();
  // The service learns of the end a moment after the process is gone (longer
  // on a loaded machine); until then a start is refused as "already running".
  for (int i = 0; i < 1000 && c.request("GET", "/api/server").body.find(R"("running":false)") ==
                                  std::string::npos;
       ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(c.request("POST", "/api/startup").status, 200u);
  // The wrong attempt comes first, while "first-secret" is still the valid old password. The
  // session itself is valid, so the answer is 403 and not 401.
  ASSERT_EQ(
      c.request("POST", "/api/password", R"({"old":"wrong-one","new":"second-secret"})").status,
      403u);
  ASSERT_EQ(
      c.request("POST", "/api/password", R"({"old":"first-secret","new":"second-secret"})").status,
      200u);
  ASSERT_EQ(c.request("POST", "/auth/logout").status, 200u);
  // Connects over the IPv6 loopback address, so that its rows can be told from those of 127.0.0.1.
  // It also reads the trail, as the first client has just logged out.
  Client other(port_, Transport::Tls, "::1");
  // The old password must fail now that it was changed. This is the one refused login expected in
  // the trail.
  ASSERT_EQ(other.request("POST", "/auth/login", R"({"password":"first-secret"})").status, 401u);
  ASSERT_EQ(other.request("POST", "/auth/login", R"({"password":"second-secret"})").status, 200u);

  const HttpResult r = other.request("GET", "/api/activity");
  ASSERT_EQ(r.status, 200u);
  const json::array events = json::parse(r.body).at("events").as_array();
  struct Row {
    // The defaulted comparison lets the whole trail, order included, be compared with a single
    // check.
    std::string address, action, target, outcome, user;
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> rows;
  std::vector<std::string> reasons;
  for (const auto& e : events) {
    const json::object& o = e.as_object();
    rows.push_back(
        {std::string(o.at("address").as_string()), std::string(o.at("action").as_string()),
         std::string(o.at("target").as_string()), std::string(o.at("outcome").as_string()),
         std::string(o.at("user").as_string())});
    // Kept apart from the rows because one reason is checked only by its beginning.
    reasons.emplace_back(o.at("reason").as_string());
    EXPECT_EQ(o.at("count").as_int64(), 1);
    EXPECT_TRUE(o.at("timestamp").as_string().ends_with("Z"));
  }
  // Who acted is named; a refused login had no account yet.
  const std::vector<Row> expected = {
      {"::1", "login", "", "ok", "admin"},
      {"::1", "login", "", "refused", ""},
      {"127.0.0.1", "logout", "", "ok", "admin"},
      {"127.0.0.1", "password", "", "ok", "admin"},
      {"127.0.0.1", "password", "", "refused", "admin"},
      {"127.0.0.1", "startup", "", "ok", "admin"},
      {"127.0.0.1", "shutdown", "", "ok", "admin"},
      {"127.0.0.1", "reread", "", "ok", "admin"},
      {"127.0.0.1", "retire", name + ".lic", "ok", "admin"},
      {"127.0.0.1", "enable", name + ".disabled", "ok", "admin"},
      {"127.0.0.1", "disable", name + ".lic", "ok", "admin"},
      {"127.0.0.1", "upload", name + ".lic sha256:" + hash + " from team widget.lic", "ok",
       "admin"},
      {"127.0.0.1", "login", "", "ok", "admin"},
  };
  // A refusal says why, in the words its client was answered with.
  ASSERT_EQ(reasons.size(), expected.size());
  // Index 0 is the newest event: 1 is the refused login and 4 the refused password change. The
  // size check before this keeps the indexes in range.
  EXPECT_EQ(reasons[1], "Invalid password.");
  EXPECT_TRUE(reasons[4].starts_with("Unable to change password")) << reasons[4];
  EXPECT_EQ(reasons[0], "");
  EXPECT_EQ(rows, expected) << r.body;
  // Newest first, and paged by id.
  const std::int64_t third = events[2].at("id").as_int64();
  const json::array page =
      json::parse(
          other.request("GET", "/api/activity?limit=2&before=" + std::to_string(third)).body)
          .at("events")
          .as_array();
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].at("action").as_string(), "password");
  EXPECT_EQ(page[1].at("id").as_int64(), events[4].at("id").as_int64());
  // Each one is a journal line too, naming the account (a refusal's reason
  // follows it).
  const std::string out = p->output();
  for (const Row& row : expected) {
    // An empty target is written as "-" and an empty user is left out. The refused login thus
    // reads " ::1 login - refused", followed by its reason.
    const std::string line = " " + row.address + " " + row.action + " " +
                             (row.target.empty() ? "-" : row.target) + " " + row.outcome +
                             (row.user.empty() ? "" : " user=" + row.user);
    // The text must be followed by the line end or by a reason. Otherwise a row without a user
    // would also match a line that names one.
    EXPECT_TRUE(out.find(line + "\n") != std::string::npos ||
                out.find(line + " reason=") != std::string::npos)
        << line << "\n"
        << out;
  }
}

// Like uploadForm, with a chosen file name. The name is put in unescaped, so it must not hold a
// quote or a line break.
std::string uploadNamed(const std::string& filename, const std::string& content) {
  return std::string("--") + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + kBoundary +
         "--\r\n";
}

// The trail says what happened: a refused upload with its file and reason,
// a refused password change with its reason, a start whose server exited at
// once as failed, a history action with its reread as one row; it is read
// by action and outcome, as JSON and as CSV.
TEST_F(History, TheTrailSaysWhatFailedAndWhy) {
  auto p = serve({"--sample-interval", "0"});
  Client& c = *client_;
  const Headers form = {
      {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}};
  // The length is given because the data holds zero bytes: 8 bytes of PNG signature, 4 of length
  // and 4 of chunk name make 16. Without it the string would end at the first zero.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // What is sent and the status expected for it. The second upload is text but has no LICENSE
  // line, so it is refused for another reason than the picture.
  struct Upload {
    std::string filename, content;
    unsigned status;
  } uploads[] = {
      {"picture.png", png, 400},
      {"notes, draft.txt", "ISV brivex\n", 400},
      {"sprocket.lic", "LICENSE sprocket v202712.31 count 2 permanent\n", 200},
  };
  for (const auto& u : uploads)
    EXPECT_EQ(c.request("POST", "/api/licenses", uploadNamed(u.filename, u.content), form).status,
              u.status)
        << u.filename;
  ASSERT_EQ(
      c.request("POST", "/api/password", R"({"old":"wrong-one","new":"second-secret"})").status,
      403u);
  // The stored file, disabled: the reread it needs is part of the action.
  const json::array files = json::parse(c.request("GET", "/api/history").body).as_array();
  std::string name, hash;
  // The refused uploads were not stored and the fixture's file carries no upload name, so the one
  // match is the sprocket file.
  for (const auto& f : files)
    if (f.as_object().contains("uploaded_as")) {
      name = f.at("name").as_string();
      hash = f.at("hash").as_string();
    }
  ASSERT_FALSE(name.empty());
  const HttpResult disabled = c.request("POST", "/api/history/" + name + "/disable",
                                        R"({"hash":")" + hash + R"(","enabled":true})");
  EXPECT_EQ(disabled.status, 200u);
  // The outcome of the reread comes in a header. The trail expected below has no reread row of its
  // own for it.
  EXPECT_EQ(disabled.header("X-Kivo-Reread"), "ok");
  EXPECT_TRUE(disabled.body.starts_with("Disabled license file: " + name + "\n")) << disabled.body;

  // A license server that exits with status 3 right after starting.
  ASSERT_EQ(c.request("POST", "/api/shutdown").status, 200u);
  waitForNoLicenseServer();
  // The process being gone is not enough: the service must have noticed it too, or the start below
  // would be refused.
  for (int i = 0; i < 1000 && c.request("GET", "/api/server").body.find(R"("running":false)") ==
                                  std::string::npos;
       ++i)
    std::this_thread::sleep_for(20ms);
  // Set after the shutdown, so that it affects the next start and not the server that was running.
  sandbox_.setFault("rlm", "exit=3\n");
  const HttpResult start = c.request("POST", "/api/startup");
  // Answered before or after the server ended: either way the trail learns it.
  EXPECT_TRUE(start.status == 200 ||
              (start.status == 500 && start.body == "the license server exited with status 3\n"))
      << start.status << " " << start.body;
  // The failure may reach the trail after the start was answered, so the row is polled for until
  // its outcome is "failed". The loop itself ends silently after 20 s; the checks after it report
  // what was found.
  json::array starts;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    starts = getJson("/api/activity?action=startup").at("events").as_array();
    if (starts.size() == 1 && starts[0].at("outcome").as_string() == "failed") break;
  }
  ASSERT_EQ(starts.size(), 1u) << json::serialize(starts);
  EXPECT_EQ(starts[0].at("outcome").as_string(), "failed");
  EXPECT_EQ(starts[0].at("reason").as_string(), "the license server exited with status 3");
  EXPECT_EQ(starts[0].at("user").as_string(), "admin");
  sandbox_.clearFault("rlm");
  EXPECT_TRUE(p->waitForOutput(
      "startup - failed user=admin reason=the license server exited with status 3\n"))
      << p->output();

  struct Row {
    std::string action, target, outcome, reason;
    bool operator==(const Row&) const = default;
  };
  // Reads the trail with a query string and keeps four fields, leaving out ids, times, addresses
  // and users.
  const auto rows = [&](const std::string& query) {
    std::vector<Row> out;
    const json::object answer = getJson("/api/activity" + query);
    for (const auto& e : answer.at("events").as_array())
      out.push_back(
          {std::string(e.at("action").as_string()), std::string(e.at("target").as_string()),
           std::string(e.at("outcome").as_string()), std::string(e.at("reason").as_string())});
    return out;
  };
  // Read only once the failed start has settled; before that its row could still show another
  // outcome.
  const std::vector<Row> all = rows("");
  // The two failed uploads are named because the filtered queries below expect the same rows
  // again.
  const Row pictureRow = {"upload", "picture.png", "failed",
                          "picture.png is not a license file: it is not text"};
  const Row notesRow = {"upload", "notes, draft.txt", "failed",
                        "notes, draft.txt is not a license file: it holds no license line"};
  // Newest first, so the uploads stand in the reverse of the order in which they were sent.
  const std::vector<Row> expected = {
      {"startup", "", "failed", "the license server exited with status 3"},
      {"shutdown", "", "ok", ""},
      {"disable", name + ".lic", "ok", ""},
      {"password", "", "refused", "Unable to change password: old password does not match"},
      {"upload", name + ".lic sha256:" + hash + " from sprocket.lic", "ok", ""},
      notesRow,
      pictureRow,
      {"login", "", "ok", ""},
  };
  EXPECT_EQ(all, expected);
  EXPECT_EQ(rows("?action=upload&outcome=failed"), (std::vector<Row>{notesRow, pictureRow}));
  EXPECT_EQ(rows("?outcome=refused"), (std::vector<Row>{expected[3]}));
  // The limit has to count matching rows. Applied before the filter, it would take the newest
  // event, the start, and leave nothing.
  EXPECT_EQ(rows("?action=upload&outcome=failed&limit=1"), (std::vector<Row>{notesRow}));
  // Names are matched exactly: a capital letter, an empty value and a trailing space (%20) are
  // refused instead of being ignored or trimmed.
  for (const char* q : {"action=Upload", "action=", "outcome=ok%20", "outcome=bad"}) {
    for (const char* path : {"/api/activity?", "/api/activity.csv?"}) {
      const HttpResult r = c.request("GET", std::string(path) + q);
      EXPECT_EQ(r.status, 400u) << path << q;
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << path << q;
    }
  }

  // The same rows as CSV: a field with a separator or a quote is quoted.
  const HttpResult csv = c.request("GET", "/api/activity.csv?action=upload&outcome=failed");
  ASSERT_EQ(csv.status, 200u) << csv.body;
  EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
  const json::array failedUploads =
      getJson("/api/activity?action=upload&outcome=failed").at("events").as_array();
  ASSERT_EQ(failedUploads.size(), 2u);
  // Builds the expected CSV line. Id and time cannot be known in advance, so they come from the
  // JSON answer; the caller passes target and reason already quoted where needed.
  const auto line = [&](const json::value& e, const std::string& target,
                        const std::string& reason) {
    return std::to_string(e.at("id").as_int64()) + "," +
           std::string(e.at("timestamp").as_string()) + ",127.0.0.1,admin,upload," + target +
           ",failed," + reason + ",1\r\n";
  };
  // "notes, draft.txt" contains a comma, so its name and its reason are quoted. The picture's
  // fields have no separator and stay as they are.
  EXPECT_EQ(csv.body,
            "id,timestamp,address,user,action,target,outcome,reason,count\r\n" +
                line(failedUploads[0], "\"notes, draft.txt\"",
                     "\"notes, draft.txt is not a license file: it holds no license line\"") +
                line(failedUploads[1], "picture.png",
                     "picture.png is not a license file: it is not text"));
  Client stranger(port_);
  EXPECT_EQ(stranger.request("GET", "/api/activity.csv").status, 401u);
}

TEST_F(History, ALoginFloodIsCountedNotStoredAttemptByAttempt) {
  auto p = serve({"--sample-interval", "0"});
  constexpr int kAttempts = 12;
  int throttled = 0;
  for (int i = 0; i < kAttempts; ++i) {
    // Each attempt uses a client of its own, so nothing is carried over from one to the next.
    const HttpResult r =
        Client(port_).request("POST", "/auth/login", R"({"password":"not-the-password"})");
    // 401 means the password was checked and refused, 429 that the attempt was throttled. Both
    // kinds have to be counted in the trail.
    ASSERT_TRUE(r.status == 401 || r.status == 429) << r.status;
    throttled += r.status == 429;
  }
  EXPECT_GT(throttled, 0);
  // Logs in from the other loopback address, whose rows the loop below leaves out, so the reader
  // does not disturb the count.
  Client reader(port_, Transport::Tls, "::1");
  ASSERT_EQ(reader.request("POST", "/auth/login", R"({"password":"first-secret"})").status, 200u);
  const json::array events =
      json::parse(reader.request("GET", "/api/activity").body).at("events").as_array();
  std::int64_t counted = 0, rows = 0;
  for (const auto& e : events) {
    // Skips other addresses and successful logins, such as the one serve() made from 127.0.0.1.
    if (e.at("address").as_string() != "127.0.0.1" || e.at("outcome").as_string() == "ok") continue;
    ++rows;
    counted += e.at("count").as_int64();
  }
  // The counts of the rows must add up to all 12 attempts, including the throttled ones.
  EXPECT_EQ(counted, kAttempts) << json::serialize(events);
  // One row per outcome and minute: the attempts may straddle a minute.
  EXPECT_LE(rows, 4) << json::serialize(events);
}

TEST_F(History, LogoutsWithoutASessionAreCountedNotStored) {
  auto p = serve({"--sample-interval", "0"});
  // The length of the output so far marks where this test's own journal lines begin.
  const std::string journalBefore = p->output();
  constexpr int kEach = 1000;
  Client stray(port_);
  // A cookie with a made-up value. It is answered 401, while a logout without any cookie is
  // answered 200, so the flood has two outcomes.
  const Headers garbage = {{"Cookie", std::string("kivo-session=") + std::string(40, 'A')}};
  for (int i = 0; i < kEach; ++i) {
    ASSERT_EQ(stray.request("POST", "/auth/logout").status, 200u);
    ASSERT_EQ(stray.request("POST", "/auth/logout", "", garbage).status, 401u);
  }
  // All 2000 requests went over a single connection.
  EXPECT_EQ(stray.connectionsOpened(), 1) << "kept alive, as a flood would be";
  // The administrator's own logout is still a row of its own.
  ASSERT_EQ(client_->request("POST", "/auth/logout").status, 200u);
  Client reader(port_, Transport::Tls, "::1");
  ASSERT_EQ(reader.request("POST", "/auth/login", R"({"password":"first-secret"})").status, 200u);
  const json::array events =
      json::parse(reader.request("GET", "/api/activity").body).at("events").as_array();
  std::map<std::string, std::int64_t> counted;
  int rows = 0;
  for (const auto& e : events) {
    if (e.at("action").as_string() != "logout") continue;
    ++rows;
    // The key is outcome, space, user. Requests without a session have no user, so their keys end
    // in the space, as in "ok ".
    const std::string key =
        std::string(e.at("outcome").as_string()) + " " + std::string(e.at("user").as_string());
    counted[key] += e.at("count").as_int64();
  }
  const std::map<std::string, std::int64_t> expected = {
      {"ok ", kEach}, {"refused ", kEach}, {"ok admin", 1}};
  EXPECT_EQ(counted, expected) << json::serialize(events);
  // A row per outcome and minute; the flood may straddle a minute or two.
  EXPECT_LE(rows, 1 + 2 * 3) << json::serialize(events);
  // The journal has a line per row, not per request.
  const std::string journal = p->output().substr(journalBefore.size());
  std::size_t lines = 0;
  // The spaces around the word make it match the action column of a journal line.
  for (std::size_t at = 0; (at = journal.find(" logout ", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, static_cast<std::size_t>(rows)) << journal;
}

// Names in the report are chosen by whoever checks a license out: a host
// name of 64 KiB is cut to 255 bytes before it is stored or answered, with
// a problem listed, and the report echoed on standard output has its
// control characters escaped and is printed only when it changes.
TEST_F(History, LongNamesAreCutAndTheReportIsEchoedSafelyOnce) {
  // 64 << 10 is 65536, the number of bytes named in the problem expected below.
  const std::string host(64 << 10, 'h');
  const std::string sep = "------------------------\\n\\n";
  // A report with one widget checkout by the long host. The pool heading holds raw escape and bell
  // characters, which a terminal would act on if they were echoed unchanged.
  const std::string report = "\\trlm status on box (port 5053), up 0d 00:00:01\\n" + sep +
                             "\\tbrivex ISV server status on box (port 5054), up 0d 00:00:01\\n" +
                             sep +
                             "pool \x1b]0;owned\x07heading\\n\\n\\twidget v202706.30\\n"
                             "\\t\\tcount: 2, # reservations: 0, inuse: 1, exp: permanent\\n"
                             "\\t\\ttotal checkouts: 1\\n" +
                             sep + "usage heading\\n\\n\\twidget v202706.30: " + host +
                             " 1/0 at 01/02 03:04  (handle: 1)\\n";
  // Set before serve starts, so that the samples see this report from the beginning.
  sandbox_.setFault("rlmstat", "output=" + report + "\n");
  auto p = serve({"--sample-interval", "1"});
  const json::object status = getJson("/api/status");
  const json::array& inUse = status.at("in_use").as_array();
  // The message is cut to 2000 characters, as a failure here could otherwise print the whole long
  // name.
  ASSERT_EQ(inUse.size(), 1u) << json::serialize(status).substr(0, 2000);
  EXPECT_EQ(inUse[0].at("host").as_string(), host.substr(0, 255));
  const json::array& problems = inUse[0].at("errors").as_array();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].as_string().starts_with("host name of 65536 bytes cut to its first 255"))
      << std::string(problems[0].as_string()).substr(0, 200);

  // Polled because the checkout appears in the history only after it has been stored.
  const json::object usage =
      usageWhen([](const json::object& u) { return u.at("checkouts").as_array().size() == 1; });
  EXPECT_EQ(usage.at("checkouts").as_array()[0].at("host").as_string(), host.substr(0, 255));
  // The file keeps no more.
  auto db = store::Connection::open(database());
  // A second connection to the file while serve still has it open, to look at what is stored
  // rather than at what is answered.
  ASSERT_TRUE(db) << db.error().message();
  // The casts make LENGTH count bytes; on text it counts characters and stops at a zero. The query
  // gives two rows, one for each table.
  auto longest = db->prepare(
      "SELECT MAX(LENGTH(CAST(host AS BLOB))) FROM checkouts UNION ALL "
      "SELECT MAX(LENGTH(CAST(name AS BLOB))) FROM hosts");
  ASSERT_TRUE(longest);
  // The result of eachRow is an error if it tests true, so a query that failed does not pass for
  // one without long names.
  ASSERT_FALSE(longest->eachRow([&] {
    // MAX over an empty table is NULL, which has no length to check.
    if (!longest->isNull(0)) {
      EXPECT_LE(longest->integer(0), 255);
    }
  }));

  // Samples every second ask for the same report: printed once, escaped.
  for (int i = 0; i < 3; ++i) getJson("/api/status");
  const std::string out = p->output();
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  std::size_t echoes = 0;
  // Looks for the escaped spelling, with a backslash and hex digits in the text, followed by a
  // real line break.
  for (std::size_t at = 0;
       (at = out.find("pool \\x1b]0;owned\\x07heading\n", at)) != std::string::npos; ++at)
    ++echoes;
  EXPECT_EQ(echoes, 1u);
  // 80 KiB leaves room for one echo of the 64 KiB name and the other output, but not for two,
  // which would take 128 KiB.
  EXPECT_LT(out.size(), std::size_t{80} << 10) << "one echo of the 64 KiB report, no more";
}

// A session's usage queries take turns: one asked while another of the same
// session runs is answered 429 at once, not queued; other sessions and the
// session's next query go on.
TEST_F(History, UsageQueriesOfASessionTakeTurns) {
  {
    // First the gate by itself, without a server. What enter() returns tests true if the turn was
    // granted and holds it for as long as it exists.
    api::UsageGate gate;
    auto first = gate.enter("session 1");
    ASSERT_TRUE(first);
    // `first` still holds the turn of session 1, so a second entry is refused at once instead of
    // waiting.
    EXPECT_FALSE(gate.enter("session 1"));
    EXPECT_TRUE(gate.enter("session 2"));
    // Giving up the held object ends the turn, and the same session can enter again.
    first.reset();
    EXPECT_TRUE(gate.enter("session 1"));
  }
  auto p = serve({"--sample-interval", "1"});
  // The threads below send the cookie of the signed-in client, so all their queries belong to one
  // session.
  const std::string cookie =
      std::string(api::sessionName) + "=" + client_->cookies.at(api::sessionName);
  // Most of a year by the hour: the longest kind of query there is.
  const std::string target =
      "/api/usage.csv?step=3600&from=" +
      util::rfc3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
                    std::chrono::days(400));
  std::vector<HttpResult> answers(12);
  // Each thread writes to its own element. The vector is not resized while they run, so the
  // references stay valid and no lock is needed.
  std::vector<std::thread> askers;
  for (auto& answer : answers)
    askers.emplace_back([&, &answer = answer] {
      // Uses the free function, as client_ is one object that the threads would otherwise share.
      answer = request(port_, "GET", target, "", {{"Cookie", cookie}});
    });
  // All threads must have ended before the answers are read.
  for (auto& a : askers) a.join();
  // How many are answered depends on timing, so no split is fixed. At least one must succeed, and
  // any other answer has to be the 429 with its Retry-After.
  int answered = 0, refused = 0;
  for (const HttpResult& r : answers) {
    if (r.status == 200) {
      ++answered;
      EXPECT_TRUE(r.body.starts_with("timestamp,product,version")) << r.body.substr(0, 200);
    } else {
      ++refused;
      EXPECT_EQ(r.status, 429u) << r.body;
      EXPECT_EQ(r.header("Retry-After"), "1");
      EXPECT_EQ(r.body,
                "a usage query of this session is running; ask again once it has answered\n");
    }
  }
  EXPECT_GE(answered, 1);
  std::printf("usage queries of one session at once: %d answered, %d refused\n", answered, refused);
  EXPECT_EQ(client_->request("GET", target).status, 200u) << "the turn is given back";
}

}  // namespace
}  // namespace kivo::test
