/*
 * Tests the /metrics endpoint against a server that runs inside the test process: who may read it,
 * what it reports about the license server, and whether promtool accepts both the output and the
 * rules printed in the README. The report-driven content tests hand a status report to
 * serveReport, fetch the page with scrape, and compare the Exposition that read builds from the
 * body. read turns a sample into one normalised string, so the tests can compare whole lists,
 * order included. The access tests look at status codes, headers and bodies directly. The promtool
 * tests pipe a scraped page into the tool or lay out files in a sandbox for it.
 */
#include "api/metrics.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rlm/status.hpp"
#include "support/https_client.hpp"
#include "support/sandbox.hpp"
#include "support/status_reports.hpp"
#include "support/test_server.hpp"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;

// 34 characters long, which clears the 32-character minimum the server enforces at start. A token
// cut below that would keep the servers built with withToken from starting.
const std::string kToken = "scrape-token-7Qx2-a9f3c1d8e6b5a4f2";
// Built from kToken, so it has to stay below it: namespace-scope objects in one file are
// initialised in the order they are defined.
const Headers kBearer = {{"Authorization", "Bearer " + kToken}};
const std::string kSep = "------------------------\n\n";

// An exposition read back: HELP and TYPE per family, and every sample as
// "name{label=value,...} value" with the labels sorted by name and their
// values unescaped.
struct Exposition {
  // Both maps are keyed by family name. A family can appear here without having a sample, which is
  // how a test tells "declared but empty" from "not there".
  std::map<std::string, std::string> help, type;
  // Kept in the order of the page, so comparing against a list also checks the order in which
  // entries are written.
  std::vector<std::string> samples;

  // The name must be followed by a brace or a blank, because family names are prefixes of one
  // another: asking for kivo_license_seats must not also return the kivo_license_seats_in_use
  // samples.
  std::vector<std::string> of(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& s : samples)
      if (s.starts_with(name + "{") || s.starts_with(name + " ")) out.push_back(s);
    return out;
  }
  // The value of an unlabelled sample.
  std::string value(const std::string& name) const {
    // Gives the value only when there is exactly one sample. Otherwise the result is the count in
    // angle brackets, so a missing family reads as "<0>" in a failed comparison, and std::stod
    // throws on it instead of passing it off as a number. The sample must have no labels, since
    // the cut is made right after the name.
    const auto s = of(name);
    return s.size() == 1 ? s[0].substr(name.size() + 1) : "<" + std::to_string(s.size()) + ">";
  }
};

// A strict reader of the format: every line a HELP, a TYPE or a sample of
// the family declared last. Malformed lines fail the test.
Exposition read(const std::string& text) {
  Exposition e;
  std::istringstream in(text);
  std::string line, family;
  // An empty text is accepted, but any other must end its last line. std::getline would hide a
  // missing final newline, so it is checked before the loop.
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  while (std::getline(in, line)) {
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      // "# HELP " and "# TYPE " are both 7 characters long, so the name starts at index 7 and runs
      // to the next blank. A TYPE line without that blank leaves sp at npos, sp + 1 wraps to 0,
      // and rest becomes the whole line, which then fails the type check.
      const auto sp = line.find(' ', 7);
      const std::string name = line.substr(7, sp - 7), rest = line.substr(sp + 1);
      // Index 2 holds the T of TYPE or the H of HELP, the two cases the condition above lets
      // through.
      if (line[2] == 'T') {
        EXPECT_TRUE(rest == "gauge" || rest == "counter") << line;
        EXPECT_FALSE(e.type.count(name)) << "family declared twice: " << name;
        e.type[name] = rest;
        // Only TYPE opens a family for samples. A sample written before its TYPE line still meets
        // the previous family's name and fails below.
        family = name;
      } else {
        std::string help;
        // Undoes the escaping of help texts: a backslash followed by n becomes a line break, and a
        // backslash before another character yields that character. The ++i in the condition steps
        // over the backslash, so the loop's own increment then passes the escaped character. A
        // lone backslash at the very end is kept as it is.
        for (std::size_t i = 0; i < rest.size(); ++i)
          help += rest[i] == '\\' && i + 1 < rest.size() ? (rest[++i] == 'n' ? '\n' : rest[i])
                                                         : rest[i];
        e.help[name] = help;
      }
      continue;
    }
    // Finds the end of the name. If the line has neither a brace nor a blank, i is npos: the name
    // is the whole line, the label part is skipped, and the checks for the blank and the value
    // both fail without reading past the end.
    std::size_t i = line.find_first_of("{ ");
    const std::string name = line.substr(0, i);
    EXPECT_EQ(name, family) << "sample outside its family: " << line;
    std::map<std::string, std::string> labels;
    if (i != std::string::npos && line[i] == '{') {
      ++i;
      // At the top of each round i stands on the first character of a label name. Braces inside a
      // quoted value do not end the loop, because the inner loop consumes the whole value first.
      while (i < line.size() && line[i] != '}') {
        const auto eq = line.find("=\"", i);
        // Leaves i on something other than a closing brace, so the check after the loop reports
        // the line.
        if (eq == std::string::npos) break;
        std::string label = line.substr(i, eq - i), value;
        // Starts behind the =" and stops at the first quote that is not escaped. The branch for
        // the backslash takes two characters at once, so \" lands in the value as a plain quote
        // and does not end it.
        for (i = eq + 2; i < line.size() && line[i] != '"'; ++i) {
          if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            value += line[i] == 'n' ? '\n' : line[i];
          } else {
            value += line[i];
          }
        }
        // A label name given twice in one sample would silently overwrite the first value in the
        // map, so it is caught here.
        EXPECT_FALSE(labels.count(label)) << line;
        labels[label] = value;
        // Steps over the closing quote and then over a comma if there is one. With an unclosed
        // value i is already at the line's end, and the size test keeps the index in range.
        if (++i < line.size() && line[i] == ',') ++i;
      }
      EXPECT_TRUE(i < line.size() && line[i] == '}') << "unterminated labels: " << line;
      ++i;
    }
    EXPECT_TRUE(i < line.size() && line[i] == ' ') << line;
    const std::string value = i < line.size() ? line.substr(i + 1) : "";
    char* end = nullptr;
    // std::strtod takes exponents, NaN and Inf as well as plain decimals. Requiring it to stop at
    // the terminator rejects anything behind the number, so a sample with a trailing timestamp
    // fails too.
    std::strtod(value.c_str(), &end);
    EXPECT_TRUE(!value.empty() && *end == '\0') << "value: " << line;
    std::string s = name;
    // Rebuilds the sample from the sorted map: x{b="2",a="1"} 3 becomes x{a=1,b=2} 3. The expected
    // strings in the tests therefore list labels alphabetically, whatever order the page uses, and
    // hold quotes and backslashes in their raw form.
    if (!labels.empty()) {
      char sep = '{';
      for (const auto& [k, v] : labels) s += sep + k + "=" + v, sep = ',';
      s += '}';
    }
    e.samples.push_back(s + " " + value);
  }
  // Checked at the end because the loop does not insist on HELP coming before TYPE.
  for (const auto& [name, _] : e.type) EXPECT_TRUE(e.help.count(name)) << "no HELP: " << name;
  return e;
}

// The stand-in's status command prints `report` instead of asking its server.
void serveReport(TestServer& srv, const std::string& report) {
  std::string value;
  for (char c : report) {
    // The fault setting is a single line closed by a line break, so the report's own breaks, tabs
    // and returns are written as two-character escapes. The backslash has to be doubled as well,
    // or a backslash followed by n in a product name would come back as a line break. Other bytes,
    // including those that are not UTF-8, pass through unchanged.
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  srv.sandbox().setFault("rlmstat", "output=" + value + "\n");
}

// Uses EXPECT and not ASSERT, so a refused or mislabelled answer is still handed to read and the
// caller gets an Exposition in any case. Its later comparisons then fail along with the status.
Exposition scrape(const TestServer& srv) {
  const HttpResult r = srv.request("GET", "/metrics", "", kBearer);
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  return read(r.body);
}

// Pass false when the sandbox has to be prepared before the license server starts, or when the
// test does not need that server at all.
TestServerOptions withToken(bool startLicenseServer = true) {
  return {.startLicenseServer = startLicenseServer, .metricsToken = kToken};
}

// The cases share one server, and the next test shows that enough wrong tokens turn 401 into 429.
// Adding many more refused cases ahead of the accepted ones could therefore change what the later
// requests get.
TEST(MetricsAccess, OnlyTheBearerTokenOpensMetrics) {
  TestServer srv(withToken());
  Client session = srv.login();
  struct Case {
    const char* what;
    Headers headers;
    unsigned status;
  };
  const Case cases[] = {
      {"no credentials", {}, 401},
      {"wrong token", {{"Authorization", "Bearer not-the-token"}}, 401},
      {"token with more after it", {{"Authorization", "Bearer " + kToken + "x"}}, 401},
      {"the token's first part", {{"Authorization", "Bearer " + kToken.substr(0, 5)}}, 401},
      {"empty token", {{"Authorization", "Bearer "}}, 401},
      {"token without scheme", {{"Authorization", kToken}}, 401},
      {"another scheme", {{"Authorization", "Basic " + kToken}}, 401},
      {"scheme glued to the token", {{"Authorization", "Bearer" + kToken}}, 401},
      {"the token", kBearer, 200},
      {"scheme in any case", {{"Authorization", "bEARER " + kToken}}, 200},
      {"several blanks after the scheme", {{"Authorization", "Bearer   " + kToken}}, 200},
  };
  for (const Case& c : cases) {
    const HttpResult r = srv.request("GET", "/metrics", "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 401) {
      // The refusal is the same for every wrong case, so the answer does not tell a near miss,
      // such as the token's first five characters, from no credentials at all.
      EXPECT_EQ(r.body, "A valid bearer token is required.\n") << c.what;
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.what;
      EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer") << c.what;
    }
  }

  // A session does not open the metrics, and the token opens nothing else.
  const HttpResult bySession = session.request("GET", "/metrics");
  // The same session is then used on /api/status, which proves that it was valid and that the 401
  // came from the path, not from a failed login.
  EXPECT_EQ(bySession.status, 401u);
  EXPECT_EQ(session.request("GET", "/api/status").status, 200u);
  const HttpResult apiByToken = srv.request("GET", "/api/status", "", kBearer);
  EXPECT_EQ(apiByToken.status, 401u);
  EXPECT_EQ(apiByToken.body, "Please login.\n");

  // Without the token nothing below /metrics answers anything else either;
  // with it, only GET of /metrics itself is a route.
  for (const auto& [method, target] : {std::pair{"POST", "/metrics"}, {"GET", "/metrics/x"}})
    EXPECT_EQ(srv.request(method, target).status, 401u) << method << " " << target;
  // With the token accepted, routing becomes visible: a known path with the wrong method gives 405
  // and an unknown path below it 404. The loop above expects 401 for the same two requests, so the
  // token is checked before the route.
  EXPECT_EQ(srv.request("POST", "/metrics", "", kBearer).status, 405u);
  EXPECT_EQ(srv.request("GET", "/metrics/x", "", kBearer).status, 404u);
}

// Failed tokens wait per address like failed logins. A token too short to
// be out of reach refuses the start.
TEST(MetricsAccess, GuessedTokensWaitAndShortTokensAreRefused) {
  TestServer srv(withToken(false));
  // Has the length of the real token, so the guess is refused for its content and not for its
  // length.
  const Headers wrong = {{"Authorization", "Bearer " + std::string(kToken.size(), 'x')}};
  // All of the free failures have to answer 401. The wait may begin only after them.
  for (int i = 0; i < api::LoginThrottle::kFreeFailures; ++i)
    EXPECT_EQ(srv.request("GET", "/metrics", "", wrong).status, 401u) << i;
  HttpResult held;
  // Allows up to ten further guesses before the wait shows, so the test does not depend on the
  // exact request that triggers it. The loop ends at the first 429, and that answer is kept in
  // held for the checks below.
  for (int i = 0; i < 10 && held.status != 429; ++i)
    held = srv.request("GET", "/metrics", "", wrong);
  ASSERT_EQ(held.status, 429u) << held.body;
  const std::string seconds = held.header("Retry-After");
  ASSERT_FALSE(seconds.empty());
  // The number in the body is compared with the Retry-After header, so both have to name the same
  // wait.
  EXPECT_EQ(held.body, "too many failed tokens, try again in " + seconds + " seconds\n");

  // Tries the shortest non-empty token and the longest one that is still too short. The second
  // would slip through if the limit were off by one.
  for (const std::size_t length : {std::size_t{1}, api::kMinMetricsTokenLength - 1}) {
    Sandbox sandbox;
    // Declared before the server because server creation takes a reference to the service, which
    // must exist for as long as a server built on it.
    auto service = rlm::Service::New(std::stop_token{}, sandbox.paths());
    ASSERT_TRUE(service.ok());
    api::Installation installation;
    installation.initialPassword = "initial-password";
    installation.metricsToken = std::string(length, 't');
    installation.paths = sandbox.paths();
    auto server = api::Server::New(**service, {}, std::move(installation));
    ASSERT_FALSE(server.ok()) << length;
    EXPECT_EQ(server.error().message(), "KIVO_METRICS_TOKEN must be at least 32 characters long");
  }
}

// Guesses spread over many addresses, each failing once, are counted
// together: after a hundred in a row every address waits, the right token too.
TEST(MetricsAccess, GuessesFromManyAddressesEndInAWaitForAll) {
  TestServer srv(withToken(false));
  const auto statusFrom = [&](const std::string& from, const std::string& token) {
    RawConnection c(srv.port(), Transport::Tls, "127.0.0.1", from);
    // Connection: close makes the server end the connection after its answer, which is what lets
    // readAll return.
    c.send("GET /metrics HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
           "\r\nConnection: close\r\n\r\n");
    const std::string answer = c.readAll();
    return answer.substr(0, answer.find("\r\n"));
  };
  const std::string wrong(kToken.size(), 'x');
  for (int i = 0; i < api::LoginThrottle::kSharedFreeFailures; ++i)
    ASSERT_EQ(statusFrom("127.0.1." + std::to_string(i + 1), wrong), "HTTP/1.1 401 Unauthorized")
        << i;
  // Neither address in these two requests has failed before, so the 429 can only come from the
  // shared count and not from the wait per address.
  EXPECT_EQ(statusFrom("127.0.2.1", wrong), "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(statusFrom("127.0.2.2", std::string(kToken)), "HTTP/1.1 429 Too Many Requests");
}

TEST(MetricsAccess, WithoutATokenThePathStaysTheInterfaces) {
  for (const std::optional<std::string>& token : {std::optional<std::string>{}, {""}}) {
    TestServer srv({.metricsToken = token});
    // The expected answer is taken from an unknown path on the same server. The test thus fixes no
    // status or wording of its own, only that /metrics cannot be told apart from a page that does
    // not exist.
    const HttpResult other = srv.request("GET", "/no-such-page");
    for (const Headers& h : {Headers{}, Headers{{"Authorization", "Bearer "}}}) {
      const HttpResult r = srv.request("GET", "/metrics", "", h);
      EXPECT_EQ(r.status, other.status);
      EXPECT_EQ(r.header("Content-Type"), other.header("Content-Type"));
      EXPECT_EQ(r.body, other.body);
      EXPECT_FALSE(r.hasHeader("WWW-Authenticate"));
    }
  }
}

// The status parser's worked example.
const std::string& kWorkedExample = kWholeReport;

TEST(MetricsContent, WorkedExample) {
  TestServer srv(withToken());
  serveReport(srv, kWorkedExample);
  const Exposition e = scrape(srv);

  // The version doubles as the end of support: 202406.30 stands for 2024-06-30, which is the
  // 1719705600 expected below, and 202312.31 gives 1703980800. The expiry of 2025-01-31 becomes
  // 1738281600. All three are midnight UTC.
  const std::string widget = "{entry=0,host_locked=false,product=widget,version=202406.30}";
  const std::string gadget = "{entry=0,host_locked=true,product=gadget,version=202312.31}";
  using V = std::vector<std::string>;
  EXPECT_EQ(e.value("kivo_license_server_up"), "1");
  EXPECT_EQ(e.value("kivo_status_errors"), "1");
  // The sections are listed even when they have no errors, and their values add up to the
  // kivo_status_errors checked above: 0 + 0 + 1 + 0 = 1.
  EXPECT_EQ(e.of("kivo_status_section_errors"),
            (V{"kivo_status_section_errors{section=license_server} 0",
               "kivo_status_section_errors{section=isv_server} 0",
               "kivo_status_section_errors{section=licenses} 1",
               "kivo_status_section_errors{section=in_use} 0"}));
  // widget expired on 2025-01-31: its seats cannot be used and are not
  // offered; gadget is uncounted (no seats) and permanent (no expiry,
  // rather than 0).
  EXPECT_EQ(e.of("kivo_license_seats"), V{});
  EXPECT_EQ(e.of("kivo_license_expired"),
            (V{"kivo_license_expired" + widget + " 1", "kivo_license_expired" + gadget + " 0"}));
  EXPECT_EQ(e.of("kivo_license_seats_in_use"), (V{"kivo_license_seats_in_use" + widget + " 1",
                                                  "kivo_license_seats_in_use" + gadget + " 0"}));
  EXPECT_EQ(e.of("kivo_license_uncounted"), (V{"kivo_license_uncounted" + widget + " 0",
                                               "kivo_license_uncounted" + gadget + " 1"}));
  EXPECT_EQ(e.of("kivo_license_permanent"), (V{"kivo_license_permanent" + widget + " 0",
                                               "kivo_license_permanent" + gadget + " 1"}));
  EXPECT_EQ(e.of("kivo_license_expiry_timestamp_seconds"),
            V{"kivo_license_expiry_timestamp_seconds" + widget + " 1738281600"});
  EXPECT_EQ(e.of("kivo_license_support_expiry_timestamp_seconds"),
            (V{"kivo_license_support_expiry_timestamp_seconds" + widget + " 1719705600",
               "kivo_license_support_expiry_timestamp_seconds" + gadget + " 1703980800"}));
  EXPECT_EQ(e.of("kivo_license_checkouts_total"),
            (V{"kivo_license_checkouts_total" + widget + " 7",
               "kivo_license_checkouts_total" + gadget + " 0"}));
  EXPECT_EQ(e.of("kivo_product_seats_in_use"), V{"kivo_product_seats_in_use{product=widget} 1"});

  // Every family, in a fixed order, each declared once.
  std::vector<std::string> families;
  // Drops only repeats that follow one another. A family whose samples were split by another one
  // would show up twice in the list and fail. Families without samples do not appear, which is why
  // kivo_license_seats is missing here.
  for (const auto& s : e.samples) {
    const std::string name = s.substr(0, s.find_first_of("{ "));
    if (families.empty() || families.back() != name) families.push_back(name);
  }
  EXPECT_EQ(
      families,
      (V{"kivo_build_info", "kivo_license_server_up", "kivo_status_duration_seconds",
         "kivo_status_errors", "kivo_status_section_errors", "kivo_license_expired",
         "kivo_license_seats_in_use", "kivo_license_uncounted", "kivo_license_permanent",
         "kivo_license_expiry_timestamp_seconds", "kivo_license_support_expiry_timestamp_seconds",
         "kivo_license_checkouts_total", "kivo_product_seats_in_use", "process_cpu_seconds_total",
         "process_open_fds", "process_max_fds", "process_virtual_memory_bytes",
         "process_resident_memory_bytes", "process_start_time_seconds"}));
  EXPECT_EQ(e.type.at("kivo_license_checkouts_total"), "counter");
  EXPECT_EQ(e.type.at("process_cpu_seconds_total"), "counter");
  // Shows that the family is still declared although it has no sample in this report. The at call
  // throws if the declaration is gone.
  EXPECT_EQ(e.type.at("kivo_license_seats"), "gauge");

  const auto build = e.of("kivo_build_info");
  ASSERT_EQ(build.size(), 1u);
  // read sorts labels by name, which puts revision first and version last whatever order the page
  // uses.
  EXPECT_TRUE(build[0].starts_with("kivo_build_info{revision=")) << build[0];
  EXPECT_TRUE(build[0].ends_with(",version=" KIVO_PROJECT_VERSION "} 1")) << build[0];
  EXPECT_GE(std::stod(e.value("kivo_status_duration_seconds")), 0.0);

  // The process's own figures are this test process's.
  EXPECT_GT(std::stod(e.value("process_resident_memory_bytes")), 1e6);
  EXPECT_GE(std::stod(e.value("process_open_fds")), 3.0);
  const double started = std::stod(e.value("process_start_time_seconds"));
  const double now = static_cast<double>(std::time(nullptr));
  // std::time cuts off fractions, so a process started at 100.6 can see a now of 100. The extra
  // second keeps that from failing.
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 86400);
}

// A license can be used through its expiry date, a day of the appliance's
// calendar; from the next day on its seats are none to count on, so a
// product's total and its at-the-limit alert go without them.
TEST(MetricsContent, ExpiredSeatsAreNotOffered) {
  using namespace std::chrono;
  // Taken through rlm::calendarDay and not straight from the clock, because expiry is judged by
  // the appliance's calendar day, which can differ from the UTC day.
  const sys_days today = rlm::calendarDay(floor<seconds>(system_clock::now()));
  struct Case {
    const char* product;
    std::string exp;
    const char* seats;  // "" when none is offered
    const char* expired;
  } cases[] = {
      {"yesterday", rlm::dayText(today - days(1)), "", "1"},
      {"today", rlm::dayText(today), "4", "0"},
      {"tomorrow", rlm::dayText(today + days(1)), "2", "0"},
      {"forever", "permanent", "3", "0"},
  };
  // The expired product is written with a count of 7, so the report does offer seats for it. Their
  // absence from the page is then due to the expiry and not to a missing count.
  std::string pool;
  for (const auto& c : cases)
    pool += std::string("\t") + c.product +
            " v203001.01\n\t\tcount: " + (c.seats[0] ? c.seats : "7") +
            ", inuse: 0, exp: " + c.exp + "\n\t\ttotal checkouts: 0\n";
  TestServer srv(withToken());
  serveReport(srv, "\trlm status on apphost (port 5053)\n" + kReportSeparator +
                       "\tbrivex ISV server status on apphost (port 5054),\n" + kReportSeparator +
                       "license pool heading\n\n" + pool + kReportSeparator + "usage heading\n\n");
  const Exposition e = scrape(srv);
  std::vector<std::string> seats, expired;
  for (const auto& c : cases) {
    const std::string labels =
        std::string("{entry=0,host_locked=false,product=") + c.product + ",version=203001.01}";
    if (c.seats[0]) seats.push_back("kivo_license_seats" + labels + " " + c.seats);
    expired.push_back("kivo_license_expired" + labels + " " + c.expired);
  }
  // Both lists were filled in the order of the cases, which is also the order of the entries in
  // the report, so the comparison covers order as well as values.
  EXPECT_EQ(e.of("kivo_license_seats"), seats);
  EXPECT_EQ(e.of("kivo_license_expired"), expired);
}

// Each section is damaged on its own. The unreadable server lines set the up value to 0, yet the
// license pool and the usage list behind them are still read and produce samples.
TEST(MetricsContent, EveryKindOfProblemIsCountedWhereItWasMet) {
  TestServer srv(withToken());
  serveReport(srv, "\tno server line here\n" + kSep + "\tno ISV line either\n" + kSep +
                       "license pool heading\n\n"
                       "\twidget v202406.30\n"
                       "\t\tcount: 5, inuse: 2, exp: 2035-01-31\n"
                       "\twidget v202406.30\n"
                       "\t\tcount: 3, inuse: 0, exp: 2036-01-31\n"
                       "\ttwo  blanks v202406.30\n"
                       "\t\tcount: 1\n"
                       "\tlegacy v3.1\n"
                       "\t\tcount: 1\n"
                       "\tbroken v202501.15\n"
                       "\t\tcount: many, inuse: -x, exp: 2025-13-01\n"
                       "\t\ttotal checkouts: lots\n"
                       "\tq\"uo\\te\xff v202406.30\n"
                       "\t\tUNCOUNTED, hostid: ANY, exp: permanent\n"
                       "\tq\"uo\\te\xfe v202406.30\n"
                       "\t\tUNCOUNTED, hostid: ANY, exp: permanent\n"
                       "\tlonely v202406.30" +
                       kSep +
                       "usage heading\n\n"
                       "\twidget v202406.30: desk7 99999999999999999999/0 at 03/14 09:26 (1)\n"
                       "\twidget v202406.30: desk8 2/0 at 13/45 09:26 (2)\n"
                       "\tq\"uo\\te\xff v202406.30: desk9 1/0 at 03/14 09:26 (3)\n"
                       "\tq\"uo\\te\xfe v202406.30: desk9 4/0 at 03/14 09:26 (4)\n"
                       "\thuge v202406.30: a 9223372036854775807/0 at 03/14 09:26 (5)\n"
                       "\thuge v202406.30: b 9223372036854775807/0 at 03/14 09:26 (6)\n");
  const Exposition e = scrape(srv);
  using V = std::vector<std::string>;
  EXPECT_EQ(e.value("kivo_license_server_up"), "0");
  // The sum over the sections below: 1 + 1 + 7 + 2 = 11.
  EXPECT_EQ(e.value("kivo_status_errors"), "11");
  EXPECT_EQ(e.of("kivo_status_section_errors"),
            (V{"kivo_status_section_errors{section=license_server} 1",
               "kivo_status_section_errors{section=isv_server} 1",
               "kivo_status_section_errors{section=licenses} 7",
               "kivo_status_section_errors{section=in_use} 2"}));

  // Two entries of one product and version are both there; values that did
  // not read are absent rather than 0; label values are escaped (and read
  // back here), bytes that are not UTF-8 replaced; names that read the same
  // once replaced are kept apart (entries) or summed (products) like equal
  // names.
  const std::string w0 = "{entry=0,host_locked=false,product=widget,version=202406.30}";
  const std::string w1 = "{entry=1,host_locked=false,product=widget,version=202406.30}";
  const std::string broken = "{entry=0,host_locked=false,product=broken,version=202501.15}";
  // The names in the report end in the bytes FF and FE, neither of which is valid UTF-8. Both turn
  // into U+FFFD, written EF BF BD, so the two products read the same and only the entry number
  // keeps their samples distinct.
  const std::string odd =
      "{entry=0,host_locked=true,product=q\"uo\\te\xEF\xBF\xBD,version=202406.30}";
  const std::string odd1 =
      "{entry=1,host_locked=true,product=q\"uo\\te\xEF\xBF\xBD,version=202406.30}";
  EXPECT_EQ(e.of("kivo_license_seats"),
            (V{"kivo_license_seats" + w0 + " 5", "kivo_license_seats" + w1 + " 3"}));
  // The broken product is absent because its inuse value of -x is not a number. The uncounted
  // entries have no inuse figure in the report at all and show 0.
  EXPECT_EQ(
      e.of("kivo_license_seats_in_use"),
      (V{"kivo_license_seats_in_use" + w0 + " 2", "kivo_license_seats_in_use" + w1 + " 0",
         "kivo_license_seats_in_use" + odd + " 0", "kivo_license_seats_in_use" + odd1 + " 0"}));
  EXPECT_EQ(e.of("kivo_license_expiry_timestamp_seconds"),
            (V{"kivo_license_expiry_timestamp_seconds" + w0 + " 2053814400",
               "kivo_license_expiry_timestamp_seconds" + w1 + " 2085350400"}));
  // Index 2 is the third sample, after the two widget entries. A license whose count and expiry
  // cannot be read still reports its support date, since that comes from the version: 202501.15
  // gives 2025-01-15.
  EXPECT_EQ(e.of("kivo_license_support_expiry_timestamp_seconds").at(2),
            "kivo_license_support_expiry_timestamp_seconds" + broken + " 1736899200");
  // The widget entries have no checkouts line and show 0, while the broken one has a line that
  // cannot be read and gets no sample.
  EXPECT_EQ(
      e.of("kivo_license_checkouts_total"),
      (V{"kivo_license_checkouts_total" + w0 + " 0", "kivo_license_checkouts_total" + w1 + " 0",
         "kivo_license_checkouts_total" + odd + " 0",
         "kivo_license_checkouts_total" + odd1 + " 0"}));
  // The first widget line asks for a number too large for 64 bits and adds nothing. The second has
  // an impossible date, but its 2 seats still count, so widget shows 2. The two products that read
  // alike after replacement are summed, 1 + 4 = 5.
  EXPECT_EQ(e.of("kivo_product_seats_in_use"),
            (V{"kivo_product_seats_in_use{product=widget} 2",
               "kivo_product_seats_in_use{product=q\"uo\\te\xEF\xBF\xBD} 5",
               // a sum beyond the counts' range stays at its top
               "kivo_product_seats_in_use{product=huge} 9223372036854775807"}));
}

// promtool from scripts/install-deps.sh. CI must have it; elsewhere a
// missing one skips the checks.
#define REQUIRE_PROMTOOL()                                                                \
  do {                                                                                    \
    if (::access(PROMTOOL, X_OK) != 0) {                                                  \
      if (const char* ci = std::getenv("CI"); ci && *ci)                                  \
        FAIL() << "promtool not found (" << PROMTOOL << "): run scripts/install-deps.sh"; \
      GTEST_SKIP() << "promtool not found; scripts/install-deps.sh installs it";          \
    }                                                                                     \
  } while (0)

// Runs promtool with `args`, standard input from `input`.
Outcome promtool(const Sandbox& box, const std::vector<std::string>& args,
                 const std::string& input = "") {
  box.writeFile("promtool-input", input);
  // The shell takes the first argument after the script as $0, here the input file, and the rest
  // as "$@", here promtool and its arguments. Passing them this way avoids quoting them into the
  // script. exec replaces the shell, so the status and output are promtool's own.
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" < \"$0\"",
                                box.root() + "/promtool-input", PROMTOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv);
}

// Waits until the stand-in license server takes requests (a guard against
// hanging, not a speed check).
void waitListening(TestServer& srv) {
  // The pause sits in the loop's increment, so the log is looked at once before any sleeping.
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms))
    if (srv.service().Log().read().find("listening on port") != std::string::npos) return;
  FAIL() << "license server never listened: " << srv.service().Log().read();
}

TEST(MetricsContent, PromtoolFindsNothingToCriticise) {
  REQUIRE_PROMTOOL();
  enum class Source { Standin, Report, Stopped, NoUtility };
  struct Case {
    const char* what;
    Source source;
    std::string report;
    const char* up;
  };
  const Case cases[] = {
      {"the stand-in's report with licenses in use", Source::Standin, "", "1"},
      {"a report with every kind of problem", Source::Report,
       "\tno server line\n" + kSep + "\tno ISV line\n" + kSep +
           "pool\n\n\tw\"\\ v202406.30\n\t\tcount: x, inuse: y, exp: z\n\t\ttotal checkouts: q\n"
           "\tw\"\\ v202406.30\n\t\tcount: 1\n\tlegacy v3.1\n\t\tcount: 1\n\tlonely v202406.30" +
           kSep + "usage\n\n\tw\"\\ v202406.30: d\xff 99999999999999999999/0 at 13/45 09:26 (1)\n",
       "0"},
      {"a stopped license server", Source::Stopped, "", "0"},
      {"a status utility that cannot be run", Source::NoUtility, "", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts without the license server, so that the license file or the fixed report is in place
    // before Start is called below.
    TestServer srv(withToken(false));
    if (c.source == Source::Standin) {
      srv.sandbox().writeFile(
          "usr/brivex/licenses/site.lic",
          "LICENSE widget v202612.31 count 5 exp 2027-06-30\n"
          "LICENSE widget v202612.31 count 2 exp 2028-01-31\n"
          "LICENSE gadget v202612.31 uncounted permanent hostid 001122334455\n");
    }
    if (c.source == Source::Report) serveReport(srv, c.report);
    if (c.source != Source::Stopped) {
      // Start returns an error that tests true on failure, so false means the server was started.
      ASSERT_FALSE(srv.service().Start());
    }
    // Removed after the start, so the license server itself is running and only the question about
    // its status fails. The up value is still expected to be 0.
    if (c.source == Source::NoUtility) std::filesystem::remove(srv.sandbox().binDir() + "/rlmutil");
    if (c.source == Source::Standin) {
      waitListening(srv);
      for (const char* product : {"widget", "gadget"}) {
        // A checkout needs a server that is already listening, hence the wait just above. One
        // product is counted and the other uncounted, so both kinds have seats in use when the
        // page is scraped.
        const Outcome o = srv.sandbox().standinUtil({"standin", "checkout", product, "desk7", "2"});
        ASSERT_EQ(o.status, 0) << o.out << o.err;
      }
    }
    const HttpResult r = srv.request("GET", "/metrics", "", kBearer);
    ASSERT_EQ(r.status, 200u);
    const Exposition e = read(r.body);
    EXPECT_EQ(e.value("kivo_license_server_up"), c.up);
    if (c.source == Source::NoUtility) {
      // No report: nothing of one is shown, not even a count of its problems.
      EXPECT_EQ(e.of("kivo_status_errors"), std::vector<std::string>{}) << r.body;
      EXPECT_EQ(e.of("kivo_license_seats_in_use"), std::vector<std::string>{}) << r.body;
    }
    if (c.source == Source::Standin) {
      EXPECT_EQ(e.value("kivo_status_errors"), "0") << r.body;
      // The two widget licenses each give a sample and the uncounted gadget gives none. The next
      // check also expects two, but there they are the products widget and gadget, with widget's
      // entries combined.
      EXPECT_EQ(e.of("kivo_license_seats").size(), 2u) << r.body;
      EXPECT_EQ(e.of("kivo_product_seats_in_use").size(), 2u) << r.body;
    }
    const Outcome check = promtool(srv.sandbox(), {"check", "metrics"}, r.body);
    EXPECT_EQ(check.status, 0) << check.out << check.err << "\n" << r.body;
    // promtool prints its style remarks as text, so empty output is required in addition to the
    // exit status.
    EXPECT_EQ(check.out + check.err, "") << r.body;
  }
}

// The README's yaml blocks: the one holding `marker`.
std::string readmeBlock(const std::string& marker) {
  std::ifstream in(std::string(KIVO_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  for (std::size_t at = 0; (at = readme.find("```yaml\n", at)) != std::string::npos;) {
    // Skips the 8 characters of the opening fence, which leaves at on the first line of the block.
    // The next search starts from there, so a block without the marker is passed over and the loop
    // moves on.
    at += 8;
    const std::string block = readme.substr(at, readme.find("```", at) - at);
    if (block.find(marker) != std::string::npos) return block;
  }
  ADD_FAILURE() << "no yaml block with " << marker << " in the README";
  // ADD_FAILURE does not leave the function, so an empty block is returned and the caller carries
  // on with a test that is already marked as failed.
  return "";
}

// Series at two hours past 1970 (promtool's clock): a license and a support
// agreement 29 and 59 days from their end, others just beyond the limits; a
// product whose two entries are full, one with a free seat, an uncounted one
// and one with no seats.
const char* const kAlertCases = R"(rule_files: [alerts.yml]
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'kivo_license_expiry_timestamp_seconds{job="kivo",instance="a",product="soon",version="202406.30",host_locked="false",entry="0"}'
        values: '2512800x180'
      - series: 'kivo_license_expiry_timestamp_seconds{job="kivo",instance="a",product="later",version="202406.30",host_locked="false",entry="0"}'
        values: '2685600x180'
      - series: 'kivo_license_support_expiry_timestamp_seconds{job="kivo",instance="a",product="soon",version="202406.30",host_locked="false",entry="0"}'
        values: '5104800x180'
      - series: 'kivo_license_support_expiry_timestamp_seconds{job="kivo",instance="a",product="later",version="202406.30",host_locked="false",entry="0"}'
        values: '5277600x180'
      - series: 'kivo_license_seats{job="kivo",instance="a",product="full",version="1",host_locked="false",entry="0"}'
        values: '5x180'
      - series: 'kivo_license_seats{job="kivo",instance="a",product="full",version="1",host_locked="false",entry="1"}'
        values: '2x180'
      - series: 'kivo_license_seats_in_use{job="kivo",instance="a",product="full",version="1",host_locked="false",entry="0"}'
        values: '5x180'
      - series: 'kivo_license_seats_in_use{job="kivo",instance="a",product="full",version="1",host_locked="false",entry="1"}'
        values: '2x180'
      - series: 'kivo_license_seats{job="kivo",instance="a",product="free",version="1",host_locked="false",entry="0"}'
        values: '3x180'
      - series: 'kivo_license_seats_in_use{job="kivo",instance="a",product="free",version="1",host_locked="false",entry="0"}'
        values: '1x180'
      - series: 'kivo_license_seats_in_use{job="kivo",instance="a",product="uncounted",version="1",host_locked="true",entry="0"}'
        values: '9x180'
      - series: 'kivo_license_seats{job="kivo",instance="a",product="none",version="1",host_locked="false",entry="0"}'
        values: '0x180'
      - series: 'kivo_license_seats_in_use{job="kivo",instance="a",product="none",version="1",host_locked="false",entry="0"}'
        values: '0x180'
    alert_rule_test:
      - eval_time: 2h
        alertname: LicenseExpiresWithin30Days
        exp_alerts:
          - exp_labels: {severity: warning, job: kivo, instance: a, product: soon, version: "202406.30", host_locked: "false", entry: "0"}
            exp_annotations:
              summary: "License soon v202406.30 on a expires 29d 0h 0m 0s from now"
      - eval_time: 2h
        alertname: LicenseSupportEndsWithin60Days
        exp_alerts:
          - exp_labels: {severity: info, job: kivo, instance: a, product: soon, version: "202406.30", host_locked: "false", entry: "0"}
            exp_annotations:
              summary: "Support for soon v202406.30 on a ends 59d 0h 0m 0s from now"
      - eval_time: 2h
        alertname: AllSeatsOfProductInUse
        exp_alerts:
          - exp_labels: {severity: warning, job: kivo, instance: a, product: full}
            exp_annotations:
              summary: "All 7 seats of full on a are in use"
)";

TEST(MetricsReadme, ScrapeConfigAndAlertRulesPassPromtool) {
  REQUIRE_PROMTOOL();
  Sandbox box;
  std::string config = readmeBlock("scrape_configs:");
  // The search text is 16 characters long. Each round starts again from the beginning, so the loop
  // ends only because the sandbox's path does not itself contain the text being replaced.
  for (std::size_t at; (at = config.find("/etc/prometheus/")) != std::string::npos;)
    config.replace(at, 16, box.root() + "/");
  // promtool looks for the files a scrape configuration refers to, so the token and certificate
  // files must exist before the check runs. Their content plays no part in this test.
  box.writeFile("kivo-token", "token\n");
  box.writeFile("kivo.crt", "");
  box.writeFile("scrape.yml", config);
  box.writeFile("alerts.yml", readmeBlock("groups:"));
  // The cases name alerts.yml without a directory, and promtool resolves that against the test
  // file, so both must lie side by side. At the evaluation time of 7200 seconds, 2512800 is 29
  // days ahead and 2685600 is 31, either side of the 30-day limit. For support, 5104800 is 59 days
  // ahead and 5277600 is 61. The full product has 5 + 2 = 7 seats, as its summary says.
  box.writeFile("alerts_test.yml", kAlertCases);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check", "config", box.root() + "/scrape.yml"},
        {"check", "rules", box.root() + "/alerts.yml"},
        {"test", "rules", box.root() + "/alerts_test.yml"}}) {
    const Outcome o = promtool(box, args);
    EXPECT_EQ(o.status, 0) << args[0] << " " << args[1] << ":\n" << o.out << o.err;
  }
}

// Two minutes of a full product (two entries, 2 + 1 seats), one not full and
// an uncounted one that is never at its limit.
const char* const kUsageRuleCases = R"(rule_files: [usage.yml]
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: kivo_license_seats{job="kivo",instance="a",product="widget",version="1",entry="0"}
        values: 2 2 2 2
      - series: kivo_license_seats_in_use{job="kivo",instance="a",product="widget",version="1",entry="0"}
        values: 1 2 2 1
      - series: kivo_license_seats{job="kivo",instance="a",product="widget",version="1",entry="1"}
        values: 1 1 1 1
      - series: kivo_license_seats_in_use{job="kivo",instance="a",product="widget",version="1",entry="1"}
        values: 0 1 1 1
      - series: kivo_license_seats_in_use{job="kivo",instance="a",product="free",version="1",entry="0"}
        values: 4 4 4 4
    promql_expr_test:
      - expr: max_over_time(product:kivo_license_seats_in_use:sum{product="widget"}[4m])
        eval_time: 3m
        exp_samples:
          - labels: '{job="kivo",instance="a",product="widget"}'
            value: 3
      - expr: sum_over_time(product:kivo_license_at_limit:bool[4m]) * 60
        eval_time: 3m
        exp_samples:
          - labels: '{job="kivo",instance="a",product="widget"}'
            value: 120
)";

// Summed over both entries, widget has 3 seats and uses 1, 3, 3 and 2 of them in minutes 0 to 3.
// The peak is therefore 3. The limit is reached in two of the four samples, and with one
// evaluation per minute 2 * 60 gives 120 seconds. The other product has no seats series, so no
// at-limit result is expected for it.
TEST(MetricsReadme, UsageRecordingRulesGiveThePeakAndTheTimeAtTheLimit) {
  REQUIRE_PROMTOOL();
  Sandbox box;
  box.writeFile("usage.yml", readmeBlock("kivo-usage"));
  // The file name in the cases has to match the usage.yml written above, which promtool looks up
  // next to the test file.
  box.writeFile("usage_test.yml", kUsageRuleCases);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check", "rules", box.root() + "/usage.yml"},
        {"test", "rules", box.root() + "/usage_test.yml"}}) {
    const Outcome o = promtool(box, args);
    EXPECT_EQ(o.status, 0) << args[0] << " " << args[1] << ":\n" << o.out << o.err;
  }
}

}  // namespace
}  // namespace kivo::test
