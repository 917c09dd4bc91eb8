// The stand-in license server pair, through real processes in a sandbox: the
// server in the background, the utility run to completion for each command.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rlm/parser.hpp"
#include "support/sandbox.hpp"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// Shared by all sandboxes here, though two of their servers may run at once; which server answers
// depends on the sandbox the utility runs in.
const std::string kAddress = "5053@localhost";
// The blank line is part of the match, so a bare dashed line does not count as a separator.
const std::string kSeparator = "------------------------\n\n";

Outcome status(const Sandbox& box) {
  return box.standinUtil({"rlmstat", "-c", kAddress, "-a"});
}

// Counts matches that do not overlap, as each search resumes behind the last match: "aa" occurs
// once in "aaa". The text sought must not be empty, or the search would stay in place.
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

// The report as kivo reads it; a report of the stand-in must read cleanly.
rlm::RLMStatus parsed(const std::string& report) {
  rlm::RLMStatus s;
  rlm::parseStatus(report, s);
  // Errors can sit on the report, on a license or on a usage entry, so all three levels are
  // searched. ADD_FAILURE does not stop the test, so one run lists every error and the caller
  // still gets the result.
  for (const util::Error& e : s.Errors) ADD_FAILURE() << "report error: " << e.message();
  for (const rlm::License& l : s.Pool)
    for (const util::Error& e : l.Errors) ADD_FAILURE() << l.Product << ": " << e.message();
  for (const rlm::Usage& u : s.Usage)
    for (const util::Error& e : u.Errors) ADD_FAILURE() << u.Product << ": " << e.message();
  return s;
}

// The name decides whether the server reads the file: the tests below rely on .lic being served
// and on .txt and .disabled being passed over.
void writeLicenses(const Sandbox& box, const std::string& name, const std::string& content) {
  box.writeFile("usr/brivex/licenses/" + name, content);
}

// One license of each kind: counted with a far expiry, uncounted, and expired. The expired one
// still counts among the three served, but cannot be checked out.
constexpr const char* kLicenses =
    "# licenses for the tests\n"
    "LICENSE widget v202406.30 count 5 exp 2099-01-31 hostid 001122334455\n"
    "\n"
    "LICENSE gadget v202312.31 uncounted permanent\n"
    "LICENSE relic v202001.15 count 3 exp 2020-02-01\n";

TEST(Standin, ServesLicensesAndCheckoutsInAReportKivoReads) {
  Sandbox box;
  writeLicenses(box, "default.lic", kLicenses);
  StandinServer server(box);
  EXPECT_NE(server.out().find("serving 3 licenses from 1 license file"), std::string::npos)
      << server.out();
  EXPECT_TRUE(server.waitForError("stand-in")) << "a start-up line on stderr";

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  // The order matters, as all commands change the same server. Widget has 5 licenses; desk7 takes
  // 2, so 3 are left and desk8's request for 4 is refused. Gadget goes to 100 and then 101 in use,
  // and lab2's check-in brings it back to 100.
  const Case checkouts[] = {
      {{"checkout", "widget", "desk7", "2"}, 0, "checked out 2 of widget v202406.30 for desk7"},
      {{"checkout", "widget", "desk8", "4"}, 1, "not enough licenses of widget"},
      {{"checkout", "gadget", "lab1", "100"}, 0, "checked out 100 of gadget"},
      {{"checkout", "gadget", "lab2"}, 0, "checked out 1 of gadget"},
      {{"checkout", "relic", "desk7", "1"}, 1, "every license of relic has expired"},
      {{"checkout", "nosuch", "desk7", "1"}, 1, "product nosuch is not served"},
      {{"checkout", "widget", "desk7", "0"}, 1, "usage: checkout"},
      {{"checkin", "widget", "desk9"}, 1, "no checkout of widget by desk9"},
      {{"checkin", "gadget", "lab2"}, 0, "checked in gadget v202312.31 for lab2"},
  };
  for (const Case& c : checkouts) {
    std::vector<std::string> args{"standin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = box.standinUtil(args);
    // Reads three arguments, so each case needs at least that many.
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    EXPECT_EQ(o.status, c.status);
    EXPECT_NE(o.out.find(c.says), std::string::npos) << o.out;
  }

  const Outcome report = status(box);
  ASSERT_EQ(report.status, 0) << report.out << report.err;
  EXPECT_EQ(occurrences(report.out, kSeparator), 3u) << report.out;
  // Widget shows one checkout in total, so refused ones are not counted. Gadget shows 100 in use
  // but a total of 2, as a check-in lowers the first number and not the second. The last part
  // stops before the time, which differs from run to run.
  for (const char* part : {
           "\twidget v202406.30\n\t\tcount: 5, # reservations: 0, inuse: 2, exp: 2099-01-31, "
           "hostid: 001122334455\n\t\tobsolete: 0, min_remove: 120, total checkouts: 1\n",
           "\tgadget v202312.31\n\t\tUNCOUNTED, hostid: ANY, exp: permanent\n\t\tinuse: 100, "
           "min_remove: 120, total checkouts: 2\n",
           "\twidget v202406.30: desk7 2/0 at ",
       })
    EXPECT_NE(report.out.find(part), std::string::npos) << part << "\nin:\n" << report.out;

  const rlm::RLMStatus s = parsed(report.out);
  EXPECT_FALSE(s.RLMHost.empty());
  EXPECT_EQ(s.RLMPort, 5053);
  EXPECT_EQ(s.ISVPort, 5054);
  ASSERT_EQ(s.Pool.size(), 3u);
  EXPECT_EQ(s.Pool[0].Product, "widget");
  EXPECT_EQ(s.Pool[0].Version, "202406.30");
  EXPECT_EQ(s.Pool[0].Count, 5);
  EXPECT_EQ(s.Pool[0].InUse, 2);
  EXPECT_EQ(s.Pool[0].HostID, "001122334455");
  EXPECT_TRUE(s.Pool[0].Expiration.has_value());
  EXPECT_TRUE(s.Pool[1].Uncounted);
  EXPECT_TRUE(s.Pool[1].Permanent);
  EXPECT_EQ(s.Pool[1].TotalCheckouts, 2);
  // Only desk7 and lab1 still hold something; lab2's entry went with its check-in.
  ASSERT_EQ(s.Usage.size(), 2u);
  EXPECT_EQ(s.Usage[0].Product, "widget");
  EXPECT_EQ(s.Usage[0].Version, "202406.30");
  EXPECT_EQ(s.Usage[0].Host, "desk7");
  EXPECT_EQ(s.Usage[0].Count, 2);
  EXPECT_EQ(s.Usage[1].Host, "lab1");
  // The checkout happened moments ago; the report gives it to the minute.
  const auto age = std::chrono::system_clock::now() - s.Usage[0].CheckoutTime;
  // The wide bound absorbs the seconds the report leaves out and a slow run; abs also catches a
  // time far in the future.
  EXPECT_LT(std::chrono::abs(age), std::chrono::hours(1));
}

TEST(Standin, RereadServesTheFolderAsItIsNow) {
  Sandbox box;
  writeLicenses(box, "default.lic", "LICENSE widget v202406.30 count 5 permanent\n");
  writeLicenses(box, "1700000000.lic", "LICENSE gadget v202312.31 uncounted permanent\n");
  StandinServer server(box);
  ASSERT_EQ(box.standinUtil({"standin", "checkout", "gadget", "lab1"}).status, 0);
  ASSERT_EQ(box.standinUtil({"standin", "checkout", "widget", "desk7"}).status, 0);

  writeLicenses(box, "1700000500.lic", "LICENSE doohickey v202501.31 count 2 permanent\n");
  // The new ending takes gadget's file out of service while it stays in the folder. With the file
  // added above, default.lic and 1700000500.lic remain, hence 2 licenses from 2 files.
  fs::rename(box.licenseDir() + "/1700000000.lic", box.licenseDir() + "/1700000000.disabled");
  const Outcome reread = box.standinUtil({"rlmreread", "-c", kAddress});
  EXPECT_EQ(reread.status, 0);
  EXPECT_NE(reread.out.find("serving 2 licenses from 2 license files"), std::string::npos)
      << reread.out;
  // This line comes from the server process, not from the utility that asked for the reread, so
  // the test waits for it.
  EXPECT_TRUE(server.waitForOutput("checkout of gadget v202312.31 by lab1 dropped"))
      << server.out();

  const rlm::RLMStatus s = parsed(status(box).out);
  ASSERT_EQ(s.Pool.size(), 2u);
  // The expected order is that of the file names: 1700000500.lic sorts before default.lic.
  EXPECT_EQ(s.Pool[0].Product, "doohickey");
  EXPECT_EQ(s.Pool[1].Product, "widget");
  EXPECT_EQ(s.Pool[1].InUse, 1) << "a checkout of a license still served stays";
  ASSERT_EQ(s.Usage.size(), 1u);
  EXPECT_EQ(s.Usage[0].Product, "widget");
}

TEST(Standin, RlmdownStopsTheServerAndThenNothingAnswers) {
  Sandbox box;
  StandinServer server(box);
  const Outcome down = box.standinUtil({"rlmdown", "RLM", "-c", kAddress, "RLM", "-q"});
  EXPECT_EQ(down.status, 0) << down.out << down.err;
  // Waiting for the exit makes sure the commands below meet no server, rather than one that is
  // still shutting down.
  EXPECT_EQ(server.wait(), 0);
  EXPECT_NE(server.out().find("shutdown requested"), std::string::npos);

  // Every command that needs a server has to fail alike: status 1, the connection error on
  // standard output and something on standard error.
  const std::vector<std::string> commands[] = {
      {"rlmstat", "-c", kAddress, "-a"},
      {"rlmreread", "-c", kAddress},
      {"rlmdown", "RLM", "-c", kAddress, "RLM", "-q"},
      {"standin", "checkout", "widget", "desk7"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    const Outcome o = box.standinUtil(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find("rlmutil: error connecting to license server"), std::string::npos)
        << o.out;
    EXPECT_FALSE(o.err.empty());
  }
}

TEST(Standin, EachSandboxHasItsOwnSingleServer) {
  Sandbox one, two;
  writeLicenses(one, "default.lic", "LICENSE widget v202406.30 count 5 permanent\n");
  writeLicenses(two, "default.lic", "LICENSE gadget v202312.31 uncounted permanent\n");
  StandinServer first(one);

  // Started directly on the first sandbox's folder while its server runs. The call yields an exit
  // status because the second server gives up by itself.
  const Outcome again =
      runProgram({one.binDir() + "/rlm", "-iai", "-noudp", "-nows", "-c", one.licenseDir()});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.out.find("another license server is already running"), std::string::npos)
      << again.out;
  EXPECT_NE(again.err.find("another license server is already running"), std::string::npos);

  StandinServer second(two);
  // Both queries use the same address, so only the sandbox can explain why each report names its
  // own product and not the other's.
  EXPECT_NE(status(one).out.find("\twidget v"), std::string::npos);
  EXPECT_EQ(status(one).out.find("\tgadget v"), std::string::npos);
  EXPECT_NE(status(two).out.find("\tgadget v"), std::string::npos);

  EXPECT_EQ(two.standinUtil({"rlmdown", "RLM", "-c", kAddress, "RLM", "-q"}).status, 0);
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(status(one).status, 0) << "the other sandbox's server still runs";
}

// True once `pid` is gone or a zombie nobody reaps.
bool ended(int pid) {
  // A process without a stat file, or with an empty one, counts as ended.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The state letter follows the command name, which stands in parentheses and may contain a ')'
  // itself, so the last one is sought. In "12 (a) b) Z 1" it is the one after b, and two
  // characters on stands the Z.
  const auto close = line.rfind(')');
  return close != std::string::npos && line.compare(close + 2, 1, "Z") == 0;
}

TEST(Standin, EndsWhenItsParentEndsOrOnSigterm) {
  Sandbox box;
  // A shell starts the server, waits until it answers, and leaves it behind.
  const std::string script =
      "\"$0\" -iai -noudp -nows -c \"$1\" >/dev/null 2>&1 & echo $!\n"
      "i=0; until \"$2\" rlmstat -c 5053@localhost -a >/dev/null 2>&1; do\n"
      "  i=$((i+1)); [ $i -gt 400 ] && exit 1; sleep 0.05; done\n";
  // With sh -c the words after the script become $0, $1 and $2: the server, the license folder and
  // the utility. The script asks up to about 400 times, 0.05 seconds apart, so it gives the server
  // some 20 seconds to answer.
  const Outcome shell = runProgram({"/bin/sh", "-c", script, box.binDir() + "/rlm",
                                    box.licenseDir(), box.binDir() + "/rlmutil"});
  ASSERT_EQ(shell.status, 0) << "the server never answered";
  // The script sends the output of both programs to /dev/null, so the process ID from echo is all
  // there is to read.
  const int orphan = std::stoi(shell.out);
  // Looks every 10 ms, for about 20 seconds at most, and stops as soon as the process has ended.
  for (int i = 0; i < 2000 && !ended(orphan); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended(orphan)) << "the orphaned server still runs";
  // Keeps a failed run from leaving the server behind.
  if (!ended(orphan)) kill(orphan, SIGKILL);

  // This server's parent, the test, stays alive, so its end can be put down to the signal.
  StandinServer server(box);
  // Only a server that is up has its handler in place; under a sanitizer the
  // runtime's own start-up can take long enough for a signal to beat it.
  ASSERT_TRUE(server.waitForOutput("listening on port"));
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  // Exit status 0 shows that the server handled SIGTERM; the signal's default action would have
  // killed it instead.
  EXPECT_EQ(server.wait(), 0);
  EXPECT_NE(server.out().find("shutting down"), std::string::npos);
}

TEST(Standin, HostIdIsTheMachinesEthernetAddress) {
  Sandbox box;  // no server: the host ID needs none
  const Outcome o = box.standinUtil({"rlmhostid", "-q", "-ether"});
  ASSERT_EQ(o.status, 0);
  // Stops the test unless the output is exactly twelve hex digits and a newline, which lets the
  // check below cut out the first twelve characters.
  ASSERT_TRUE(std::regex_match(o.out, std::regex("[0-9a-f]{12}\n"))) << o.out;

  // Collects every answer that would be acceptable: each interface's address without its colons,
  // 00:11:22:33:44:55 as 001122334455, and the first twelve characters of the machine ID.
  std::set<std::string> known;
  for (const auto& e : fs::directory_iterator("/sys/class/net")) {
    std::ifstream in(e.path() / "address");
    std::string mac;
    std::getline(in, mac);
    std::erase(mac, ':');
    known.insert(mac);
  }
  std::ifstream idFile("/etc/machine-id");
  std::string machineId;
  std::getline(idFile, machineId);
  known.insert(machineId.substr(0, 12));
  EXPECT_TRUE(known.count(o.out.substr(0, 12))) << o.out;
  // The loop above also puts the loopback's all-zero address into the set, so that one has to be
  // ruled out separately.
  EXPECT_EQ(o.out.find("000000000000"), std::string::npos) << "the loopback never counts";
}

TEST(Standin, FaultFilesBendTheUtility) {
  Sandbox box;  // no server: a replaced output needs none
  struct Case {
    std::vector<std::string> args;
    std::string fault;
    // An empty string is not the same as nullopt: it expects the output to be replaced by nothing.
    std::optional<std::string> out;  // nullopt: the real output
    std::string errHas;
    int status;
  };
  // The doubled backslashes reach the fault file as \t and \n in text, and the utility turns them
  // into a tab and a newline. A run ended by signal 9 is expected as status 128 + 9 = 137. An
  // unknown key is reported on standard error while the other keys still apply.
  const Case cases[] = {
      {{"rlmstat", "-c", kAddress, "-a"}, "output=a\\tb\\nc\nexit=3\n", "a\tb\nc", "", 3},
      {{"rlmstat", "-c", kAddress, "-a"}, "sleep_before=0.05\noutput=\n", "", "", 0},
      {{"rlmreread", "-c", kAddress}, "output=partial\nsignal=9\n", "partial", "", 128 + 9},
      {{"rlmhostid", "-q", "-ether"}, "stderr=oops\\n\nexit=2\n", std::nullopt, "oops\n", 2},
      {{"rlmdown", "RLM", "-c", kAddress, "RLM", "-q"},
       "bogus=1\noutput=x\n",
       "x",
       "unknown key \"bogus\"",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + ": " + c.fault);
    // Set and cleared under the command's name around a single run, so a fault does not leak into
    // the next case, which may use the same command.
    box.setFault(c.args[0], c.fault);
    const Outcome o = box.standinUtil(c.args);
    box.clearFault(c.args[0]);
    EXPECT_EQ(o.status, c.status);
    if (c.out) {
      EXPECT_EQ(o.out, *c.out);
    } else {
      EXPECT_TRUE(std::regex_match(o.out, std::regex("[0-9a-f]{12}\n"))) << o.out;
    }
    // An empty errHas is found in any text, so those cases make no demand on standard error.
    EXPECT_NE(o.err.find(c.errHas), std::string::npos) << o.err;
  }
  // With the fault gone, status 1 is the real answer when no server runs.
  EXPECT_EQ(status(box).status, 1) << "without its fault file the command is real again";
}

TEST(Standin, ServerFaultEndsItRightAfterStartUp) {
  Sandbox box;
  // Filed under the server's name rather than a utility command's. The server still starts as
  // usual, then prints the extra line and ends with status 7.
  box.setFault("rlm", "output=extra line\\n\nexit=7\n");
  StandinServer server(box);
  EXPECT_EQ(server.wait(), 7);
  const std::string out = server.out();
  EXPECT_LT(out.find("listening"), out.find("extra line\n")) << out;
}

TEST(Standin, SurvivesLicenseFilesOfAnyContent) {
  Sandbox box;
  struct Bad {
    const char* line;
    const char* why;
  };
  const Bad bad[] = {
      {"LICENSE widget v2024.06 count 1 permanent", "version is not"},
      {"LICENSE widget v202413.01 count 1 permanent", "version is not"},
      {"LICENSE widget v202302.29 count 1 permanent", "version is not"},
      {"LICENSE widget v202406.30 count -1 permanent", "count must be"},
      {"LICENSE widget v202406.30 count 1 exp 2025-02-30", "expiration is not"},
      {"LICENSE widget v202406.30 count 1 exp", "expiration is not"},
      {"LICENSE widget v202406.30 count 1", "missing exp"},
      {"LICENSE widget v202406.30 permanent", "missing count"},
      {"LICENSE widget v202406.30 count 1 uncounted permanent", "count given twice"},
      {"LICENSE wid:get v202406.30 count 1 permanent", "invalid product"},
      {"LICENSE widget v202406.30 count 1 permanent hostid a,b", "invalid hostid"},
      {"LICENSE widget v202406.30 count 1 permanent extra", "unexpected \"extra\""},
      {"HOST apphost 001122334455 5053", "unknown keyword \"HOST\""},
      {"LICENSE", "license line too short"},
  };
  std::string content;
  for (const Bad& b : bad) content += std::string(b.line) + "\n";
  // Windows line ends, an indented comment and a line holding only a tab must be accepted without
  // being counted as skipped; the good license comes last to show that reading goes on after the
  // bad lines.
  content += "  # an indented comment\r\n\t\r\nLICENSE good v202406.30 count 1 permanent\r\n";
  writeLicenses(box, "bad.lic", content);
  constexpr char kBinary[] = "LICENSE \0\xff\xfe junk\n";
  // The length is passed because the text contains a zero byte, at which a plain C string would
  // end; minus 1 drops the terminator the compiler adds.
  writeLicenses(box, "binary.lic", std::string(kBinary, sizeof kBinary - 1));
  writeLicenses(box, "empty.lic", "");
  writeLicenses(box, "notes.txt", "LICENSE unseen v202406.30 count 1 permanent\n");
  // A folder with the right ending, which must not be mistaken for a license file.
  fs::create_directory(box.licenseDir() + "/folder.lic");
  StandinServer server(box);
  const std::string out = server.out();

  for (std::size_t i = 0; i < std::size(bad); ++i) {
    SCOPED_TRACE(bad[i].line);
    const std::string tag = "bad.lic: line " + std::to_string(i + 1) + ": ";
    const auto at = out.find(tag);
    ASSERT_NE(at, std::string::npos) << out;
    // Cuts the log entry at its line end, so a reason printed for another line cannot satisfy this
    // case.
    const std::string logLine = out.substr(at, out.find('\n', at) - at);
    // Searching backwards from position 0 can only match at the start, so this tests a prefix;
    // whatever follows the reason is left open.
    EXPECT_EQ(logLine.rfind(tag + bad[i].why, 0), 0u) << logLine;
  }
  EXPECT_NE(out.find("binary.lic: not a text file, file skipped"), std::string::npos) << out;
  // The 2 files are bad.lic and empty.lic; the 14 bad lines and binary.lic make up the 15 skipped.
  EXPECT_NE(out.find("serving 1 license from 2 license files (15 skipped"), std::string::npos)
      << out;

  const rlm::RLMStatus s = parsed(status(box).out);
  ASSERT_EQ(s.Pool.size(), 1u);
  EXPECT_EQ(s.Pool[0].Product, "good");
}

}  // namespace
}  // namespace kivo::test
