#include "rlm/rlm.hpp"
#include "rlm/report_echo.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "rlm/license_text.hpp"
#include "support/sandbox.hpp"
#include "support/script_dir.hpp"
#include "util/fd.hpp"
#include "util/json_writer.hpp"

namespace kivo::rlm {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::ScriptDir;

// Points descriptor 1 at another file while it lives.
class StdoutTo {
 public:
  explicit StdoutTo(int fd) : saved_(dup(1)) {
    std::fflush(stdout);
    dup2(fd, 1);
  }
  ~StdoutTo() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }

 private:
  int saved_;
};

// Everything written to descriptor 1 while it lives.
class CaptureStdout {
 public:
  CaptureStdout() : file_(memfd_create("stdout", MFD_CLOEXEC)), redirect_(file_.get()) {}
  std::string text() {
    redirect_.restore();
    std::string s;
    char buf[4096];
    ssize_t n;
    lseek(file_.get(), 0, SEEK_SET);
    while ((n = read(file_.get(), buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }

 private:
  util::UniqueFd file_;
  StdoutTo redirect_;
};

// A fake installation: rlm and rlmutil are scripts, and every utility run
// appends its arguments to the file "calls".
class Fake {
 public:
  Fake() { fs::create_directory(d.path("licenses")); }
  Paths paths() const { return {d.path("rlm"), d.path("rlmutil"), d.path("licenses")}; }

  // `commands` holds the case branches of the utility, e.g.
  // "rlmstat) echo report; exit 1 ;;".
  void utility(const std::string& commands) const {
    d.script("rlmutil", "cd " + d.dir() + "\necho \"$*\" >> calls\ncase \"$1\" in\n" + commands +
                            "\nrlmhostid) echo 0a1b2c3d4e5f ;;\nesac\n");
  }
  void server(const std::string& body) const {
    d.script("rlm", "cd " + d.dir() + "\necho \"$*\" > args\n" + body);
  }
  std::string calls() const { return d.exists("calls") ? d.read("calls") : ""; }
  pid_t pidFrom(const std::string& name) const {
    return eventually([&] { return d.exists(name) && !d.read(name).empty(); })
               ? std::stoi(d.read(name))
               : -1;
  }

  std::unique_ptr<Service> service() const {
    auto s = Service::New({}, paths());
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  ScriptDir d;
};

// The log with each start's line replaced by "[start]", after checking that
// each such line carries a UTC time to the second.
std::string withStartMarks(const std::string& log) {
  static const std::regex kStartLine(
      R"(---- license server started \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ----\n)");
  return std::regex_replace(log, kStartLine, "[start]");
}

bool isZombie(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

bool reaped(pid_t pid) {
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

TEST(Hostid, TextBeforeTheFirstBlankUntrimmed) {
  struct Case {
    std::string output;
    int exit;
    std::string hostid, error, newServiceError;
  } cases[] = {
      {"0a1b2c3d4e5f 112233445566\\n", 0, "0a1b2c3d4e5f", "", ""},
      {"0a1b2c3d4e5f\\n", 0, "0a1b2c3d4e5f\n", "", ""},
      {"", 0, "", "", "unable to compute Host-ID"},
      {" 0a1b2c3d4e5f\\n", 0, "", "", "unable to compute Host-ID"},
      {"0a1b2c3d4e5f\\n", 2, "", "exit status 2", "exit status 2"},
  };
  for (const auto& c : cases) {
    Fake f;
    f.utility("rlmhostid) printf '" + c.output + "'; exit " + std::to_string(c.exit) + " ;;");
    const auto id = Hostid({}, f.paths());
    EXPECT_EQ(id ? *id : id.error().message(), c.error.empty() ? c.hostid : c.error) << c.output;
    const auto s = Service::New({}, f.paths());
    EXPECT_EQ(s ? "" : s.error().message(), c.newServiceError) << c.output;
    if (s) {
      EXPECT_EQ((*s)->hostID(), c.hostid);
    }
    EXPECT_EQ(f.calls(), "rlmhostid -q -ether\nrlmhostid -q -ether\n");
  }
}

TEST(Reread, ReturnsOutputTogetherWithFailure) {
  Fake f;
  f.utility("rlmreread) echo 'rereading'; exit 2 ;;");
  const util::RunResult r = Reread({}, f.paths());
  EXPECT_EQ(r.output, "rereading\n");
  EXPECT_EQ(r.error.message(), "exit status 2");
  EXPECT_EQ(f.calls(), "rlmreread -c 5053@localhost\n");
}

TEST(Service, StoppedServiceRunsNothing) {
  Fake f;
  f.utility("rlmstat | rlmdown) exit 1 ;;");
  auto s = f.service();
  ASSERT_TRUE(s);
  const std::string before = f.calls();

  CaptureStdout out;
  s->Close();
  EXPECT_FALSE(s->Shutdown({}));
  const auto st = s->Status({});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(toJson(*st),
            R"({"hostid":"0a1b2c3d4e5f\n","hostname":"","port":0,"isv_port":0,"licenses":[],)"
            R"("in_use":[],"errors":[]})");
  EXPECT_EQ(f.calls(), before);
  EXPECT_FALSE(s->running());
}

TEST(Service, RunningServerLifeCycle) {
  Fake f;
  f.utility(
      "rlmstat) printf '\\trlm status on apphost (port 5053)\\n'; exit 1 ;;\n"
      "rlmdown) exit 1 ;;");
  f.server("echo $$ > pid\necho 'to stdout'\necho 'to stderr' >&2\nexec sleep 1000\n");
  auto s = f.service();
  ASSERT_TRUE(s);

  ASSERT_FALSE(s->Start());
  EXPECT_TRUE(s->running());
  const pid_t pid = f.pidFrom("pid");
  ASSERT_TRUE(eventually([&] {
    const std::string log = s->Log().read();
    return log.find("to stdout\n") != std::string::npos &&
           log.find("to stderr\n") != std::string::npos;
  }));
  EXPECT_EQ(f.d.read("args"), "-iai -noudp -nows -c " + f.paths().licenseDir + "\n");

  const std::string log = s->Log().read();
  EXPECT_EQ(s->Start().message(), "RLM is already running");
  EXPECT_EQ(s->Log().read(), log);

  {
    // A report with a non-zero exit still comes back as a record, after the
    // report has been printed.
    CaptureStdout out;
    const auto st = s->Status({});
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->HostID, "0a1b2c3d4e5f\n");
    EXPECT_EQ(st->RLMHost, "apphost");
    EXPECT_EQ(st->RLMPort, 5053);
    EXPECT_EQ(out.text(), "\trlm status on apphost (port 5053)\n\n");
  }

  EXPECT_EQ(s->Shutdown({}).message(), "exit status 1");
  EXPECT_TRUE(s->running());
  EXPECT_NE(f.calls().find("rlmstat -c 5053@localhost -a\nrlmdown RLM -c 5053@localhost RLM -q\n"),
            std::string::npos)
      << f.calls();

  s->Close();
  EXPECT_TRUE(eventually([&] { return !s->running(); }));
  EXPECT_TRUE(reaped(pid));
  EXPECT_EQ(s->Log().read(), log);
}

TEST(Service, RunningUntilTheOutputHasEnded) {
  Fake f;
  f.utility("");
  // The server's own child keeps both output streams open after the server
  // itself is gone.
  f.server("echo up\nsleep 1000 & echo $! > grandchild\necho $$ > pid\nexec sleep 1000\n");
  auto s = f.service();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Start());
  const pid_t pid = f.pidFrom("pid");
  const pid_t grandchild = f.pidFrom("grandchild");

  s->Close();
  ASSERT_TRUE(eventually([&] { return isZombie(pid); }));
  EXPECT_TRUE(s->running());
  EXPECT_EQ(s->Start().message(), "RLM is already running");

  ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !s->running(); }));
  EXPECT_TRUE(reaped(pid));
  EXPECT_EQ(withStartMarks(s->Log().read()), "[start]up\n");
}

TEST(Service, FailingStandardOutputNeverBlocksTheServer) {
  Fake f;
  f.utility("");
  // Far more than a pipe holds, on both streams.
  f.server(
      "head -c 300000 /dev/zero | tr '\\0' x\n"
      "head -c 300000 /dev/zero | tr '\\0' y >&2\n"
      ": > finished\n");
  auto s = f.service();
  ASSERT_TRUE(s);
  {
    const util::UniqueFd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    StdoutTo broken(readOnly.get());
    const util::Error e = s->Start();
    EXPECT_FALSE(e) << e.message();
    EXPECT_TRUE(eventually([&] { return !s->running(); }));
  }
  EXPECT_TRUE(f.d.exists("finished"));
  // Copying ended at the first chunk that could not be printed.
  EXPECT_EQ(withStartMarks(s->Log().read()), "[start]");
}

TEST(Service, DestructionEndsTheServerAndItsTasks) {
  Fake f;
  f.utility("");
  f.server("sleep 1000 & echo $! > grandchild\necho $$ > pid\nexec sleep 1000\n");
  pid_t pid, grandchild;
  {
    auto s = f.service();
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Start());
    pid = f.pidFrom("pid");
    grandchild = f.pidFrom("grandchild");
  }
  EXPECT_TRUE(reaped(pid));
  ::kill(grandchild, SIGKILL);
}

TEST(Service, RestartKeepsEarlierRunsUnderALineEachAndRecordsHowTheyEnded) {
  Fake f;
  f.utility("");
  // The first run ends mid-line with status 3; the second prints a line and
  // ends well; the third is killed.
  f.server(
      "n=$(cat count 2>/dev/null || echo 0); n=$((n+1)); echo $n > count\n"
      "case $n in 1) printf 'cannot read license'; exit 3 ;; 2) echo 'run 2' ;; "
      "*) echo $$ > pid; exec sleep 1000 ;; esac\n");
  auto s = f.service();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->state().startedAt);
  EXPECT_FALSE(s->state().lastExit);

  struct Run {
    std::string log;
    bool exited;
    int status;  // exit status, or the signal when !exited
  };
  const Run runs[] = {
      {"[start]cannot read license", true, 3},
      {"[start]cannot read license\n[start]run 2\n", true, 0},
      {"[start]cannot read license\n[start]run 2\n[start]", false, SIGKILL},
  };
  for (const Run& want : runs) {
    const auto before = std::chrono::system_clock::now();
    ASSERT_FALSE(s->Start());
    const ServerState started = s->state();
    // A run that ends at once may have ended already; only the last one stays.
    if (!want.exited) {
      EXPECT_TRUE(started.running);
    }
    ASSERT_TRUE(started.startedAt);
    EXPECT_GE(*started.startedAt, before);
    if (!want.exited) {
      f.pidFrom("pid");
      s->Close();
    }
    ASSERT_TRUE(eventually([&] { return !s->running(); }));
    const ServerState ended = s->state();
    EXPECT_EQ(ended.startedAt, started.startedAt);
    ASSERT_TRUE(ended.lastExit);
    EXPECT_GE(ended.lastExit->at, *started.startedAt);
    const int ws = ended.lastExit->waitStatus;
    if (want.exited) {
      EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == want.status) << ws;
    } else {
      EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == want.status) << ws;
    }
    EXPECT_EQ(withStartMarks(s->Log().read()), want.log);
  }

  // A start that cannot run the server adds nothing to the log and keeps the
  // record of the last run.
  const std::string log = s->Log().read();
  const ServerState last = s->state();
  fs::remove(f.paths().rlm);
  const util::Error e = s->Start();
  EXPECT_EQ(e.message(), "fork/exec " + f.paths().rlm + ": No such file or directory");
  EXPECT_EQ(e.kind(), util::ErrorKind::Start);
  EXPECT_FALSE(s->running());
  EXPECT_EQ(s->Log().read(), log);
  EXPECT_EQ(s->state().startedAt, last.startedAt);
  EXPECT_EQ(s->state().lastExit->at, last.lastExit->at);
}

TEST(OutputLog, ALineOfItsOwnEvenAfterAPartialLineOrAWrappedRing) {
  OutputLog log;
  log.appendLine("first");
  log.append("partial");
  log.appendLine("second");
  EXPECT_EQ(log.read(), "first\npartial\nsecond\n");

  // Filled past its bound so the newest byte sits inside the ring.
  OutputLog full;
  full.append(std::string(OutputLog::kMaxBytes - 3, 'a') + "\n");
  full.append("tail");
  full.appendLine("mark");
  const std::string text = full.read();
  EXPECT_EQ(text.substr(text.size() - 10), "tail\nmark\n");
}

// What the log shows after `full` was written: all of it, or the newest
// kMaxBytes from the first whole line on, after a line counting the rest.
std::string expectedLog(const std::string& full) {
  if (full.size() <= OutputLog::kMaxBytes) return full;
  const std::string kept = full.substr(full.size() - OutputLog::kMaxBytes);
  const auto eol = kept.find('\n');
  const std::size_t skip = eol == std::string::npos ? 0 : eol + 1;
  return "[" + std::to_string(full.size() - kept.size() + skip) +
         " bytes of earlier output dropped]\n" + kept.substr(skip);
}

TEST(OutputLog, KeepsTheNewestBytesAndCountsTheRest) {
  constexpr std::size_t kMax = OutputLog::kMaxBytes;
  std::string lines;
  for (int i = 0; lines.size() < 2 * kMax; ++i) lines += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::string text;
    std::size_t chunk;
  };
  const Case cases[] = {
      {"under the limit", lines.substr(0, kMax - 1), 32768},
      {"exactly the limit", lines.substr(0, kMax), 32768},
      {"one byte over", lines.substr(0, kMax + 1), 32768},
      {"small pieces, wrapping", lines.substr(0, kMax + kMax / 2 + 7), 4093},
      {"one piece larger than the limit", lines.substr(0, kMax + 100), kMax + 100},
      {"without line ends", std::string(kMax + 10, 'z'), 32768},
      {"twice round", lines, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputLog log;
    for (std::size_t at = 0; at < c.text.size(); at += c.chunk)
      log.append(std::string_view(c.text).substr(at, c.chunk));
    const auto snap = log.snapshot();
    EXPECT_TRUE(*snap == expectedLog(c.text)) << "sizes " << snap->size();
    EXPECT_LE(snap->size(), kMax + 64);
  }
}

TEST(OutputLog, ReadersShareOneTextUntilTheNextWrite) {
  OutputLog log;
  log.append("one\n");
  const auto first = log.snapshot();
  EXPECT_EQ(log.snapshot().get(), first.get());
  log.append("two\n");
  const auto second = log.snapshot();
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(*first, "one\n");  // a reader's text never changes under it
  EXPECT_EQ(*second, "one\ntwo\n");
  log.clear();
  EXPECT_EQ(*log.snapshot(), "");
  EXPECT_EQ(*second, "one\ntwo\n");
}

TEST(Service, ALicenseServerThatPrintsWithoutEndKeepsTheLogBounded) {
  Fake f;
  f.utility("");
  // About 7 MB on standard output: past the log's bound.
  f.server("echo first\nseq 1 1000000\necho last\n");
  auto s = f.service();
  ASSERT_TRUE(s);
  const util::UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  StdoutTo quiet(devNull.get());
  ASSERT_FALSE(s->Start());
  ASSERT_TRUE(eventually([&] { return !s->running(); }));
  // The start's own line came first, then everything the server printed.
  std::string full =
      "---- license server started " +
      util::rfc3339(std::chrono::floor<std::chrono::seconds>(*s->state().startedAt)) +
      " ----\nfirst\n";
  for (int i = 1; i <= 1000000; ++i) full += std::to_string(i) + "\n";
  full += "last\n";
  const std::string log = s->Log().read();
  EXPECT_TRUE(log == expectedLog(full)) << log.substr(0, 80);
  EXPECT_TRUE(log.ends_with("999999\n1000000\nlast\n"));
}

TEST(Service, StatusFailuresAndCancellation) {
  Fake f;
  f.utility(
      "rlmstat) printf '\\trlm status on apphost (port 5053)\\n'; : > marker; exec sleep 1000 ;;");
  f.server("exec sleep 1000\n");
  auto s = f.service();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Start());

  {
    // The client goes away while the utility hangs: what it printed so far
    // is still read into the record.
    std::stop_source stop;
    std::jthread client([&] {
      eventually([&] { return f.d.exists("marker"); });
      stop.request_stop();
    });
    CaptureStdout out;
    const auto st = s->Status(stop.get_token());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->RLMHost, "apphost");
    EXPECT_EQ(out.text(), "\trlm status on apphost (port 5053)\n\n");
  }
  {
    std::stop_source stop;
    stop.request_stop();
    const auto st = s->Status(stop.get_token());
    EXPECT_EQ(st ? "" : st.error().message(), "context canceled");
  }
  {
    fs::remove(f.paths().rlmutil);
    CaptureStdout out;
    const auto st = s->Status({});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "fork/exec " + f.paths().rlmutil + ": No such file or directory");
    EXPECT_EQ(out.text(), "") << "no output, as the cancelled run's: nothing new to echo";
  }
  s->Close();
}

// Callers that ask while a status run is in flight take its result without
// waiting for it; a change sends later callers to a fresh run; a run that
// nobody waits for any more is killed.
// Lets the utility runs up to `last` end when it goes.
struct EndRuns {
  std::function<void(int)> go;
  int last;
  ~EndRuns() {
    for (int n = 1; n <= last; ++n) go(n);
  }
};

TEST(Service, StatusRunsAreShared) {
  Fake f;
  // Run N reports the host "runN" and ends once the file "goN" exists.
  f.utility(
      "rlmstat) n=$(grep -c rlmstat calls); printf '\\trlm status on run%s (port 5053)\\n' $n\n"
      "  until [ -e go$n ]; do sleep 0.01; done ;;");
  f.server("exec sleep 1000\n");
  auto s = f.service();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Start());
  StatusRuns& runs = s->statusRuns();
  std::mutex mu;
  std::map<std::string, std::string> got;  // caller: the host its report named
  const auto caller = [&](const std::string& name) {
    return [&, name](const util::Result<RLMStatus>& r) {
      std::lock_guard lock(mu);
      got[name] = r ? r->RLMHost : r.error().message();
    };
  };
  const auto answered = [&](const std::string& name) {
    std::lock_guard lock(mu);
    return got.count(name) ? got[name] : "";
  };
  const auto go = [&](int n) { std::ofstream(f.d.path("go" + std::to_string(n))); };
  const auto started = [&](std::size_t n) {
    return eventually([&] {
      const std::string calls = f.calls();
      return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), '\n')) >= n + 1;
    });
  };

  // The first caller runs the utility on its own thread; the others return
  // at once, one joined to that run, one (after a change) to the next.
  std::jthread first([&] { runs.get(caller("first"), {}); });
  // Declared after the thread: on a failed ASSERT the runs end before it is joined.
  const EndRuns endFirst{go, 2};
  ASSERT_TRUE(started(1));
  runs.get(caller("joined"), {});
  runs.changed();
  runs.get(caller("after a change"), {});
  EXPECT_EQ(answered("joined"), "");
  go(1);
  ASSERT_TRUE(eventually([&] { return answered("joined") == "run1"; })) << answered("joined");
  EXPECT_EQ(answered("first"), "run1");
  EXPECT_EQ(answered("after a change"), "");
  go(2);
  first.join();
  EXPECT_EQ(answered("after a change"), "run2");

  // The only caller goes away: its run's utility is killed, never told to
  // end.
  std::stop_source leaving;
  std::atomic<bool> returned = false;
  std::jthread left([&] {
    runs.get(caller("left"), leaving.get_token());
    returned = true;
  });
  const EndRuns endLeft{go, 3};
  ASSERT_TRUE(started(3));
  leaving.request_stop();
  EXPECT_TRUE(eventually([&] { return returned.load(); }));
  go(3);  // lets a utility that was not killed end
  s->Close();
}

// A stopped server's report is handed out without a run only while no
// change (a start, a reread) came since a run found the server stopped: a
// stale "stopped" after a start would hide the running server.
TEST(Service, AStoppedServersReportIsAtHandUntilAChange) {
  Fake f;
  f.utility("rlmstat) printf '\\trlm status on box (port 5053)\\n' ;;");
  f.server("exec sleep 1000\n");
  auto s = f.service();
  ASSERT_TRUE(s);
  StatusRuns& runs = s->statusRuns();
  const auto run = [&] {
    std::string host = "none";
    runs.get([&](const util::Result<RLMStatus>& r) { host = r ? r->RLMHost : "failed"; }, {});
    return host;
  };
  EXPECT_FALSE(runs.stoppedNow()) << "no run has looked yet";
  EXPECT_EQ(run(), "");
  auto stopped = runs.stoppedNow();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->HostID, s->hostID());
  EXPECT_EQ(stopped->RLMHost, "");
  runs.changed();  // a reread
  EXPECT_FALSE(runs.stoppedNow());
  EXPECT_EQ(run(), "");
  ASSERT_TRUE(runs.stoppedNow());
  ASSERT_FALSE(s->Start());
  EXPECT_FALSE(runs.stoppedNow());
  EXPECT_EQ(run(), "box");
  EXPECT_FALSE(runs.stoppedNow()) << "a running server's report is never at hand";
  s->Close();
}

// The echo of status reports on standard output: a report is printed when
// it differs from the one printed last, the servers' up-times aside.
TEST(ReportEcho, PrintsOnlyWhatChanged) {
  const std::string up1 = "\trlm status on box (port 5053), up 0d 00:00:01\n";
  const std::string up2 = "\trlm status on box (port 5053), up 0d 00:01:01\n";
  const struct {
    std::string report;
    bool printed;
  } steps[] = {
      {up1 + "\twidget v1: desk7 1/0\n", true},
      {up1 + "\twidget v1: desk7 1/0\n", false},
      {up2 + "\twidget v1: desk7 1/0\n", false},  // only the server's clock moved
      {up2 + "\twidget v1: desk8 1/0\n", true},
      {up2 + "\twidget v1: desk7 1/0\n", true},  // back to an older one is a change too
      {"", true},
      {"", false},
  };
  ReportEcho echo;
  for (const auto& step : steps) {
    CaptureStdout out;
    EXPECT_EQ(echo.print(step.report), step.printed) << step.report;
    EXPECT_EQ(out.text(), step.printed ? step.report + "\n" : "") << step.report;
  }
  // A long line is shown in part; a change past the part shown is still a
  // change.
  const std::string longLine = "\twidget v1: " + std::string(5000, 'h') + " 1/0\n";
  for (const char* end : {"a", "b"}) {
    CaptureStdout out;
    EXPECT_TRUE(echo.print(up1 + longLine + end));
    EXPECT_EQ(out.text(),
              up1 + longLine.substr(0, 1024) + " [3992 more bytes not shown]\n" + end + "\n");
  }
}

// The whole path with the stand-in pair: the report of the real server
// parses cleanly and follows a license stored by AddLicense after a reread.
TEST(Service, WithTheStandinServer) {
  test::Sandbox sb;
  auto created = Service::New({}, sb.paths());
  ASSERT_TRUE(created) << created.error().message();
  Service& s = **created;
  EXPECT_EQ(s.hostID().size(), 13u);
  EXPECT_TRUE(s.hostID().ends_with("\n"));

  ASSERT_FALSE(s.Start());
  ASSERT_TRUE(eventually([&] { return s.Log().read().find("listening") != std::string::npos; }))
      << s.Log().read();

  auto st = s.Status({});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->RLMPort, 5053);
  EXPECT_TRUE(st->Pool.empty());
  EXPECT_TRUE(st->Errors.empty()) << toJson(*st);

  util::StringSource license("LICENSE kivotest v202612.31 count 3 permanent\n");
  const auto stored = AddLicense({}, license, sb.paths());
  ASSERT_TRUE(stored) << stored.error().message();
  const util::RunResult reread = Reread({}, sb.paths());
  EXPECT_FALSE(reread.error) << reread.error.message() << reread.output;

  st = s.Status({});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->Errors.empty()) << toJson(*st);
  ASSERT_EQ(st->Pool.size(), 1u) << toJson(*st);
  EXPECT_EQ(st->Pool[0].Product, "kivotest");
  EXPECT_EQ(st->Pool[0].Count, 3);
  EXPECT_TRUE(st->Pool[0].Errors.empty()) << toJson(*st);

  EXPECT_FALSE(s.Shutdown({}));
  EXPECT_TRUE(eventually([&] { return !s.running(); }));
  EXPECT_FALSE(s.Shutdown({}));  // stopped: nothing to ask
}

// Yields one chunk, then fails like a broken upload.
class FailingSource : public util::ByteSource {
 public:
  util::Result<std::size_t> read(std::span<char> buf) override {
    if (sent_) return util::Error("multipart: NextPart: unexpected EOF");
    sent_ = true;
    const std::string_view chunk = "LICENSE partial";
    std::copy(chunk.begin(), chunk.end(), buf.begin());
    return chunk.size();
  }

 private:
  bool sent_ = false;
};

bool isStoredName(const std::string& name) {
  return name.size() > 4 && name.ends_with(".lic") &&
         std::all_of(name.begin(), name.end() - 4, [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename());
  std::sort(v.begin(), v.end());
  return v;
}

TEST(AddLicense, StoresTheWholeStreamUnderTheTime) {
  const std::string big = "LICENSE big v2025.01 count 5\n" + std::string(200000, 'x');
  struct Case {
    const char* name;
    std::string content;
    bool fromFd;
  } cases[] = {
      {"small", "LICENSE brivex v2025.01 count 5\n", false},
      {"large from a descriptor", big, true},
  };
  for (const auto& c : cases) {
    Fake f;
    const std::time_t before = std::time(nullptr);
    CaptureStdout out;
    util::Result<std::string> path = util::Error("not run");
    if (c.fromFd) {
      const std::string src = f.d.path("upload");
      std::ofstream(src) << c.content;
      const util::UniqueFd fd(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
      util::FdSource source(fd.get(), src);
      path = AddLicense({}, source, f.paths());
    } else {
      util::StringSource source(c.content);
      path = AddLicense({}, source, f.paths());
    }
    ASSERT_TRUE(path) << path.error().message();
    const std::string name = fs::path(*path).filename();
    EXPECT_TRUE(isStoredName(name)) << name;
    EXPECT_GE(std::stoll(name), before) << c.name;
    EXPECT_EQ(*path, f.paths().licenseDir + "/" + name);
    EXPECT_EQ(names(f.paths().licenseDir), std::vector{name}) << c.name;
    EXPECT_EQ(f.d.read("licenses/" + name), c.content) << c.name;
    EXPECT_EQ(out.text(), "Wrote file out to disk as " + *path + "\n");
  }
}

TEST(AddLicense, NeverReplacesAStoredFile) {
  Fake f;
  const std::string dir = f.paths().licenseDir;
  // Every name the clock can give during the test is taken, in each state.
  const std::time_t now = std::time(nullptr);
  const char* states[] = {".lic", ".disabled", ".destroyed"};
  for (int i = 0; i < 30; ++i) {
    const std::string name = std::to_string(now + i) + states[i % 3];
    std::ofstream(dir + "/" + name) << name;
  }
  const auto taken = names(dir);

  // Several uploads in the same second, all at once.
  std::vector<util::Result<std::string>> results(6, util::Error("not run"));
  {
    CaptureStdout out;
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] {
        const std::string content = "LICENSE upload " + std::to_string(i);
        util::StringSource source(content);
        results[i] = AddLicense({}, source, f.paths());
      });
    }
  }
  std::vector<std::string> stored;
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().message();
    const std::string name = fs::path(*results[i]).filename();
    EXPECT_TRUE(isStoredName(name)) << name;
    EXPECT_GE(std::stoll(name), now + 30) << name;
    EXPECT_EQ(f.d.read("licenses/" + name), "LICENSE upload " + std::to_string(i));
    stored.push_back(name);
  }
  for (const auto& name : taken) EXPECT_EQ(f.d.read("licenses/" + name), name);
  std::vector<std::string> all = taken;
  all.insert(all.end(), stored.begin(), stored.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(names(dir), all);  // distinct names, nothing else left behind
}

TEST(AddLicense, ACopyOfAStoredFileIsRefusedOnlyWhenAsked) {
  Fake f;
  const std::string dir = f.paths().licenseDir;
  std::ofstream(dir + "/100.lic") << "LICENSE a";
  std::ofstream(dir + "/200.disabled") << "LICENSE b";
  std::ofstream(dir + "/300.destroyed") << "LICENSE c";
  struct Case {
    const char* content;
    Duplicates duplicates;
    std::string error;  // "" when stored
  } cases[] = {
      {"LICENSE a", Duplicates::Refuse, "license file already installed as 100.lic"},
      {"LICENSE b", Duplicates::Refuse, "license file already installed as 200.disabled"},
      // A retired file no longer counts; the same size alone is no match.
      {"LICENSE c", Duplicates::Refuse, ""},
      {"LICENSE d", Duplicates::Refuse, ""},
      // The shell command stores what it is given.
      {"LICENSE a", Duplicates::Store, ""},
  };
  for (const auto& c : cases) {
    const auto before = names(dir);
    CaptureStdout out;
    util::StringSource source(c.content);
    const auto r = AddLicense({}, source, f.paths(), c.duplicates);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.content << ": " << r.error().message();
      EXPECT_EQ(names(dir).size(), before.size() + 1) << c.content;
    } else {
      ASSERT_FALSE(r) << c.content;
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().code(), EEXIST);
      EXPECT_EQ(names(dir), before) << c.content;  // nothing stored, nothing left behind
      EXPECT_EQ(out.text(), "");
    }
  }
}

// Only what no license file of the license server can be is refused: bytes
// that are not text, or text without a line that begins a license. Fields
// the stand-in does not read, continued lines, CRLF ends, a byte order mark
// or lower-case keywords are the license server's business.
TEST(AddLicense, RefusesWhatCannotBeALicenseFileOnly) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "LICENSE x\n";
  // A license file as the license server itself writes them: a server
  // line, an ISV line and licenses continued over several lines.
  const std::string real =
      "# Issued 2026-03-02\r\n"
      "HOST appliance 0a1b2c3d4e5f 5053\r\n"
      "ISV brivex\r\n"
      "LICENSE brivex sprocket 2027.0630 30-jun-2027 12 share=h \\\r\n"
      "\tissued=02-mar-2026 _ck=5a sig=\"60P0450H7GTUFRH2TW6C\\\r\n"
      "\tX81SX9E0KF1G8PJ54GKHQ\"\r\n";
  // A character cut by the 32 KiB chunk of the copy.
  const std::string straddling = "LICENSE a\n# " + std::string(32 * 1024 - 13, 'x') + "\xC3\xA9\n";
  struct Case {
    const char* name;
    std::string content;
    std::string refusal;  // "" when stored
  } cases[] = {
      {"a PNG picture", png, "it is not text"},
      {"a NUL byte after a license line", std::string("LICENSE a\n\0", 11), "it is not text"},
      {"Latin-1, not UTF-8", "LICENSE caf\xE9 v2025.01 count 1\n", "it is not text"},
      {"a character cut off at the end", "LICENSE a\n\xE2\x82", "it is not text"},
      {"an encoded surrogate", "LICENSE a \xED\xA0\x80\n", "it is not text"},
      {"empty", "", "it holds no license line"},
      {"server lines only", "HOST box 0a1b2c3d4e5f 5053\nISV brivex\n", "it holds no license line"},
      {"a comment naming a license", "# LICENSE a\n#LICENSE b\n", "it holds no license line"},
      {"a longer word", "LICENSES a\nUPGRADED b\n", "it holds no license line"},
      {"the word later on the line", "note: LICENSE a\n", "it holds no license line"},
      {"a real file of the license server", real, ""},
      {"an upgrade only", "UPGRADE brivex sprocket 2027.0630 2028.0630 5\n", ""},
      {"lower case, indented, no line end", "HOST x\n  \tlicense a", ""},
      {"a byte order mark first", "\xEF\xBB\xBFLICENSE a\n", ""},
      {"UTF-8 text across the copy's chunks", straddling, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    // From a descriptor, as the shell command reads.
    const std::string src = f.d.path("offered");
    std::ofstream(src, std::ios::binary) << c.content;
    const util::UniqueFd fd(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    util::FdSource source(fd.get(), src);
    CaptureStdout out;
    const auto r = AddLicense({}, source, f.paths());
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(f.d.read("licenses/" + fs::path(*r).filename().string()), c.content);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.refusal);
    EXPECT_EQ(r.error().code(), kNotALicense);
    EXPECT_EQ(notALicense("picture.png", r.error().message()),
              "picture.png is not a license file: " + c.refusal);
    EXPECT_TRUE(names(f.paths().licenseDir).empty());
    EXPECT_EQ(out.text(), "");
  }
}

// However the bytes arrive, in pieces split anywhere (inside a character,
// a keyword or a line end), the verdict is the one for the whole.
TEST(LicenseText, TheVerdictDoesNotDependOnWhereTheBytesAreSplit) {
  const std::string texts[] = {
      "\xEF\xBB\xBFLICENSE caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91\n",
      "# \xE2\x82\xAC\nHOST x\n  upgrade y\r\n",
      "ISV \xF0\x9F\x94\x91\nLICENSEX\n",
      "LICENSE a \xF0\x9F\x94\n",
      "LICENSE a \xC3",
      "HOST \xED\xA0\x80\nLICENSE a\n",
      std::string("LICENSE a\n\0", 11),
  };
  for (const std::string& text : texts) {
    LicenseTextCheck whole;
    whole.update(text);
    const auto expected = whole.finish();
    for (std::size_t a = 0; a <= text.size(); ++a) {
      for (std::size_t b = a; b <= text.size(); ++b) {
        LicenseTextCheck pieces;
        pieces.update(std::string_view(text).substr(0, a));
        pieces.update(std::string_view(text).substr(a, b - a));
        pieces.update(std::string_view(text).substr(b));
        EXPECT_EQ(pieces.finish(), expected)
            << testing::PrintToString(text) << " at " << a << ", " << b;
      }
    }
  }
  // And the verdicts themselves, for the texts above in order.
  std::vector<std::string> verdicts;
  for (const std::string& text : texts) {
    LicenseTextCheck c;
    c.update(text);
    verdicts.emplace_back(c.finish().value_or("a license file"));
  }
  EXPECT_EQ(verdicts, (std::vector<std::string>{
                          "a license file", "a license file", "it holds no license line",
                          "it is not text", "it is not text", "it is not text", "it is not text"}));
}

TEST(AddLicense, FailuresLeaveNothingBehind) {
  Fake f;
  {
    CaptureStdout out;
    FailingSource source;
    const auto r = AddLicense({}, source, f.paths());
    EXPECT_EQ(r ? *r : r.error().message(), "multipart: NextPart: unexpected EOF");
    EXPECT_TRUE(names(f.paths().licenseDir).empty());
    EXPECT_EQ(out.text(), "");
  }
  {
    Paths missing = f.paths();
    missing.licenseDir = f.d.path("nowhere");
    CaptureStdout out;
    util::StringSource source("LICENSE x");
    const auto r = AddLicense({}, source, missing);
    ASSERT_FALSE(r);
    const std::string& text = r.error().message();
    EXPECT_EQ(text, "open " + missing.licenseDir + ": No such file or directory");
    EXPECT_EQ(r.error().kind(), util::ErrorKind::NotFound);
    EXPECT_EQ(out.text(), "");
  }
}

}  // namespace
}  // namespace kivo::rlm
