/*
 * Checks how a license server's text report becomes an RLMStatus record, together with the
 * integer, date, white space, time zone and pattern helpers of the same library. The report tests
 * feed text to parseStatus, often built by report() and run through parse(), then compare fields
 * or the record's JSON, so order, escaping and error texts count too. Problems land in two places
 * that the tests keep apart: on the report when an entry cannot be used, and on the entry when
 * only one of its values is unreadable. One test repeats the whole-report check in a child process
 * that may not create executable memory, and another reads the output of a running test server.
 */
#include "rlm/parser.hpp"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rlm/convert.hpp"
#include "rlm/pattern.hpp"
#include "rlm/status.hpp"
#include "support/sandbox.hpp"
#include "support/script_dir.hpp"
#include "support/status_reports.hpp"

namespace kivo::rlm {
namespace {

using namespace std::string_literals;
using std::chrono::sys_days;

// The blank line belongs to the separator. The parser removes the whole string when it splits, so
// for "x\n" + kSep + "y" the first section quoted in an error is "x\n" and the second is "y".
const std::string kSep = "------------------------\n\n";

// prctl(2) values that Debian 12's headers predate.
constexpr int kSetMdwe = 65;
constexpr unsigned long kMdweRefuseExecGain = 1;

// A report with working server lines around the given pool entries and usage
// lines (each section keeps its heading line).
std::string report(std::string_view pool, std::string_view usage = "") {
  // Position decides what a section means: first the RLM line, second the ISV line, third the
  // license pool, fourth the usage list. Tests that need other server lines must build their text
  // by hand.
  std::string r = "\trlm status on apphost (port 5053)\n" + kSep +
                  "\tbrivex ISV server status on apphost (port 5054),\n" + kSep +
                  "license pool heading\n\n";
  // Appended as given, without a line end. A pool text that lacks its final newline puts the
  // separator in the middle of a line, where it still ends the section.
  r += pool;
  r += kSep + "usage heading\n\n";
  r += usage;
  return r;
}

// The year is a parameter because checkout times in a report carry only month and day. The default
// of 2024 is a leap year, so 02/29 is a real date unless a test passes another year.
RLMStatus parse(std::string_view text, int year = 2024) {
  RLMStatus s;
  // Unreadable text is not a failure of the call: it is recorded in the Errors lists, and the
  // returned value must still be false. EXPECT rather than ASSERT is needed here, since ASSERT
  // cannot be used in a function that returns a value.
  EXPECT_FALSE(parseStatus(text, s, year));
  return s;
}

// Turns the errors into plain strings so that a failed comparison prints the texts themselves.
std::vector<std::string> messages(const ErrorList& errors) {
  std::vector<std::string> out;
  for (const util::Error& e : errors) out.push_back(e.message());
  return out;
}

// The JSON of the record's "licenses", "in_use" and "errors" members.
std::string listsJson(const RLMStatus& s) {
  const std::string all = toJson(s);
  const auto at = all.find(",\"licenses\":");
  // Starts one past the comma and drops the closing brace. For {"a":1,"licenses":[]} the size is
  // 21 and the comma is at 6, so substr(7, 13) gives "licenses":[] without either.
  return all.substr(at + 1, all.size() - at - 2);
}

using test::kWholeReport;

// The JSON of the report with one entry of each kind.
const std::string kWholeReportMembers =
    R"("hostid":"0a1b2c3d4e5f","hostname":"apphost","port":5053,"isv_port":5054,)"
    R"("licenses":[{"product":"widget","version":"202406.30","hostid":"","uncounted":false,)"
    R"("count":5,"permanent":false,"expiration":"2025-01-31T00:00:00Z",)"
    R"("msa_date":"2024-06-30T00:00:00Z","inuse":1,"total_checkouts":7,"errors":[]},)"
    R"({"product":"gadget","version":"202312.31","hostid":"001122334455","uncounted":true,)"
    R"("count":0,"permanent":true,"msa_date":"2023-12-31T00:00:00Z","inuse":0,)"
    R"("total_checkouts":0,"errors":[]}],)"
    R"("in_use":[{"product":"widget","version":"202406.30","host":"desk7","count":1,)"
    R"("checkout_time":"2024-03-14T09:26:00Z","errors":[]}],)"
    R"("errors":["unable to parse MSA date from version: 3.1"])";

// The report holds a third pool entry, of version 3.1, which yields no support date. It is
// therefore missing from the Pool list of two and shows up only as a message on the report.
TEST(ParseStatus, ReadsWholeReport) {
  const std::string& text = kWholeReport;
  const std::string& members = kWholeReportMembers;
  RLMStatus s;
  // The host ID is set before parsing and must come out unchanged: the caller supplies it, and the
  // parser must not reset the record it is given.
  s.HostID = "0a1b2c3d4e5f";
  ASSERT_FALSE(parseStatus(text, s, 2024));

  EXPECT_EQ(s.HostID, "0a1b2c3d4e5f");
  EXPECT_EQ(s.RLMHost, "apphost");
  EXPECT_EQ(s.RLMPort, 5053);
  EXPECT_EQ(s.ISVPort, 5054);
  // ASSERT ends the test here if the size is wrong; the references into Pool below would otherwise
  // read past its end.
  ASSERT_EQ(s.Pool.size(), 2u);
  const License& widget = s.Pool[0];
  EXPECT_EQ(widget.Product, "widget");
  EXPECT_EQ(widget.Version, "202406.30");
  EXPECT_EQ(widget.HostID, "");
  EXPECT_FALSE(widget.Uncounted);
  EXPECT_EQ(widget.Count, 5);
  EXPECT_FALSE(widget.Permanent);
  EXPECT_EQ(widget.Expiration, TimePoint{sys_days{std::chrono::year{2025} / 1 / 31}});
  EXPECT_EQ(widget.MSA, TimePoint{sys_days{std::chrono::year{2024} / 6 / 30}});
  EXPECT_EQ(widget.InUse, 1);
  EXPECT_EQ(widget.TotalCheckouts, 7);
  EXPECT_TRUE(widget.Errors.empty());
  const License& gadget = s.Pool[1];
  EXPECT_EQ(gadget.Product, "gadget");
  EXPECT_EQ(gadget.Version, "202312.31");
  EXPECT_EQ(gadget.HostID, "001122334455");
  EXPECT_TRUE(gadget.Uncounted);
  EXPECT_TRUE(gadget.Permanent);
  // A permanent license has no expiration at all, not a zero date, and its JSON leaves the member
  // out.
  EXPECT_FALSE(gadget.Expiration);
  EXPECT_EQ(gadget.MSA, TimePoint{sys_days{std::chrono::year{2023} / 12 / 31}});
  EXPECT_EQ(gadget.Count, 0);
  EXPECT_TRUE(gadget.Errors.empty());
  ASSERT_EQ(s.Usage.size(), 1u);
  EXPECT_EQ(s.Usage[0].Product, "widget");
  EXPECT_EQ(s.Usage[0].Version, "202406.30");
  EXPECT_EQ(s.Usage[0].Host, "desk7");
  EXPECT_EQ(s.Usage[0].Count, 1);
  // The report says only 03/14 09:26. The year comes from the 2024 passed to parseStatus, and the
  // time is taken as UTC.
  EXPECT_EQ(s.Usage[0].CheckoutTime, TimePoint{sys_days{std::chrono::year{2024} / 3 / 14} +
                                               std::chrono::hours{9} + std::chrono::minutes{26}});
  EXPECT_TRUE(s.Usage[0].Errors.empty());
  EXPECT_EQ(messages(s.Errors),
            std::vector<std::string>{"unable to parse MSA date from version: 3.1"});

  EXPECT_EQ(toJson(s), "{" + members + "}");

  // The status endpoint puts a member of its own first.
  util::JsonWriter w;
  w.beginObject().key("auth_required").boolean(true);
  // writeMembers writes the members without braces, so the caller opens and closes the object and
  // may add members before them. The comma after auth_required has to come from the writer's own
  // state.
  writeMembers(w, s);
  w.endObject();
  EXPECT_EQ(w.str(), R"({"auth_required":true,)" + members + "}");
}

// The kernel's write-xor-execute lock (Linux 6.3) refuses writable
// executable memory the way the service's MemoryDenyWriteExecute= does.
bool canRefuseExecutableMemory() {
  // The lock cannot be lifted once a process has set it, so a child tries it and answers through
  // its exit code, leaving the test process able to use JIT code.
  const pid_t pid = fork();
  // The kernel rejects this call unless the unused arguments are zero, hence the explicit 0L
  // values. _exit skips exit handlers and does not flush the output buffers copied from the
  // parent, which would print their content twice.
  if (pid == 0) _exit(prctl(kSetMdwe, kMdweRefuseExecGain, 0L, 0L, 0L) == 0 ? 0 : 1);
  int status = 0;
  // A signal can interrupt the wait before the child is done; only that error is worth another
  // try.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit code to trust, so it counts as a no.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Where the service may not make memory executable, PCRE2 cannot JIT-compile;
// the parser must then read reports with the interpreter, with equal results.
TEST(ParseStatus, ReadsReportsWithoutExecutableMemory) {
  // An older kernel says nothing about the parser, so the test is skipped rather than failed. The
  // check also runs again in the child, because the threadsafe style starts the test binary anew
  // and repeats this test up to the statement below.
  if (!canRefuseExecutableMemory()) GTEST_SKIP() << "this kernel cannot refuse executable memory";
  // A fresh process, so the parser compiles its patterns after the lock.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code tells what went wrong: 2 means the lock was refused, 3 that JIT compilation
  // still worked and the test would prove nothing, 1 that the parser failed or gave different
  // JSON. Only 0 passes.
  EXPECT_EXIT(
      {
        if (prctl(kSetMdwe, kMdweRefuseExecGain, 0L, 0L, 0L) != 0) _exit(2);
        if (Pattern("a+").jitted()) {
          // stderr is unbuffered, so the text gets out although _exit flushes nothing; gtest shows
          // it when the exit code is not the expected one.
          std::fputs("JIT compiled despite the lock\n", stderr);
          _exit(3);
        }
        RLMStatus s;
        s.HostID = "0a1b2c3d4e5f";
        const bool failed = static_cast<bool>(parseStatus(kWholeReport, s, 2024));
        const std::string got = toJson(s);
        if (failed || got != "{" + kWholeReportMembers + "}") {
          std::fprintf(stderr, "without JIT: %s\n", got.c_str());
          _exit(1);
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Covers how the text is cut into sections and how the two server lines are read. Messages are
// compared byte for byte, spelling included, so a change of wording in the parser must be made
// here as well.
TEST(ParseStatus, ServerLinesAndSections) {
  const std::string rlmLine = "\trlm status on apphost (port 5053)\n";
  const std::string isvLine = "\tbrivex ISV server status on apphost (port 5054),\n";
  // A bad RLM port also costs the host name: 9223372036854775808 is one more than the largest
  // 64-bit signed value, and both host and port stay unset. A bad ISV port leaves the RLM host and
  // port as read. The two messages differ too, the first quoting the section and the second only
  // the digits.
  struct Case {
    const char* name;
    std::string text;
    std::string host;
    std::int64_t port, isvPort;
    // The defaults stand for a report without problems and without entries, so a case lists only
    // what differs from that.
    std::vector<std::string> errors = {};
    std::size_t licenses = 0, inUse = 0;
  } cases[] = {
      {"empty output", "", "", 0, 0, {"unalbe to parse RLM status from "}},
      {"no separator: the ISV line is never looked for", rlmLine, "apphost", 5053, 0, {}},
      {"server line with CR line end and trailing text",
       "\trlm status on h_1 (port 7) up\r\n",
       "h_1",
       7,
       0,
       {}},
      {"server line not at a line start",
       " " + rlmLine,
       "",
       0,
       0,
       {"unalbe to parse RLM status from  " + rlmLine}},
      {"non-ASCII host is no word",
       "\trlm status on caf\xc3\xa9 (port 5053)\n",
       "",
       0,
       0,
       {"unalbe to parse RLM status from \trlm status on caf\xc3\xa9 (port 5053)\n"}},
      {"port out of range",
       "\trlm status on h (port 9223372036854775808)\n",
       "",
       0,
       0,
       {"unable to parse RLM port from \trlm status on h (port 9223372036854775808)\n"}},
      {"first of several server lines counts",
       rlmLine + "\trlm status on other (port 1)\n",
       "apphost",
       5053,
       0,
       {}},
      {"ISV line missing",
       rlmLine + kSep + "\tbrivex ISV server status on apphost (port 5054)\n",
       "apphost",
       5053,
       0,
       {"unable to parse ISV status from \tbrivex ISV server status on apphost (port 5054)\n."}},
      {"ISV port out of range",
       rlmLine + kSep + "\tbrivex ISV server status on a (port 99999999999999999999),\n",
       "apphost",
       5053,
       0,
       {R"(unable to parse ISV port: integer out of range "99999999999999999999")"}},
      {"both server lines missing",
       "x\n" + kSep + "y",
       "",
       0,
       0,
       {"unalbe to parse RLM status from x\n", "unable to parse ISV status from y."}},
      {"pool section of a single line",
       rlmLine + kSep + isvLine + kSep + "\twidget v202406.30",
       "apphost",
       5053,
       5054,
       {}},
      {"sections after the fourth are ignored",
       report("\tw v202406.30\n\t\tcount: 1\n", "\tw v1: h 1/0 at 03/14 09:26 (1)\n") + kSep +
           "\trlm status on x (port 1)\n\tw v1: h 1/0 at 03/14 09:26 (1)\n" + kSep + "junk",
       "apphost",
       5053,
       5054,
       {},
       1,
       1},
      {"a separator at the very end changes nothing",
       report("\tw v202406.30\n\t\tcount: 1\n") + kSep,
       "apphost",
       5053,
       5054,
       {},
       1,
       0},
  };
  // The checks below are EXPECTs, so one wrong case does not hide the others, and the trace adds
  // the case name to its failures.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RLMStatus s = parse(c.text);
    EXPECT_EQ(s.RLMHost, c.host);
    EXPECT_EQ(s.RLMPort, c.port);
    EXPECT_EQ(s.ISVPort, c.isvPort);
    EXPECT_EQ(messages(s.Errors), c.errors);
    EXPECT_EQ(s.Pool.size(), c.licenses);
    EXPECT_EQ(s.Usage.size(), c.inUse);
  }
}

TEST(ParseStatus, EmptyOutputEncodesEveryListAsArray) {
  // Lists without entries must be written as [] and not as null or left out. There is a single
  // error because without a separator no ISV line is expected.
  EXPECT_EQ(toJson(parse("")),
            R"({"hostid":"","hostname":"","port":0,"isv_port":0,"licenses":[],"in_use":[],)"
            R"("errors":["unalbe to parse RLM status from "]})");
}

// An entry is a product line followed by a detail line. When the product line is unusable the
// entry is dropped and the report gets the message; when a detail value is unusable the entry
// stays, that field keeps its zero value and the entry gets the message.
TEST(ParseStatus, LicenseEntries) {
  // Each entry's JSON with the fields that the case is about; the rest of the
  // object keeps its zero values.
  auto lic = [](std::string_view product, std::string_view version, std::string_view middle,
                std::string_view msa, std::string_view tail = R"("inuse":0,"total_checkouts":0,)",
                std::string_view errors = "[]") {
    return R"({"product":")" + std::string(product) + R"(","version":")" + std::string(version) +
           "\"," + std::string(middle) + R"("msa_date":")" + std::string(msa) + "\"," +
           std::string(tail) + R"("errors":)" + std::string(errors) + "}";
  };
  // The middle members of an entry from whose detail line nothing could be taken.
  const std::string plain = R"("hostid":"","uncounted":false,"count":0,"permanent":false,)";
  const std::string june = "2024-06-30T00:00:00Z";
  // Several cases pin exact splitting rules. "v2024v06.30" loses one v and fails as "2024v06.30",
  // while "2024v06.30" loses its only v and becomes the date 202406.30. "count:  5" leaves the
  // value " 5", which is no integer. "Count: 3" is ignored although "UNCOUNTED: 1" sets its flag,
  // and a bare hostid passes silently where a bare count or exp is reported.
  struct Case {
    const char* name;
    std::string pool;
    std::string licenses;  // JSON of the pool entries
    // Expected messages on the report itself; those on an entry are part of the JSON above.
    std::vector<std::string> errors = {};
  } cases[] = {
      {"product line alone at the end of the text",
       "\twidget v202406.30",
       "",
       {"license line does not have enough fields to parse: widget v202406.30"}},
      {"two blanks before the version",
       "\twidget  v202406.30\n\t\tcount: 1\n",
       "",
       {"license product line missing version: widget  v202406.30"}},
      {"only the first v is removed",
       "\twidget v2024v06.30\n\t\tcount: 1\n",
       "",
       {"unable to parse MSA date from version: 2024v06.30"}},
      {"v anywhere in the version", "\twidget 2024v06.30\n\t\tcount: 1\n",
       lic("widget", "202406.30", R"("hostid":"","uncounted":false,"count":1,"permanent":false,)",
           june)},
      {"support date on a day the month lacks",
       "\tw v202302.29\n\t\tcount: 1\n",
       "",
       {"unable to parse MSA date from version: 202302.29"}},
      {"29 February of a leap year", "\tw v202402.29\n\t\tcount: 1\n",
       lic("w", "202402.29", R"("hostid":"","uncounted":false,"count":1,"permanent":false,)",
           "2024-02-29T00:00:00Z")},
      {"permanent leaves the expiration out", "\tw v202406.30\n\t\texp: permanent\n",
       lic("w", "202406.30", R"("hostid":"","uncounted":false,"count":0,"permanent":true,)", june)},
      {"Permanent is no date", "\tw v202406.30\n\t\texp: Permanent\n",
       lic("w", "202406.30", plain, june, R"("inuse":0,"total_checkouts":0,)",
           R"(["unable to parse license pool line: exp: invalid date \"Permanent\", want YYYY-MM-DD"])")},
      {"expiration in a month that does not exist", "\tw v202406.30\n\t\texp: 2025-13-01\n",
       lic("w", "202406.30", plain, june, R"("inuse":0,"total_checkouts":0,)",
           R"(["unable to parse license pool line: exp: invalid date \"2025-13-01\": month out of range"])")},
      {"value with a leading blank and values that do not convert",
       "\tw v202406.30\n\t\tcount:  5, inuse: 1x, total checkouts: 9223372036854775808\n",
       lic("w", "202406.30", plain, june, R"("inuse":0,"total_checkouts":0,)",
           R"(["unable to parse license pool line: count: invalid integer \" 5\"",)"
           R"("unable to parse license pool line: inuse: invalid integer \"1x\"",)"
           R"("unable to parse license pool line: total checkouts: integer out of range \"9223372036854775808\""])")},
      {"signed numbers", "\tw v202406.30\n\t\tcount: +5, inuse: -2\n",
       lic("w", "202406.30", R"("hostid":"","uncounted":false,"count":5,"permanent":false,)", june,
           R"("inuse":-2,"total_checkouts":0,)")},
      {"hostid of three parts is ignored, other keys too",
       "\tw v202406.30\n\t\thostid: a: b, Count: 3, colour: red, , UNCOUNTED: 1\n",
       lic("w", "202406.30", R"("hostid":"","uncounted":true,"count":0,"permanent":false,)", june)},
      {"known keys without a value are reported", "\tw v202406.30\n\t\tcount, exp, hostid\n",
       lic("w", "202406.30", plain, june, R"("inuse":0,"total_checkouts":0,)",
           R"(["unable to parse license pool line: count: missing value",)"
           R"("unable to parse license pool line: exp: missing value"])")},
      {"CR line ends", "\tw v202406.30\r\n\t\tcount: 5, exp: 2025-01-31\r\n",
       lic("w", "202406.30",
           R"("hostid":"","uncounted":false,"count":5,"permanent":false,"expiration":"2025-01-31T00:00:00Z",)",
           june)},
      {"entries keep report order; the first piece is skipped",
       "\n\tb v202406.30\n\t\tcount: 2\n\ta v202406.30\n\t\tcount: 1\n",
       lic("b", "202406.30", R"("hostid":"","uncounted":false,"count":2,"permanent":false,)",
           june) +
           "," +
           lic("a", "202406.30", R"("hostid":"","uncounted":false,"count":1,"permanent":false,)",
               june)},
      {"multi-byte first character stays whole", "\t\xc3\x89tude v202406.30\n\t\tcount: 1\n",
       lic("\xc3\x89tude", "202406.30",
           R"("hostid":"","uncounted":false,"count":1,"permanent":false,)", june)},
      {"invalid UTF-8 and NUL bytes are kept and escaped",
       "\t\xff\xfe v202406.30\n\t\thostid: a\0b\x80, count: 1\0\n"s,
       lic(R"(\ufffd\ufffd)", "202406.30",
           R"("hostid":"a\u0000b\ufffd","uncounted":false,)"
           R"("count":0,"permanent":false,)",
           june, R"("inuse":0,"total_checkouts":0,)",
           R"(["unable to parse license pool line: count: invalid integer \"1\u0000\""])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RLMStatus s = parse(report(c.pool));
    EXPECT_EQ(messages(s.Errors), c.errors);
    const std::string json = toJson(s);
    // The search text includes the closing bracket and comma, so an extra entry makes it fail.
    // With no expected entries it looks for exactly "licenses":[] followed by a comma.
    EXPECT_NE(json.find(R"("licenses":[)" + c.licenses + "],"), std::string::npos) << json;
  }
}

// An entry whose count or time cannot be converted is kept with its names and a message of its
// own. A line that looks like an entry but does not fit the grammar gives a message on the report
// instead.
TEST(ParseStatus, UsageEntries) {
  auto use = [](std::string_view product, std::string_view version, std::string_view host,
                int count, std::string_view time, std::string_view errors = "[]") {
    // Like the license helper, this pastes its arguments in unescaped, so newlines and tabs inside
    // a version must be passed as \n and \t.
    return R"({"product":")" + std::string(product) + R"(","version":")" + std::string(version) +
           R"(","host":")" + std::string(host) + R"(","count":)" + std::to_string(count) +
           R"(,"checkout_time":")" + std::string(time) + R"(","errors":)" + std::string(errors) +
           "}";
  };
  // In "h1 2/5" the count is the 2 before the slash. An unreadable time leaves 0001-01-01, and an
  // unreadable count leaves 0. Lines that begin with blanks or with two tabs are passed over
  // without a message, whereas a line with one tab that cannot be read is named.
  struct Case {
    const char* name;
    std::string usage;
    // Matters for 02/29 alone: with 2024 it stays 29 February, with 2023 it moves on to 1 March.
    // 02/30 is refused even in a leap year.
    int year;
    std::string inUse;  // JSON of the usage entries
    // JSON of the report's problems: an entry line nothing was read from.
    std::string errors = "[]";
  } cases[] = {
      {"one- and two-digit hours, several blanks",
       "\tw v1.0: h1 2/5 at 03/14 9:05 (1)\n\tx v2: h2 1/0 at 12/31   23:59 (2)\n", 2024,
       use("w", "1.0", "h1", 2, "2024-03-14T09:05:00Z") + "," +
           use("x", "2", "h2", 1, "2024-12-31T23:59:00Z")},
      {"29 February in a leap year", "\tw v1: h 1/0 at 02/29 10:00 (1)\n", 2024,
       use("w", "1", "h", 1, "2024-02-29T10:00:00Z")},
      {"29 February in a year without it", "\tw v1: h 1/0 at 02/29 10:00 (1)\n", 2023,
       use("w", "1", "h", 1, "2023-03-01T10:00:00Z")},
      {"no parenthesis: the time runs on over the next lines",
       "\tw v1: h 1/0 at 03/14 09:26\n\tx v2: h 1/0 at 03/14 09:27 (1)\n", 2024,
       use("w", "1", "h", 1, "0001-01-01T00:00:00Z",
           R"(["unable to parse checkout time from usage pool: \tw v1: h 1/0 at 03/14 09:26\n\tx v2: h 1/0 at 03/14 09:27 : )"
           R"(invalid time \"03/14 09:26\n\tx v2: h 1/0 at 03/14 09:27\", want MM/DD hh:mm"])")},
      {"times out of range",
       "\ta v1: h 1/0 at 13/01 09:26 (1)\n\tb v1: h 1/0 at 02/30 09:26 (1)\n"
       "\tc v1: h 1/0 at 03/14 24:00 (1)\n\td v1: h 1/0 at 03/14 09:60 (1)\n",
       2024,
       use("a", "1", "h", 1, "0001-01-01T00:00:00Z",
           R"(["unable to parse checkout time from usage pool: \ta v1: h 1/0 at 13/01 09:26 : invalid time \"13/01 09:26\": month out of range"])") +
           "," +
           use("b", "1", "h", 1, "0001-01-01T00:00:00Z",
               R"(["unable to parse checkout time from usage pool: \tb v1: h 1/0 at 02/30 09:26 : invalid time \"02/30 09:26\": day out of range"])") +
           "," +
           use("c", "1", "h", 1, "0001-01-01T00:00:00Z",
               R"(["unable to parse checkout time from usage pool: \tc v1: h 1/0 at 03/14 24:00 : invalid time \"03/14 24:00\": hour out of range"])") +
           "," +
           use("d", "1", "h", 1, "0001-01-01T00:00:00Z",
               R"(["unable to parse checkout time from usage pool: \td v1: h 1/0 at 03/14 09:60 : invalid time \"03/14 09:60\": minute out of range"])")},
      {"count out of range", "\tw v1: h 99999999999999999999/0 at 03/14 09:26 (1)\n", 2024,
       use("w", "1", "h", 0, "2024-03-14T09:26:00Z",
           R"(["unable to parse count from usage pool: \tw v1: h 99999999999999999999/0 at 03/14 09:26 : integer out of range \"99999999999999999999\""])")},
      {"entry lines that do not fit are named, other lines passed over",
       "  w v1: h 1/0 at 03/14 09:26 (1)\n\tw 1: h 1/0 at 03/14 09:26 (1)\n"
       "\tw v1: h x/0 at 03/14 09:26 (1)\n\t\tdetail\n\tok v1: h 1/0 at 03/14 09:26 (1)\n",
       2024, use("ok", "1", "h", 1, "2024-03-14T09:26:00Z"),
       R"j(["unable to parse usage pool line: w 1: h 1/0 at 03/14 09:26 (1)",)j"
       R"j("unable to parse usage pool line: w v1: h x/0 at 03/14 09:26 (1)"])j"},
      {"an entry's own lines are its own, however far it runs",
       "\tw vA\n\tx vB: h 1/0 at 03/14 09:26 (1)\n\tbroken\n", 2024,
       use("w", R"(A\n\tx vB)", "h", 1, "2024-03-14T09:26:00Z"),
       R"(["unable to parse usage pool line: broken"])"},
      {"the version runs on to the next colon", "\tw vA\n\tx vB: h 1/0 at 03/14 09:26 (1)\n", 2024,
       use("w", R"(A\n\tx vB)", "h", 1, "2024-03-14T09:26:00Z")},
      {"an attempt that fails after a far colon does not hide a later entry",
       "\tw vA\n\tx vB: bad\n\ty vC: h 1/0 at 03/14 09:26 (1)\n", 2024,
       use("y", "C", "h", 1, "2024-03-14T09:26:00Z"),
       R"(["unable to parse usage pool line: w vA","unable to parse usage pool line: x vB: bad"])"},
      {"vertical tab, invalid UTF-8, NUL and CR are ordinary characters",
       "\tw\x0bx v1\xff: h\0\x80 3/0 at 03/14 09:26\r(1)\r\n"s, 2024,
       use(R"(w\u000bx)", R"(1\ufffd)", R"(h\u0000\ufffd)", 3, "2024-03-14T09:26:00Z")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RLMStatus s = parse(report("", c.usage), c.year);
    // Comparing from "licenses" to the end covers entry order, entry messages and report messages
    // at once, so a message in the wrong list fails the case.
    EXPECT_EQ(listsJson(s), R"("licenses":[],"in_use":[)" + c.inUse + R"(],"errors":)" + c.errors);
  }
}

// The parser cuts short usage attempts that it knows will fail; the result
// must equal a plain search with the same grammar on any text.
TEST(ParseStatus, UsageGuardFindsWhatPlainSearchFinds) {
  // The interpreter, so the parser's JIT code is checked against it too.
  const Pattern plain{R"((?m)^\t([^\t\n\f\r ]+) v([^:]+): ([^\t\n\f\r ]+) (\d+)\/\d+ at ([^\(]+))",
                      Pattern::Jit::Off};
  // Group 1 is the product and group 2 the version. The version class excludes only the colon, so
  // a match can cross lines: "\tw vA\n\tx vB: h 1/0 at 03/14" gives "w" and "A\n\tx vB".
  Matcher m(plain);
  // Single pieces of the grammar mixed with nearly whole entries, so that random joins often match
  // partly. "\tw vA\n" makes a version run on to a later colon, and "\tw vB: bad\n" makes such an
  // attempt fail after it. No token holds a dash, so the usage text can never contain a section
  // separator.
  const char* tokens[] = {"\t",
                          "\n",
                          " v",
                          "a",
                          ": ",
                          ":",
                          " ",
                          "1/0",
                          " at ",
                          "03/14 09:26",
                          "(1)",
                          "x",
                          "\tw v1: h 1/0 at ",
                          "\tw vA\n",
                          "\tw vB: bad\n"};
  // The fixed seed gives the same texts on every run and platform: the standard defines the
  // numbers of mt19937, and taking remainders avoids the library's distributions, whose results
  // may differ.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    std::string usage;
    const int n = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) usage += tokens[rng() % std::size(tokens)];
    std::vector<std::string> want;
    // The groups are copied into strings of their own, because the text they come from is rebuilt
    // in the next round. Returning true asks for the next match.
    forEachMatch(m, usage, [&](Matcher& mm) {
      want.emplace_back(mm.group(1));
      want.back() += '|';
      want.back() += mm.group(2);
      return true;
    });
    // The heading before the usage text ends in a blank line, so its first tab stands at a line
    // start here just as in the bare text given to the plain search.
    const RLMStatus s = parse(report("", usage));
    std::vector<std::string> got;
    for (const Usage& u : s.Usage) got.push_back(u.Product + "|" + u.Version);
    // The first difference ends the test. PrintToString shows tabs and newlines as escapes, so the
    // failing text can be copied into a case of its own.
    ASSERT_EQ(got, want) << testing::PrintToString(usage);
  }
}

// Long stretches that invite backtracking: lines without any colon, one
// enormous line, and many tab lines before a single far colon. Each must
// come back; cost is measured in the benchmark, not here.
TEST(ParseStatus, HostileReportsFinish) {
  // Each of the 200000 lines starts like an entry whose version could run on to the end of the
  // text. A plain search would scan the rest again from every line, and its work would grow with
  // the square of the length.
  std::string noColon;
  for (int i = 0; i < 200000; ++i) noColon += "\tw vX\n";
  // The pool gets the lines without any colon. In the usage section one colon follows at the very
  // end, so a version can end there, but "bad" is not followed by a count and nothing matches.
  const RLMStatus a = parse(report(noColon, noColon + ": bad"));
  EXPECT_TRUE(a.Usage.empty());
  // Every pool entry lacks a support date; of the unread usage lines, the
  // first 20 are named and the rest counted in one more.
  ASSERT_EQ(a.Errors.size(), 200000u + 21u);
  // The summary comes after the named lines: 200000 lines less the 20 named leaves 199980.
  EXPECT_EQ(a.Errors.back().message(), "unable to parse 199980 more usage pool lines");

  // Enormous words inside entries are still read, and names cut to their
  // first kMaxNameBytes with a problem each.
  const std::string huge(4 << 20, 'x');
  const std::string cut = huge.substr(0, kMaxNameBytes);
  // Built by hand because report() fixes the server lines. The 4 MiB word appears eight times, as
  // each name and also after the port and after the checkout time, which makes a text of about 32
  // MiB.
  const RLMStatus b = parse("\trlm status on " + huge + " (port 1) " + huge + "\n" + kSep +
                            "\tbrivex ISV server status on h (port 2),\n" + kSep + "pool\n\t" +
                            huge + " v202406.30\n\t\thostid: " + huge + "\n" + kSep + "usage\n\t" +
                            huge + " v" + huge + ": " + huge + " 1/0 at 03/14 09:26 " + huge);
  EXPECT_EQ(b.RLMHost, cut);
  EXPECT_EQ(b.ISVPort, 2);
  ASSERT_EQ(b.Pool.size(), 1u);
  EXPECT_EQ(b.Pool[0].Product, cut);
  EXPECT_EQ(b.Pool[0].HostID, cut);
  // One message for the product and one for the host ID; the version is short and a valid support
  // date.
  EXPECT_EQ(b.Pool[0].Errors.size(), 2u);
  ASSERT_EQ(b.Usage.size(), 1u);
  EXPECT_EQ(b.Usage[0].Product, cut);
  EXPECT_EQ(b.Usage[0].Version, cut);
  EXPECT_EQ(b.Usage[0].Host, cut);
  // Three names cut, and the time runs on into the last word.
  EXPECT_EQ(b.Usage[0].Errors.size(), 4u);
  // Only the server host name is a problem of the report itself. The cuts inside entries are
  // recorded on those entries.
  ASSERT_EQ(b.Errors.size(), 1u);
  EXPECT_EQ(b.Errors[0].message(), "server host name of " + std::to_string(huge.size()) +
                                       " bytes cut to its first 255: " + cut);
}

TEST(ParseStatus, ParallelParsesShareNothing) {
  const std::string text =
      report("\tw v202406.30\n\t\tcount: 1\n", "\tw v202406.30: h 1/0 at 03/14 09:26 (1)\n");
  // Parsed on one thread before the others start, so the expected text does not depend on what the
  // test is looking for.
  const std::string want = toJson(parse(text));
  std::vector<std::string> got(4);
  {
    // A jthread joins when destroyed, so the closing brace of this block waits for all four
    // threads before their results are read below.
    std::vector<std::jthread> threads;
    for (auto& out : got) {
      // Each thread writes its own element of got, which is sized beforehand and never resized, so
      // the threads need no lock.
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          RLMStatus s;
          parseStatus(text, s, 2024);
          out = toJson(s);
          // Stops at the first wrong result to leave it in out; a later correct round would
          // overwrite it and hide the error.
          if (out != want) return;
        }
      });
    }
  }
  for (const auto& out : got) EXPECT_EQ(out, want);
}

// The report of the stand-in license server, asked through its own utility
// the way the supervisor asks, reads without a single problem.
TEST(ParseStatus, StandinReportReadsCleanly) {
  test::Sandbox box;
  // The license file has to exist before the server is started on the box. The relic license
  // expired in 2024 and is still expected in the pool.
  box.writeFile("usr/brivex/licenses/site.lic",
                "LICENSE widget v203012.31 count 5 exp 2030-12-31\n"
                "LICENSE gadget v202912.31 uncounted permanent hostid 001122334455\n"
                "LICENSE sprocket v202906.30 count 2 permanent\n"
                "LICENSE relic v202401.31 count 3 exp 2024-01-31\n");
  // Declared after the box, so it is destroyed first and the server's files outlast it.
  test::StandinServer server(box);
  // Takes two licenses, which the report must show as both InUse of the pool entry and Count of
  // the usage entry. The sprocket checkout names no number and is expected to take one.
  ASSERT_EQ(box.standinUtil({"standin", "checkout", "widget", "desk7", "2"}).status, 0);
  ASSERT_EQ(box.standinUtil({"standin", "checkout", "sprocket", "desk8"}).status, 0);
  const test::Outcome stat = box.standinUtil({"rlmstat", "-c", kServerAddress, "-a"});
  ASSERT_EQ(stat.status, 0) << stat.err;

  RLMStatus s;
  // No year is passed, so the parser's default applies. The checkout times depend on when the test
  // runs, which is why only their being read is checked below.
  ASSERT_FALSE(parseStatus(stat.out, s));
  // Comparing with an empty list, rather than asking whether it is empty, prints the messages when
  // there are any.
  EXPECT_EQ(messages(s.Errors), std::vector<std::string>{}) << stat.out;
  EXPECT_FALSE(s.RLMHost.empty());
  EXPECT_EQ(s.RLMPort, 5053);
  EXPECT_EQ(s.ISVPort, 5054);
  std::vector<std::string> pool;
  for (const License& l : s.Pool) {
    pool.push_back(l.Product + " " + l.Version);
    EXPECT_EQ(messages(l.Errors), std::vector<std::string>{}) << l.Product;
    EXPECT_TRUE(l.MSA);
  }
  // The pool must come in the order of the license file.
  EXPECT_EQ(pool, (std::vector<std::string>{"widget 203012.31", "gadget 202912.31",
                                            "sprocket 202906.30", "relic 202401.31"}));
  // Needed although the list was just compared, because that EXPECT does not stop the test before
  // the indexing below.
  ASSERT_EQ(s.Pool.size(), 4u);
  EXPECT_EQ(s.Pool[0].Count, 5);
  EXPECT_EQ(s.Pool[0].InUse, 2);
  EXPECT_EQ(s.Pool[0].Expiration, TimePoint{sys_days{std::chrono::year{2030} / 12 / 31}});
  EXPECT_TRUE(s.Pool[1].Uncounted);
  EXPECT_TRUE(s.Pool[1].Permanent);
  EXPECT_EQ(s.Pool[1].HostID, "001122334455");
  EXPECT_TRUE(s.Pool[2].Permanent);
  EXPECT_EQ(s.Pool[2].InUse, 1);
  ASSERT_EQ(s.Usage.size(), 2u);
  for (const Usage& u : s.Usage) {
    EXPECT_EQ(messages(u.Errors), std::vector<std::string>{}) << u.Product;
    // An entry with an unreadable time stays in the list, so finding it there does not show that
    // its time was read.
    EXPECT_NE(u.CheckoutTime, kZeroTime);
    EXPECT_FALSE(u.Host.empty());
  }
  EXPECT_EQ(s.Usage[0].Product + " " + s.Usage[0].Version, "widget 203012.31");
  EXPECT_EQ(s.Usage[0].Count, 2);
  EXPECT_EQ(s.Usage[1].Product, "sprocket");
}

// Two kinds of error are told apart: text that is no decimal integer, and a well-formed one
// outside 64 bits. 184467440737095516160 is ten times 2 to the 64th, so a conversion that wraps
// would arrive at 0 and miss the overflow.
TEST(Convert, Integers) {
  struct Case {
    std::string in;
    std::int64_t want;
    // nullptr means that the conversion must succeed with the value in want; otherwise want is not
    // looked at.
    const char* error;
  } cases[] = {
      {"0", 0, nullptr},
      {"-0", 0, nullptr},
      {"+17", 17, nullptr},
      {"007", 7, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775808", 0, "integer out of range \"9223372036854775808\""},
      {"-9223372036854775809", 0, "integer out of range \"-9223372036854775809\""},
      {"184467440737095516160", 0, "integer out of range \"184467440737095516160\""},
      {"", 0, "invalid integer \"\""},
      {"-", 0, "invalid integer \"-\""},
      {"+-1", 0, "invalid integer \"+-1\""},
      {" 5", 0, "invalid integer \" 5\""},
      {"5 ", 0, "invalid integer \"5 \""},
      {"1_000", 0, "invalid integer \"1_000\""},
      {"0x1f", 0, "invalid integer \"0x1f\""},
      {"\xd9\xa1", 0, "invalid integer \"\xd9\xa1\""},  // a non-ASCII digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = parseInt(c.in);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// The zone named to the console is the one localtime_r counts today's date
// in: TZ first, then /etc/localtime, as the C library reads them.
TEST(CalendarZone, NamedFromWhereTheCLibraryReadsIt) {
  namespace fs = std::filesystem;
  const test::ScriptDir dir;
  // Builds a small zone folder of its own, so the result does not depend on the zones or settings
  // of the machine.
  const std::string zoneinfo = dir.path("share/zoneinfo");
  for (const char* zone : {"Europe/Berlin", "Asia/Tokyo", "posix/Asia/Tokyo", "Etc/UTC"}) {
    fs::create_directories(fs::path(zoneinfo + "/" + zone).parent_path());
    // TZif are the bytes that open a compiled zone file. All the files have the same content, so a
    // copy cannot be traced back to its zone by comparing bytes.
    std::ofstream(zoneinfo + "/" + zone) << "TZif";
  }
  const std::string localtime = dir.path("localtime");
  const std::string timezone = dir.path("timezone");
  enum class Local { Missing, LinkToBerlin, RelativeLinkToPosixTokyo, ChainToTokyo, Copy };
  struct Case {
    const char* what;
    // nullopt means TZ is not set, so the local zone file decides; an empty string means it is
    // set, and gives UTC whatever that file is.
    std::optional<std::string> tz;
    Local local;
    std::string timezoneText;
    std::optional<std::string> zone;
  };
  // A link wins over the timezone file, which is used only when localtime is a copy; without a
  // localtime the answer is UTC even if that file names Tokyo. A TZ that cannot be named gives no
  // zone and does not fall back to the link. "../../timezone" leads to a file that does exist, so
  // the case shows that leaving the zone folder is refused, not just a missing file.
  const Case cases[] = {
      {"the link's zone", std::nullopt, Local::LinkToBerlin, "Asia/Tokyo\n", "Europe/Berlin"},
      {"a relative link into posix/", std::nullopt, Local::RelativeLinkToPosixTokyo, "",
       "Asia/Tokyo"},
      {"a chain of links", std::nullopt, Local::ChainToTokyo, "", "Asia/Tokyo"},
      {"a copy: /etc/timezone names it", std::nullopt, Local::Copy, "  Asia/Tokyo\n", "Asia/Tokyo"},
      {"a copy of no known zone", std::nullopt, Local::Copy, "Mars/Olympus\n", std::nullopt},
      {"no local zone at all", std::nullopt, Local::Missing, "Asia/Tokyo\n", "UTC"},
      {"TZ names a zone", "Asia/Tokyo", Local::LinkToBerlin, "", "Asia/Tokyo"},
      {"TZ with a colon", ":Etc/UTC", Local::LinkToBerlin, "", "Etc/UTC"},
      {"TZ empty", "", Local::LinkToBerlin, "", "UTC"},
      {"TZ a file's path", zoneinfo + "/posix/Asia/Tokyo", Local::LinkToBerlin, "", "Asia/Tokyo"},
      {"TZ the local zone's path", ":" + localtime, Local::LinkToBerlin, "", "Europe/Berlin"},
      {"TZ a rule of its own", "CET-1CEST,M3.5.0,M10.5.0/3", Local::LinkToBerlin, "", std::nullopt},
      {"TZ out of the folder", "../../timezone", Local::LinkToBerlin, "", std::nullopt},
      {"TZ a zone with no file", "Mars/Olympus", Local::LinkToBerlin, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // create_symlink fails if the name is taken, so both names are cleared before each case.
    // Removing a link leaves its target alone, which keeps the zone files for later cases.
    fs::remove(localtime, ec);
    fs::remove(dir.path("alternative"), ec);
    switch (c.local) {
      case Local::Missing:
        break;
      case Local::LinkToBerlin:
        fs::create_symlink(zoneinfo + "/Europe/Berlin", localtime);
        break;
      case Local::RelativeLinkToPosixTokyo:
        // A relative target is resolved from the folder that holds the link, not from the working
        // directory. The posix/ part must not appear in the zone's name.
        fs::create_symlink("share/zoneinfo/posix/Asia/Tokyo", localtime);
        break;
      case Local::ChainToTokyo:
        fs::create_symlink(zoneinfo + "/Asia/Tokyo", dir.path("alternative"));
        fs::create_symlink(dir.path("alternative"), localtime);
        break;
      case Local::Copy:
        fs::copy_file(zoneinfo + "/Asia/Tokyo", localtime);
        break;
    }
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // calendarZone reads it. Truncating removes the text of the previous case.
    std::ofstream(timezone, std::ios::trunc) << c.timezoneText;
    // TZ and the paths are passed in as values, so the test need not change the environment of its
    // own process.
    EXPECT_EQ(calendarZone(
                  {.tz = c.tz, .localtime = localtime, .timezone = timezone, .zoneinfo = zoneinfo}),
              c.zone);
  }
}

TEST(Convert, Dates) {
  using Reader = util::Result<TimePoint> (*)(std::string_view);
  Reader support = readSupportDate, plain = readDate;
  // Binds the year so that all three readers can be called with the text alone. 2025 is no leap
  // year, so 02/29 must come out as 1 March.
  auto checkout = [](std::string_view s) { return readCheckoutTime(s, 2025); };
  // The shape is judged before the ranges: "202406.300" is told the wanted format, "202406.31"
  // that its day is out of range. Year 0 counts as a leap year and accepts 02.29, but 2100,
  // divisible by 100 and not by 400, does not. A checkout hour may have one or two digits, the
  // minute needs two.
  struct Case {
    std::function<util::Result<TimePoint>(std::string_view)> read;
    std::string in;
    const char* want;  // RFC 3339 text or the error
  } cases[] = {
      {support, "202406.30", "2024-06-30T00:00:00Z"},
      {support, "000002.29", "0000-02-29T00:00:00Z"},
      {support, "202406.31", "invalid date \"202406.31\": day out of range"},
      {support, "202400.01", "invalid date \"202400.01\": month out of range"},
      {support, "202406.00", "invalid date \"202406.00\": day out of range"},
      {support, "20246.30", "invalid date \"20246.30\", want YYYYMM.DD"},
      {support, "202406.300", "invalid date \"202406.300\", want YYYYMM.DD"},
      {support, "+20406.30", "invalid date \"+20406.30\", want YYYYMM.DD"},
      {plain, "2025-01-31", "2025-01-31T00:00:00Z"},
      {plain, "2100-02-29", "invalid date \"2100-02-29\": day out of range"},
      {plain, "2025-1-31", "invalid date \"2025-1-31\", want YYYY-MM-DD"},
      {plain, "2025-01-31 ", "invalid date \"2025-01-31 \", want YYYY-MM-DD"},
      {checkout, "03/14 09:26", "2025-03-14T09:26:00Z"},
      {checkout, "03/14 0:00", "2025-03-14T00:00:00Z"},
      {checkout, "02/29 10:00", "2025-03-01T10:00:00Z"},
      {checkout, "03/14 009:26", "invalid time \"03/14 009:26\", want MM/DD hh:mm"},
      {checkout, "03/1409:26", "invalid time \"03/1409:26\", want MM/DD hh:mm"},
      {checkout, "03/14\t09:26", "invalid time \"03/14\t09:26\", want MM/DD hh:mm"},
      {checkout, "03/14 09:6", "invalid time \"03/14 09:6\", want MM/DD hh:mm"},
      {checkout, "04/31 09:26", "invalid time \"04/31 09:26\": day out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = c.read(c.in);
    // One string serves for both outcomes, since a time in RFC 3339 form cannot be mistaken for an
    // error text.
    EXPECT_EQ(r ? util::rfc3339(*r) : r.error().message(), c.want);
  }
}

TEST(Convert, TrimSpace) {
  // Trimming has to go by whole UTF-8 characters. The byte a0 ends the no-break space c2 a0, yet
  // alone it is no space and must stay; cutting single bytes would also damage characters that
  // merely share a byte with a space.
  struct Case {
    std::string in, want;
  } cases[] = {
      {" \t\r\n\v\fa b\f\v\n\r\t ", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},      // no-break and ideographic space
      {"\xe2\x80\xa8x\xe2\x80\x8a", "x"},  // line separator, hair space
      {"\xc2\xa1x\xa0", "\xc2\xa1x\xa0"},  // not spaces, a stray byte
      {"\xe2\x80\x8b", "\xe2\x80\x8b"},    // zero width space is no white space
      {"", ""},
      {" \t ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(Pattern, GlobalMatchingAdvancesPastEmptyMatches) {
  // Perl/Go global matching of x* over "axxb\xc3\xa9": the empty match at 0,
  // "xx", no empty match touching it, then one empty match per character.
  const std::vector<std::pair<std::size_t, std::size_t>> want = {{0, 0}, {1, 3}, {4, 4}, {6, 6}};
  // Offsets count bytes, but the step past an empty match covers a whole character. The last
  // letter takes bytes 4 and 5, so after the match at 4 comes 6 and never 5. JIT code and
  // interpreter must agree on this.
  for (auto jit : {Pattern::Jit::Use, Pattern::Jit::Off}) {
    const Pattern p("x*", jit);
    Matcher m(p);
    std::vector<std::pair<std::size_t, std::size_t>> got;
    forEachMatch(m, "axxb\xc3\xa9", [&](Matcher& mm) {
      got.emplace_back(mm.begin(), mm.end());
      return true;
    });
    EXPECT_EQ(got, want);
  }
}

TEST(Pattern, CaretLooksBeforeTheStartOffset) {
  for (auto jit : {Pattern::Jit::Use, Pattern::Jit::Off}) {
    const Pattern p("(?m)^b", jit);
    Matcher m(p);
    // The search starts at the b, but the caret still sees the a before it and fails. Handing over
    // only the rest of the text would make the b look like a line start.
    EXPECT_FALSE(m.find("ab", 1));
    EXPECT_TRUE(m.find("a\nb", 2));
    // The position counts from the start of the text, not from the offset where the search began.
    EXPECT_EQ(m.begin(), 2u);
  }
}

}  // namespace
}  // namespace kivo::rlm
