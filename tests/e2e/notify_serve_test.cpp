// Notices through the sandbox program: its sampler hands each sample to the
// rules, a restart neither repeats nor loses a notice, and `kivo notify test`
// tries the saved channels.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>

#include "store/sqlite.hpp"
#include "support/receiver.hpp"
#include "support/sandbox.hpp"
#include "support/serve_process.hpp"
#include "support/tls.hpp"
#include "util/json_writer.hpp"
#include "util/read_file.hpp"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

std::string dateIn(int days) {
  const auto d = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) +
                 std::chrono::days(days);
  return util::rfc3339(std::chrono::sys_seconds(d)).substr(0, 10);
}

// Samples the history file holds (the report is printed only when it
// changed, so the output does not count them).
std::int64_t samplesIn(const std::string& db) {
  auto c = store::Connection::open(db);
  if (!c) return -1;
  auto q = c->prepare("SELECT COUNT(*) FROM samples");
  if (!q) return -1;
  auto row = q->step();
  return row && *row ? q->integer(0) : -1;
}

// The trail's notify rows in the history file, "<target> <outcome>" each.
std::vector<std::string> notifyRowsIn(const std::string& db) {
  std::vector<std::string> out;
  auto c = store::Connection::open(db);
  if (!c) return out;
  auto q = c->prepare("SELECT target, outcome FROM activity WHERE action = 'notify' ORDER BY id");
  if (!q) return out;
  for (auto row = q->step(); row && *row; row = q->step())
    out.push_back(q->text(0) + " " + q->text(1));
  return out;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(NotifyServe, SamplesReachTheWebhookOnceAcrossARestart) {
  Sandbox sandbox(KIVO_SANDBOX);
  ASSERT_TRUE(waitFor([&] { return processesOf(sandbox.paths().rlm).empty(); }));
  writeSelfSignedCert(sandbox.root() + "/tls");
  Receiver hook("webhook_receiver.py", {"ok", "serve-secret"});
  sandbox.writeFile("usr/brivex/licenses/site.lic",
                    "LICENSE cad v203012.31 count 3 exp " + dateIn(12) + "\n");
  const std::string state = "var/lib/kivo/";
  fs::remove(sandbox.root() + "/" + state + "notifications-state.json");
  const std::string queue = sandbox.root() + "/" + state + "notifications-queue.json";
  fs::remove(queue);
  sandbox.writeFile(state + "notifications.json",
                    R"({"webhooks":[{"url":")" + hook.url() + R"(","secret":"serve-secret"}]})");

  const std::map<std::string, std::string> env{{"KIVO_TLS_DIR", sandbox.root() + "/tls"},
                                               {"KIVO_INITIAL_PASSWORD", "first-secret"}};
  auto serve = [&] {
    return std::make_unique<ServeProcess>(
        std::vector<std::string>{"--port", std::to_string(freePort()), "--sample-interval", "1"},
        env);
  };
  auto first = serve();
  ASSERT_TRUE(first->waitForOutput("notify webhook license-expiring firing ok")) << first->output();
  ASSERT_TRUE(waitFor([&] { return hook.items("req").size() == 1; }));
  const bj::value body = bj::parse(std::string(hook.items("req")[0].at("body").as_string()));
  EXPECT_EQ(body.at("event"), "license-expiring");
  EXPECT_TRUE(hook.items("req")[0].at("signature_ok").as_bool());
  // Sent, then taken off the queue on disk: a stop between the two would
  // rightly send the notice again at the next start (at least once).
  ASSERT_TRUE(waitFor([&] {
    const auto saved = util::readFile(queue);
    return saved && saved->find(R"("notices":[])") != std::string::npos;
  }));
  EXPECT_EQ(first->stop(SIGTERM), 128 + SIGTERM);
  // Its license server ends with it; the next one must not meet it.
  ASSERT_TRUE(waitFor([&] { return processesOf(sandbox.paths().rlm).empty(); }));

  // Restarted, it samples again and again, and tells nobody twice.
  const std::string db = sandbox.root() + "/" + state + "kivo.db";
  const std::int64_t before = samplesIn(db);
  auto second = serve();
  ASSERT_TRUE(waitFor([&] { return samplesIn(db) >= before + 3; })) << second->output();
  EXPECT_EQ(hook.items("req").size(), 1u);
  EXPECT_EQ(count(second->output(), "notify webhook"), 0u) << second->output();
  second->stop(SIGTERM);
  ASSERT_TRUE(waitFor([&] { return processesOf(sandbox.paths().rlm).empty(); }));

  // The shell's test notice goes to the saved webhook, and its outcome to
  // the service's trail.
  const std::string testRow = "webhook test 127.0.0.1:" + std::to_string(hook.port()) + " ok";
  const auto rowsBefore = notifyRowsIn(db);
  EXPECT_EQ(std::count(rowsBefore.begin(), rowsBefore.end(), testRow), 0);
  Outcome test = runProgram({KIVO_BIN, "notify", "test"});
  EXPECT_EQ(test.status, 0) << test.out << test.err;
  EXPECT_NE(test.out.find("webhook 127.0.0.1:" + std::to_string(hook.port()) + ": ok"),
            std::string::npos)
      << test.out;
  ASSERT_TRUE(waitFor([&] { return hook.items("req").size() == 2; }));
  const auto rowsAfter = notifyRowsIn(db);
  EXPECT_EQ(std::count(rowsAfter.begin(), rowsAfter.end(), testRow), 1) << test.out << test.err;
  // The sandbox's other users start without channels.
  fs::remove(sandbox.root() + "/" + state + "notifications.json");
  fs::remove(sandbox.root() + "/" + state + "notifications-state.json");
  fs::remove(queue);
}

}  // namespace
}  // namespace kivo::test
