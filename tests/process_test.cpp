/*
 * Launches short shell scripts as real child processes and checks the output, error text and error
 * kind that come back. Up to the last two tests, everything goes through run, which blocks and
 * hands back a RunResult; those two drive Child directly, taking its pipes, reading them to the
 * end and then waiting. Scripts live in a ScriptDir, and files they leave there tell the test how
 * far they got. Scripts meant to be killed sleep for 1000 seconds, so a kill that fails shows up
 * as a long hang.
 */
#include "util/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/script_dir.hpp"

namespace kivo::util {
namespace {

using test::eventually;
using test::ScriptDir;

// A normal exit carries its own status as the code, so exit 3 gives 3, while death by a signal
// gives -1 and puts the signal in the text. Output printed before a failure is still returned, and
// stderr does not mix into it.
TEST(ProcessRun, OutcomeTexts) {
  struct Case {
    std::string body, output, error;
    ErrorKind kind;
    int code;
  } cases[] = {
      {"printf out; echo noise >&2\n", "out", "", util::ErrorKind::None, 0},
      {"printf partial; exit 3\n", "partial", "exit status 3", util::ErrorKind::ExitStatus, 3},
      {"printf before; kill -9 $$\n", "before", "signal: killed", util::ErrorKind::ExitStatus, -1},
      {"kill -TERM $$\n", "", "signal: terminated", util::ErrorKind::ExitStatus, -1},
      {"kill -SEGV $$\n", "", "signal: segmentation fault", util::ErrorKind::ExitStatus, -1},
  };
  ScriptDir d;
  for (const auto& c : cases) {
    const RunResult r = run(d.script("u", c.body), {});
    EXPECT_EQ(r.output, c.output) << c.body;
    EXPECT_EQ(r.error.message(), c.error) << c.body;
    EXPECT_EQ(r.error.kind(), c.kind) << c.body;
    EXPECT_EQ(r.error.code(), c.code) << c.body;
  }
}

TEST(ProcessRun, StartFailuresNameThePathAndReason) {
  ScriptDir d;
  const std::string plain = d.path("plain");
  // The temporary stream closes at the end of this statement, so the text is on disk before run
  // tries the path. Files created this way get no execute bit under any umask.
  std::ofstream(plain) << "#!/bin/sh\necho hi\n";  // not executable
  struct Case {
    std::string path, error;
  } cases[] = {
      {d.path("missing"), "fork/exec " + d.path("missing") + ": No such file or directory"},
      {plain, "fork/exec " + plain + ": Permission denied"},
      {d.dir(), "fork/exec " + d.dir() + ": Permission denied"},
      // A bare name is never looked up in PATH.
      {"sh", "fork/exec sh: No such file or directory"},
  };
  for (const auto& c : cases) {
    const RunResult r = run(c.path, {});
    EXPECT_EQ(r.error.message(), c.error);
    EXPECT_EQ(r.error.kind(), util::ErrorKind::Start) << c.path;
    EXPECT_EQ(r.output, "");
  }
}

TEST(ProcessRun, ArgumentsArriveVerbatim) {
  ScriptDir d;
  // The shell's printf reuses its format until the arguments run out, so $0 and the five arguments
  // give six bracketed lines, and the empty one still shows as [].
  const std::string u = d.script("u", "printf '[%s]\\n' \"$0\" \"$@\"\n");
  const RunResult r = run(u, {"a b", "", "$HOME", "*", "-c"});
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.output, "[" + u + "]\n[a b]\n[]\n[$HOME]\n[*]\n[-c]\n");
}

TEST(ProcessRun, ChildGetsNullInputAndNoneOfOurDescriptors) {
  ScriptDir d;
  // Opened the way a careless library would: without close-on-exec.
  const int leaky = ::open(d.script("leak-marker", "").c_str(), O_RDONLY);
  ASSERT_GE(leaky, 0);
  // The script lists its own shell's open descriptors with their targets. The marker file is
  // closed only after run returns, so an inherited copy would appear here by name.
  const RunResult r =
      run(d.script("u", "for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink $f)\"; done\n"), {});
  ::close(leaky);
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_NE(r.output.find("0 /dev/null\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("2 /dev/null\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("leak-marker"), std::string::npos) << r.output;
}

TEST(ProcessRun, StopKillsTheUtilityAndKeepsItsOutput) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"the utility itself waits", "echo partial; : > marker; exec sleep 1000\n"},
      // The shell dies, its child lives on and holds the output open.
      {"a grandchild holds the output",
       "echo partial; sleep 1000 & echo $! > grandchild; : > marker; wait\n"},
  };
  for (const auto& c : cases) {
    ScriptDir d;
    const std::string u = d.script("u", "cd " + d.dir() + "\n" + c.body);
    std::stop_source stop;
    // The script prints before it creates the marker, so the output is already written when the
    // stop is requested. Declared after d and stop, this thread is joined before either is
    // destroyed.
    std::jthread canceller([&] {
      eventually([&] { return d.exists("marker"); });
      stop.request_stop();
    });
    const RunResult r = run(u, {}, stop.get_token());
    EXPECT_EQ(r.output, "partial\n") << c.name;
    EXPECT_EQ(r.error.message(), "signal: killed") << c.name;
    EXPECT_EQ(r.error.kind(), util::ErrorKind::ExitStatus) << c.name;
    // Killing the shell leaves its background sleep alive, so the test ends it through the process
    // ID the script saved.
    if (d.exists("grandchild")) ::kill(std::stoi(d.read("grandchild")), SIGKILL);
  }
}

TEST(ProcessRun, TimeLimitKillsAStuckUtilityAndKeepsItsOutput) {
  using std::chrono::milliseconds;
  // The third script closes its stdout early, so end of output arrives while the process still
  // runs; the limit has to cover the wait for exit as well as the reading.
  struct Case {
    const char* name;
    std::string body;
    milliseconds limit;
    std::string output, error;
    ErrorKind kind;
  } cases[] = {
      {"stuck", "echo partial; exec sleep 1000\n", milliseconds(300), "partial\n",
       "did not finish within 300 ms", ErrorKind::TimedOut},
      {"a grandchild holds the output", "echo partial; sleep 1000 & echo $! > grandchild; wait\n",
       milliseconds(300), "partial\n", "did not finish within 300 ms", ErrorKind::TimedOut},
      {"closes its output and lives on", "echo partial; exec >&-; exec sleep 1000\n",
       milliseconds(300), "partial\n", "did not finish within 300 ms", ErrorKind::TimedOut},
      // Well within its limit: the limit changes nothing.
      {"quick", "echo done; exit 2\n", milliseconds(60000), "done\n", "exit status 2",
       ErrorKind::ExitStatus},
  };
  for (const auto& c : cases) {
    ScriptDir d;
    // The empty third argument is a stop token that can never be triggered, which leaves the time
    // limit as the only thing that can cut the script short.
    const RunResult r = run(d.script("u", "cd " + d.dir() + "\n" + c.body), {}, {}, c.limit);
    EXPECT_EQ(r.output, c.output) << c.name;
    EXPECT_EQ(r.error.message(), c.error) << c.name;
    EXPECT_EQ(r.error.kind(), c.kind) << c.name;
    if (d.exists("grandchild")) ::kill(std::stoi(d.read("grandchild")), SIGKILL);
  }
}

TEST(ProcessRun, AlreadyStoppedTokenNeverStartsTheProgram) {
  ScriptDir d;
  std::stop_source stop;
  stop.request_stop();
  const RunResult r = run(d.script("u", ": > " + d.path("ran") + "\n"), {}, stop.get_token());
  EXPECT_EQ(r.error.message(), "context canceled");
  EXPECT_EQ(r.error.kind(), util::ErrorKind::Start);
  EXPECT_FALSE(d.exists("ran"));
}

TEST(ProcessChild, PipesBothStreamsAndIgnoresKillAfterReaping) {
  ScriptDir d;
  auto c = Child::spawn(d.script("u", "printf out; printf err >&2; exit 4\n"), {},
                        ChildOutput::Pipe, ChildOutput::Pipe);
  ASSERT_TRUE(c) << c.error().message();
  // Takes ownership of the descriptor and closes it on return. Draining stdout fully before stderr
  // works because the script writes only a few bytes; a child that filled the stderr pipe would
  // block while this side still waited on stdout.
  auto readAll = [](util::UniqueFd fd) {
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  };
  EXPECT_EQ(readAll(c->takeStdout()), "out");
  EXPECT_EQ(readAll(c->takeStderr()), "err");
  const auto ws = c->wait();
  ASSERT_TRUE(ws);
  EXPECT_EQ(exitError(*ws).message(), "exit status 4");
  EXPECT_FALSE(c->kill());
  // The system gives out an exit status once, so a repeated wait has to answer from the status
  // kept by the first.
  EXPECT_EQ(exitError(*c->wait()).message(), "exit status 4");
}

TEST(ProcessChild, DestructionKillsAndReaps) {
  ScriptDir d;
  pid_t pid;
  {
    auto c = Child::spawn(d.script("u", "exec sleep 1000\n"), {}, ChildOutput::Discard,
                          ChildOutput::Discard);
    ASSERT_TRUE(c);
    // Copied out because c is destroyed at the end of this block, and the check below still needs
    // the number.
    pid = c->pid();
  }
  // Reaped: the process ID no longer names anything of ours.
  EXPECT_EQ(::kill(pid, 0), -1);
  // Signal 0 only probes for existence. A killed but unreaped child would still be found, so ESRCH
  // shows that the destructor also waited for it.
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace kivo::util
