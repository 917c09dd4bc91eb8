// How status requests wait for the utility, through the real server: one
// run shared by every request that asks while it runs, waiters that hold
// no thread, and each waiter's own 504.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/auth.hpp"
#include "support/https_client.hpp"
#include "support/script_dir.hpp"
#include "support/test_server.hpp"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kToken(40, 't');
const Headers kBearer = {{"Authorization", "Bearer " + kToken}};
constexpr const char* kTimedOut = "the license server did not answer within 15 s\n";
// The stand-in notes each status run here, beside the programs.
constexpr const char* kRuns = "status-runs";

TestServerOptions withLicenseServer() {
  return {.startLicenseServer = true, .metricsToken = kToken, .history = true};
}

void waitListening(TestServer& srv) {
  ASSERT_TRUE(eventually([&] {
    return srv.service().Log().read().find("listening on port") != std::string::npos;
  })) << srv.service().Log().read();
}

int statusRuns(TestServer& srv) {
  std::ifstream in(srv.sandbox().binDir() + "/" + kRuns);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) ++n;
  return n;
}

// A client with its own connection that shares `signedIn`'s session.
std::shared_ptr<Client> sharing(const TestServer& srv, const Client& signedIn) {
  auto c = std::make_shared<Client>(srv.client());
  c->cookies = signedIn.cookies;
  return c;
}

struct Timed {
  HttpResult answer;
  Clock::time_point sent;
  Clock::time_point answered;
};

// Sends the request on a thread of its own and notes when it went and came.
std::future<Timed> inFlight(std::function<HttpResult()> send) {
  return std::async(std::launch::async, [send = std::move(send)] {
    Timed t;
    t.sent = Clock::now();
    t.answer = send();
    t.answered = Clock::now();
    return t;
  });
}

// With the utility hanging, status waiters hold no thread: everything else
// is answered meanwhile, and each waiter gets its 504 from its own arrival.
TEST(StatusWait, AHangingUtilityHoldsNoThread) {
  TestServer srv(withLicenseServer());
  waitListening(srv);
  const Client console = srv.login();
  // Signed in before: its next login is a device login.
  Client returning = srv.login();
  std::vector<std::shared_ptr<Client>> readers;
  for (int i = 0; i < 8; ++i) readers.push_back(std::make_shared<Client>(srv.login()));
  srv.sandbox().setFault("rlmstat", std::string("tally=") + kRuns + "\nsleep_before=120\n");

  std::vector<std::future<Timed>> statuses;
  std::vector<std::future<Timed>> scrapes;
  for (int i = 0; i < 16; ++i) {
    statuses.push_back(
        inFlight([c = sharing(srv, console)] { return c->request("GET", "/api/status"); }));
    // Half arrive later, while the run is already in flight.
    if (i == 7) std::this_thread::sleep_for(2s);
  }
  for (int i = 0; i < 4; ++i)
    scrapes.push_back(inFlight([&srv] { return srv.request("GET", "/metrics", "", kBearer); }));
  ASSERT_TRUE(eventually([&] { return statusRuns(srv) > 0; }));

  // Liveness, not speed: before, each of these waited for the utility.
  struct Other {
    const char* name;
    std::function<HttpResult()> send;
  };
  const std::string login = R"({"password":")" + srv.password() + R"("})";
  std::vector<Other> others = {
      {"new login", [&] { return srv.client().request("POST", "/auth/login", login); }},
      {"device login", [&] { return returning.request("POST", "/auth/login", login); }},
      {"server", [c = sharing(srv, console)] { return c->request("GET", "/api/server"); }},
      {"history", [c = sharing(srv, console)] { return c->request("GET", "/api/history"); }},
      {"activity", [c = sharing(srv, console)] { return c->request("GET", "/api/activity"); }},
  };
  // More pool routes at once than the pool has threads. A session's usage
  // queries take turns, so each runs in a session of its own.
  for (int i = 0; i < 8; ++i)
    others.push_back({"usage", [c = readers[i]] { return c->request("GET", "/api/usage"); }});
  std::vector<std::future<Timed>> answers;
  for (auto& o : others) answers.push_back(inFlight(o.send));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(others[i].name);
    ASSERT_EQ(answers[i].wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answers[i].get().answer.status, 200u);
  }

  for (auto& f : statuses) {
    const Timed t = f.get();
    EXPECT_EQ(t.answer.status, 504u);
    EXPECT_EQ(t.answer.body, kTimedOut);
    EXPECT_EQ(t.answer.header("Cache-Control"), "no-store");
    EXPECT_LT(t.answered - t.sent, 15s + 3s);
  }
  for (auto& f : scrapes) {
    const Timed t = f.get();
    EXPECT_EQ(t.answer.status, 200u);
    EXPECT_NE(t.answer.body.find("\nkivo_license_server_up 0\n"), std::string::npos)
        << t.answer.body;
    EXPECT_LT(t.answered - t.sent, 15s + 3s);
  }
  // Twenty waiters, one child.
  EXPECT_EQ(statusRuns(srv), 1);

  // Once the utility answers again, so does the status.
  srv.sandbox().clearFault("rlmstat");
  EXPECT_EQ(sharing(srv, console)->request("GET", "/api/status").status, 200u);
}

// Requests that come while a run is in flight take its result; a reread
// makes the next status a fresh run; a waiter that goes away does not end
// the run for the others.
TEST(StatusWait, ReadersShareOneRun) {
  TestServer srv(withLicenseServer());
  waitListening(srv);
  const Client console = srv.login();
  // Long enough for every request below to arrive during the run.
  srv.sandbox().setFault("rlmstat", std::string("tally=") + kRuns + "\nsleep_before=4\n");

  std::vector<std::future<Timed>> statuses;
  for (int i = 0; i < 16; ++i)
    statuses.push_back(
        inFlight([c = sharing(srv, console)] { return c->request("GET", "/api/status"); }));
  for (int i = 0; i < 4; ++i)
    statuses.push_back(inFlight([&srv] { return srv.request("GET", "/metrics", "", kBearer); }));
  ASSERT_TRUE(eventually([&] { return statusRuns(srv) > 0; }));
  {
    RawConnection leaving(srv.port());
    leaving.send("GET /api/status HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(api::sessionName) +
                 "=" + console.cookies.at(api::sessionName) + "\r\n\r\n");
    // Time to join the run before it goes (not a speed check).
    std::this_thread::sleep_for(1s);
  }
  std::string body;
  for (auto& f : statuses) {
    const Timed t = f.get();
    EXPECT_EQ(t.answer.status, 200u) << t.answer.body;
    if (t.answer.header("Content-Type").starts_with("application/json")) {
      if (body.empty()) body = t.answer.body;
      EXPECT_EQ(t.answer.body, body);
    } else {
      EXPECT_NE(t.answer.body.find("\nkivo_license_server_up 1\n"), std::string::npos);
    }
  }
  EXPECT_EQ(statusRuns(srv), 1);

  // One client asking again and again: each answer comes from a run begun
  // after it asked, and runs start at most about once a second.
  srv.sandbox().setFault("rlmstat", std::string("tally=") + kRuns + "\n");
  const auto c = sharing(srv, console);
  const auto began = Clock::now();
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(c->request("GET", "/api/status").status, 200u);
    EXPECT_EQ(statusRuns(srv), 2 + i);
  }
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began);
  EXPECT_LE(statusRuns(srv) - 1, 1 + took.count());
}

}  // namespace
}  // namespace kivo::test
