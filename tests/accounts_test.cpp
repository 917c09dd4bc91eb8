// Named accounts through the real server: roles against every route that
// acts, sign-in with a name, sessions and device cookies that end with the
// account, the accounts API and the trail naming who did what.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "api/accounts.hpp"
#include "support/test_server.hpp"

namespace kivo {
namespace {

using test::Client;
using test::HttpResult;
using test::TestServer;

// Shared by the accounts that addAccount makes, so signIn needs just a name. OwnPasswordChange
// spells the same text out inside its JSON bodies; change both together.
const std::string kPassword = "correct horse";

// Joins the text as it is, without JSON escaping: a name or password passed in must hold no quote
// or backslash. loginAs("vera", "x") gives {"user":"vera","password":"x"}.
std::string loginAs(const std::string& user, const std::string& password) {
  return "{\"user\":\"" + user + "\",\"password\":\"" + password + "\"}";
}

// An account written straight into the file, as `kivo user add` does.
void addAccount(const TestServer& srv, const std::string& name, api::Role role) {
  // Opens the accounts file on its own, past the running server, which has to notice the new
  // account by itself by the time signIn asks.
  api::AccountFile file(srv.accountsFile());
  // The fixed time lies before any sign-in a test makes; ChangesFromOutsideApplyAtTheNextRequest
  // relies on that when it compares lastLogin with the same number.
  const auto added = file.add(name, role, kPassword, 1'765'000'000);
  // A failed ASSERT leaves just this helper, and needs it to return void; the calling test runs on
  // and then fails at its first signIn.
  ASSERT_EQ(added.problem, api::AccountProblem::None) << added.error.message();
}

// Returns a client that holds the cookies of its sign-in. The check is an EXPECT because ASSERT
// cannot be used in a function that returns a value, so after a failure the caller gets a client
// without a session.
Client signIn(const TestServer& srv, const std::string& name) {
  Client c = srv.client();
  const HttpResult r = c.request("POST", "/auth/login", loginAs(name, kPassword));
  EXPECT_EQ(r.status, 200u) << name << ": " << r.body;
  return c;
}

// Writes a client's cookies as one header value for a RawConnection, which sends just the bytes it
// is given. Cookies a=1 and b=2 become "a=1; b=2"; a client without cookies gives an empty value.
std::string cookieHeader(const Client& c) {
  std::string out;
  for (const auto& [k, v] : c.cookies) out += (out.empty() ? "" : "; ") + k + "=" + v;
  return out;
}

// The status line the server answers a request head with, its body held
// back behind "Expect: 100-continue": "100" when the request was placed (it
// passed every gate), otherwise the refusal, decided before any body.
std::string answerToHead(const TestServer& srv, const Client& who, const std::string& method,
                         const std::string& path) {
  test::RawConnection raw(srv.port());
  // The head promises 20 bytes of body that are never sent. The server must therefore answer from
  // the head alone, and a request that passes the gates still changes nothing: the callers can aim
  // at shutdown or DELETE without losing the server or the account.
  raw.send(method + " " + path + " HTTP/1.1\r\nHost: x\r\nCookie: " + cookieHeader(who) +
           "\r\nContent-Type: application/json\r\nContent-Length: 20\r\n"
           "Expect: 100-continue\r\n\r\n");
  std::string got;
  // One read may bring part of the head, so pieces are gathered until the blank line that ends it.
  // An empty read means that nothing more comes and stops the loop.
  while (got.find("\r\n\r\n") == std::string::npos) {
    const std::string more = raw.readSome();
    if (more.empty()) break;
    got += more;
  }
  // Leaving here drops the connection with the body still unsent, so the placed request is never
  // carried out.
  if (got.starts_with("HTTP/1.1 100")) return "100";
  // The refusal's text follows its head.
  while (got.find("\n", got.find("\r\n\r\n") + 4) == std::string::npos) {
    const std::string more = raw.readSome();
    if (more.empty()) break;
    got += more;
  }
  const auto body = got.find("\r\n\r\n");
  // "HTTP/1.1 " is 9 characters long, so the three from position 9 are the status code; adding 4
  // steps over the blank line to the text. A refusal reads "403 viewer accounts cannot start the
  // license server\n".
  return got.substr(9, 3) + " " + got.substr(body + 4);
}

// Sends 11 routes as 4 clients, 44 heads in all, to a single server. That works because
// answerToHead never completes a request: vera is still there after the DELETE row, and the
// sessions outlast the rows that would end them.
TEST(Roles, EachRoleAgainstEachRouteThatActs) {
  TestServer srv;
  addAccount(srv, "vera", api::Role::Viewer);
  addAccount(srv, "otto", api::Role::Operator);
  addAccount(srv, "ada", api::Role::Admin);
  std::map<std::string, Client> as;
  as.emplace("viewer", signIn(srv, "vera"));
  as.emplace("operator", signIn(srv, "otto"));
  as.emplace("admin", signIn(srv, "ada"));
  // The shared password's session is the fourth client, held to the same answers as a named admin.
  as.emplace("shared", srv.login());
  // One route and the lowest role it accepts. The texts in `what` are compared word for word with
  // the server's refusal, so a change of wording there must be made here too.
  struct Route {
    const char* method;
    const char* path;
    const char* least;  // the lowest role let through
    const char* what;   // what the refusal says a lower role cannot do
  } routes[] = {
      {"POST", "/api/startup", "operator", "start the license server"},
      {"POST", "/api/shutdown", "operator", "stop the license server"},
      {"POST", "/api/reread", "operator", "reread the license files"},
      {"POST", "/api/licenses", "operator", "upload license files"},
      {"POST", "/api/history/1.lic/enable", "operator", "enable license files"},
      {"POST", "/api/history/1.lic/disable", "operator", "disable license files"},
      {"POST", "/api/history/1.lic/destroy", "admin", "retire license files"},
      {"POST", "/api/users", "admin", "manage accounts"},
      {"PUT", "/api/users/vera", "admin", "manage accounts"},
      {"DELETE", "/api/users/vera", "admin", "manage accounts"},
      {"POST", "/api/password", "viewer", ""},
  };
  // Lowest role first: the position is the rank, so viewer is 0, operator 1 and admin 2.
  const std::vector<std::string> order = {"viewer", "operator", "admin"};
  // A name that is not in the list gets rank 3, above admin. A misspelt `least` would thus make
  // the test expect a refusal for each client.
  const auto rank = [&order](const std::string& r) {
    return std::find(order.begin(), order.end(), r) - order.begin();
  };
  for (const auto& route : routes) {
    for (const auto& [who, client] : as) {
      SCOPED_TRACE(std::string(route.method) + " " + route.path + " as " + who);
      // "shared" is no role: without this step it would rank 3, and an expected refusal would
      // speak of "shared accounts".
      const std::string role = who == "shared" ? "admin" : who;
      const std::string got = answerToHead(srv, client, route.method, route.path);
      // An operator on the destroy route has rank 1 against 2, so "403 operator accounts cannot
      // retire license files\n" is expected. On /api/password the least rank is 0, which each role
      // reaches, so its empty text is never used.
      const std::string expected = rank(role) >= rank(route.least)
                                       ? "100"
                                       : "403 " + role + " accounts cannot " + route.what + "\n";
      EXPECT_EQ(got, expected);
    }
  }
}

TEST(Roles, WhatAViewerAndAnOperatorMayRead) {
  TestServer srv({.history = true});
  addAccount(srv, "vera", api::Role::Viewer);
  addAccount(srv, "otto", api::Role::Operator);
  Client viewer = signIn(srv, "vera");
  Client op = signIn(srv, "otto");
  // Expected status for each reader. The two roles part at the activity trail alone; the account
  // list is closed to both.
  struct Case {
    const char* path;
    unsigned viewer, op;
  } cases[] = {
      {"/api/server", 200, 200},   {"/api/log", 200, 200},       {"/api/history", 200, 200},
      {"/api/usage", 200, 200},    {"/api/usage.csv", 200, 200}, {"/api/me", 200, 200},
      {"/api/activity", 403, 200}, {"/api/users", 403, 403},     {"/", 200, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(viewer.request("GET", c.path).status, c.viewer);
    EXPECT_EQ(op.request("GET", c.path).status, c.op);
  }
  EXPECT_EQ(viewer.request("GET", "/api/me").body, "{\"user\":\"vera\",\"role\":\"viewer\"}\n");
  // The refusal for reading names the role in the same form as the refusals for acting.
  EXPECT_EQ(viewer.request("GET", "/api/activity").body,
            "viewer accounts cannot read the activity trail\n");
}

TEST(SignIn, TheSharedPasswordSignsInAsBeforeAsAdmin) {
  TestServer srv;
  addAccount(srv, "vera", api::Role::Viewer);
  // The three ways to mean the shared password: no user at all, an empty user, and the name
  // "admin". /api/me must report the same account for each.
  for (const std::string& body : {"{\"password\":\"" + srv.password() + "\"}",
                                  "{\"user\":\"\",\"password\":\"" + srv.password() + "\"}",
                                  "{\"user\":\"admin\",\"password\":\"" + srv.password() + "\"}"}) {
    SCOPED_TRACE(body);
    // A new client for each body, so a session left from the round before cannot answer /api/me in
    // place of this sign-in.
    Client c = srv.client();
    const HttpResult r = c.request("POST", "/auth/login", body);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "Login successful.\n");
    EXPECT_EQ(c.request("GET", "/api/me").body, "{\"user\":\"admin\",\"role\":\"admin\"}\n");
  }
  // A named account's password is not the shared one's, nor the reverse.
  EXPECT_EQ(srv.request("POST", "/auth/login", loginAs("admin", kPassword)).status, 401u);
  EXPECT_EQ(srv.request("POST", "/auth/login", loginAs("vera", srv.password())).status, 401u);
}

// A failed sign-in from an address of its own: the raw answer, without its
// date, so two answers can be compared byte for byte.
std::string guessFrom(const TestServer& srv, const std::string& from, const std::string& name) {
  // The last argument is the address the connection comes from. On Linux the whole 127.x.x.x range
  // is loopback, so a test can pose as many callers without setting up interfaces.
  test::RawConnection raw(srv.port(), test::Transport::Tls, "127.0.0.1", from);
  const std::string body = loginAs(name, "not the password");
  // "Connection: close" makes the server end the connection after its answer, which gives readAll
  // an end to read up to.
  raw.send("POST /auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
  // Two answers may fall in different seconds, and their Date headers would then differ. The
  // pattern takes the header up to and including its line break; what remains must match exactly.
  return std::regex_replace(raw.readAll(), std::regex("Date: [^\r]*\r\n"), "");
}

// Fails `attempt` until `counted` failures were checked (401): the lane
// then waits 2^(counted-5) seconds. Refusals between them (429) wait out
// the lane's shorter waits on the way.
void failUntil(int counted, const std::function<std::string()>& attempt) {
  // A 429 leaves n as it is and the attempt is made again at once, so the loop polls until the
  // wait is over. `attempt` must return text that begins with the status line, and must be able to
  // reach a 401, as nothing else moves the count. With 8 counted failures the final wait is 2^3 =
  // 8 seconds, the time the caller has for its checks.
  for (int n = 0; n < counted;)
    if (attempt().starts_with("HTTP/1.1 401")) ++n;
}

// Shows that a caller cannot learn from the answers which names have an account: status, headers
// and text must be equal, both while guesses are checked and once the names are held.
TEST(SignIn, AnUnknownNameAndAWrongPasswordAreAnsweredAlike) {
  TestServer srv;
  addAccount(srv, "vera", api::Role::Viewer);
  // Each guess comes from an address of its own, so only the name's own
  // count can hold it; names with and without an account count alike.
  int address = 10;
  // Each round uses two addresses: 10 and 11, then 12 and 13. The last one is 9 + 2 *
  // kFreeFailures, which has to stay below the 40 and 41 used further down, so up to 15 rounds
  // fit.
  for (int i = 0; i < api::AccountLane::kFreeFailures; ++i) {
    SCOPED_TRACE(i);
    const std::string known = guessFrom(srv, "127.0.0." + std::to_string(address++), "vera");
    const std::string unknown = guessFrom(srv, "127.0.0." + std::to_string(address++), "nobody");
    EXPECT_EQ(known, unknown);
    EXPECT_TRUE(known.starts_with("HTTP/1.1 401")) << known;
    EXPECT_NE(known.find("\r\n\r\nInvalid password.\n"), std::string::npos) << known;
  }
  // Both names now wait: asked at once, both are refused alike.
  auto known = std::async(std::launch::async, [&] { return guessFrom(srv, "127.0.0.40", "vera"); });
  // Sent while the other guess is under way. Waits run down with time, so two guesses made one
  // after the other could be judged at different stages of their waits.
  const std::string unknown = guessFrom(srv, "127.0.0.41", "nobody");
  // Collected after the second guess has been made; calling get() before it would put the two in
  // sequence again.
  const std::string knownAnswer = known.get();
  EXPECT_EQ(knownAnswer, unknown);
  EXPECT_TRUE(knownAnswer.starts_with("HTTP/1.1 429")) << knownAnswer;
}

TEST(SignIn, TheAccountLaneDoesNotHoldABrowserTheAccountSignedInOn) {
  TestServer srv;
  addAccount(srv, "vera", api::Role::Viewer);
  // Has to come before the failures: this sign-in gives the browser its device cookie, and once
  // the lane waits a browser without one is held even with the right password.
  Client own = signIn(srv, "vera");
  // Ends the session but leaves the device cookie with the client, so the last check rests on that
  // cookie and not on a live session.
  own.request("POST", "/auth/logout");
  int address = 50;
  // Each guess takes a new address, so the failures add up on the account and not on one address.
  // Eight of them leave about 8 seconds, within which both sign-ins below must be made.
  failUntil(8, [&] { return guessFrom(srv, "127.0.0." + std::to_string(address++), "vera"); });
  // A browser new to the account waits with the guessers; its owner's own
  // browser signs in.
  EXPECT_EQ(srv.request("POST", "/auth/login", loginAs("vera", kPassword)).status, 429u);
  EXPECT_EQ(own.request("POST", "/auth/login", loginAs("vera", kPassword)).status, 200u);
}

TEST(Sessions, EndWhenTheAccountChangesOrGoes) {
  // A change an admin can make to vera, with the request that makes it. The removal sends an empty
  // body.
  struct Case {
    const char* name;
    const char* method;
    const char* body;
  } cases[] = {
      {"role", "PUT", R"({"role":"operator"})"},
      {"password", "PUT", R"({"password":"another password"})"},
      {"removal", "DELETE", ""},
  };
  TestServer srv;
  // Signed in once for all three rounds: changes to other accounts must leave this session alone.
  Client admin = srv.login();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a viewer in each round, so that the role case is a real change to operator.
    addAccount(srv, "vera", api::Role::Viewer);
    Client first = signIn(srv, "vera");
    Client second = signIn(srv, "vera");
    ASSERT_EQ(first.request("GET", "/api/me").status, 200u);
    // Another account's sessions are not touched.
    addAccount(srv, "otto", api::Role::Operator);
    Client other = signIn(srv, "otto");
    ASSERT_EQ(admin.request(c.method, "/api/users/vera", c.body).status, 200u);
    // Two sessions, since a change has to end all the account has and not just the latest.
    for (Client* ended : {&first, &second}) {
      const HttpResult r = ended->request("GET", "/api/status");
      EXPECT_EQ(r.status, 401u);
      EXPECT_NE(r.body.find("the session has ended"), std::string::npos) << r.body;
    }
    EXPECT_EQ(other.request("GET", "/api/me").status, 200u);
    // Clears both names for the next round, where addAccount expects to add them without a
    // problem. The results are dropped because the removal case has already taken vera out.
    api::AccountFile file(srv.accountsFile());
    (void)file.remove("vera");
    (void)file.remove("otto");
  }
}

// A device cookie marks a browser the account signed in on, which the
// throttle lets through while the browser's address waits; a change to
// the account ends that too.
TEST(Sessions, DeviceCookiesEndWithTheAccountsChange) {
  TestServer srv;
  addAccount(srv, "vera", api::Role::Viewer);
  // Signs in before the address collects its failures, so that this client holds a device cookie
  // when the wait begins.
  Client device = signIn(srv, "vera");
  // The address waits out its failures (no device cookie, shared password).
  failUntil(8, [&] {
    // failUntil looks at the start of a status line, while srv.request gives a bare number; 401 is
    // turned into "HTTP/1.1 401" for it.
    return "HTTP/1.1 " +
           std::to_string(srv.request("POST", "/auth/login", "{\"password\":\"wrong\"}").status);
  });
  // Same address, still waiting, yet let through by the cookie. This success must not lift the
  // address's wait, or the 429 at the end would not come.
  EXPECT_EQ(device.request("POST", "/auth/login", loginAs("vera", kPassword)).status, 200u);
  api::AccountFile file(srv.accountsFile());
  // std::nullopt leaves the password as it was. The sign-in that follows is thus still correct,
  // and its refusal can come from the throttle alone.
  ASSERT_EQ(file.change("vera", api::Role::Operator, std::nullopt).problem,
            api::AccountProblem::None);
  EXPECT_EQ(device.request("POST", "/auth/login", loginAs("vera", kPassword)).status, 429u);
}

TEST(AccountsApi, AddChangeRemoveAndTheirRefusals) {
  TestServer srv;
  Client admin = srv.login();
  const std::string good = R"({"name":"vera","role":"viewer","password":"long enough"})";
  // Adds the account the table below relies on: the first row sends the same body again and gets
  // 409 because vera now exists.
  const HttpResult added = admin.request("POST", "/api/users", good);
  ASSERT_EQ(added.status, 200u) << added.body;
  EXPECT_TRUE(std::regex_match(added.body,
                               std::regex(R"(\{"name":"vera","role":"viewer","created":")"
                                          R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","last_login":null,)"
                                          R"("builtin":false\}\n)")))
      << added.body;
  // The rows run in order on one server. Refused ones must leave vera as she was, and the last
  // row, the one that succeeds, makes her the operator the list below expects. Nine spaces are
  // refused though longer than "short", and the built-in admin refuses a role even when it is the
  // one it has.
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    unsigned status;
  } cases[] = {
      {"POST", "/api/users", good, 409},
      {"POST", "/api/users", R"({"name":"admin","role":"viewer","password":"long enough"})", 409},
      {"POST", "/api/users", R"({"name":"a b","role":"viewer","password":"long enough"})", 400},
      {"POST", "/api/users", R"({"name":"","role":"viewer","password":"long enough"})", 400},
      {"POST", "/api/users",
       "{\"name\":\"" + std::string(65, 'x') + R"(","role":"viewer","password":"long enough"})",
       400},
      {"POST", "/api/users", R"({"name":"x","role":"root","password":"long enough"})", 400},
      {"POST", "/api/users", R"({"name":"x","role":"viewer","password":"short"})", 400},
      {"POST", "/api/users", R"({"name":"x","role":"viewer","password":"         "})", 400},
      {"POST", "/api/users", R"({"name":"x","role":"viewer"})", 400},
      {"PUT", "/api/users/nobody", R"({"role":"admin"})", 404},
      {"PUT", "/api/users/vera", R"({"role":"boss"})", 400},
      {"PUT", "/api/users/vera", R"({})", 400},
      {"PUT", "/api/users/vera", R"({"password":"short"})", 400},
      {"PUT", "/api/users/admin", R"({"role":"viewer"})", 400},
      {"PUT", "/api/users/admin", R"({"role":"admin","password":"long enough"})", 400},
      {"PUT", "/api/users/admin", R"({"password":"short"})", 400},
      {"PUT", "/api/users/admin", R"({})", 400},
      {"DELETE", "/api/users/admin", "", 400},
      {"DELETE", "/api/users/nobody", "", 404},
      {"PUT", "/api/users/vera", R"({"role":"operator","password":"another one"})", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    const HttpResult r = admin.request(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Refusals are plain text for people to read, unlike the JSON of a success.
    if (c.status >= 400) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // The built-in admin is listed first, with no last login although this test signed in with the
  // shared password. The [^}]* in the pattern skips vera's times, which differ from run to run.
  const HttpResult list = admin.request("GET", "/api/users");
  EXPECT_TRUE(std::regex_match(
      list.body, std::regex(R"(\{"users":\[\{"name":"admin","role":"admin","created":"[^"]+",)"
                            R"("last_login":null,"builtin":true\},\{"name":"vera",)"
                            R"("role":"operator",[^}]*"builtin":false\}\]\}\n)")))
      << list.body;
  EXPECT_EQ(admin.request("DELETE", "/api/users/vera").status, 200u);
  // The second removal finds nothing, which shows that the first one took effect.
  EXPECT_EQ(admin.request("DELETE", "/api/users/vera").status, 404u);
}

TEST(AccountsApi, OwnPasswordChange) {
  TestServer srv;
  addAccount(srv, "vera", api::Role::Viewer);
  Client changer = signIn(srv, "vera");
  // A second session of the same account, to tell the one that makes the change from the rest.
  Client other = signIn(srv, "vera");
  // A wrong old password gives 403 and not 401: the session itself is still good, and the same
  // client goes on to use it.
  EXPECT_EQ(
      changer.request("POST", "/api/password", R"({"old":"wrong","new":"a new password"})").status,
      403u);
  // The old password is right here, so the 400 is about the new one.
  EXPECT_EQ(
      changer.request("POST", "/api/password", R"({"old":"correct horse","new":"short"})").status,
      400u);
  EXPECT_EQ(
      changer.request("POST", "/api/password", R"({"old":"correct horse","new":"a new password"})")
          .status,
      200u);
  // The session that made the change lives on while the account's other one ends. A change made by
  // an admin, as in EndWhenTheAccountChangesOrGoes, ends them all.
  EXPECT_EQ(changer.request("GET", "/api/me").status, 200u);
  EXPECT_EQ(other.request("GET", "/api/me").status, 401u);
  EXPECT_EQ(srv.request("POST", "/auth/login", loginAs("vera", "a new password")).status, 200u);
  // The shared password stays as it was.
  EXPECT_EQ(srv.request("POST", "/auth/login", "{\"password\":\"" + srv.password() + "\"}").status,
            200u);
}

// A named admin sets the shared password as the password dialog changes
// it: the old one stops signing in, and what was made with it ends, the
// admin's own session and browser aside.
TEST(AccountsApi, AnAdminSetsTheSharedPassword) {
  TestServer srv({.history = true});
  addAccount(srv, "ada", api::Role::Admin);
  addAccount(srv, "otto", api::Role::Operator);
  // All three sign in before the change, so each session can show afterwards whether it was ended.
  Client shared = srv.login();
  Client ada = signIn(srv, "ada");
  Client otto = signIn(srv, "otto");
  const std::string body = R"({"password":"a new shared one"})";
  // The body is one that succeeds for ada, so the refusal can be due to the operator's role alone.
  const HttpResult refused = otto.request("PUT", "/api/users/admin", body);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, "operator accounts cannot manage accounts\n");

  const HttpResult set = ada.request("PUT", "/api/users/admin", body);
  ASSERT_EQ(set.status, 200u) << set.body;
  EXPECT_NE(set.body.find(R"("name":"admin","role":"admin")"), std::string::npos) << set.body;
  EXPECT_NE(set.body.find(R"("builtin":true)"), std::string::npos) << set.body;
  EXPECT_EQ(ada.request("GET", "/api/me").status, 200u);
  EXPECT_EQ(shared.request("GET", "/api/me").status, 401u);
  // srv.password() still gives the password from before the change. That is why the new one is
  // tried through a client of its own and not through srv.login().
  const std::string oldLogin = "{\"password\":\"" + srv.password() + "\"}";
  EXPECT_EQ(srv.request("POST", "/auth/login", oldLogin).status, 401u);
  Client fresh = srv.client();
  EXPECT_EQ(fresh.request("POST", "/auth/login", loginAs("admin", "a new shared one")).status,
            200u);
  EXPECT_EQ(fresh.request("GET", "/api/me").body, "{\"user\":\"admin\",\"role\":\"admin\"}\n");

  // The row must keep the two apart: the target is the account that was changed, the user is the
  // named admin who changed it.
  const HttpResult trail = ada.request("GET", "/api/activity?action=account-password");
  ASSERT_EQ(trail.status, 200u);
  EXPECT_NE(
      trail.body.find(
          R"("action":"account-password","target":"admin","outcome":"ok","count":1,"user":"ada")"),
      std::string::npos)
      << trail.body;
}

TEST(Trail, RowsNameTheAccount) {
  TestServer srv({.history = true});
  addAccount(srv, "ada", api::Role::Admin);
  Client ada = signIn(srv, "ada");
  ASSERT_EQ(ada.request("POST", "/api/users",
                        R"({"name":"vera","role":"viewer","password":"long enough"})")
                .status,
            200u);
  // Role and password are sent in separate requests so that each leaves a row of its own, with its
  // own action and a count of 1.
  ASSERT_EQ(ada.request("PUT", "/api/users/vera", R"({"role":"operator"})").status, 200u);
  ASSERT_EQ(ada.request("PUT", "/api/users/vera", R"({"password":"another one"})").status, 200u);
  ASSERT_EQ(ada.request("DELETE", "/api/users/vera").status, 200u);
  ASSERT_EQ(ada.request("POST", "/auth/logout").status, 200u);
  // ada has signed out by now, so the trail is read with the shared password.
  const HttpResult trail = srv.login().request("GET", "/api/activity");
  ASSERT_EQ(trail.status, 200u);
  // Each row is searched for by itself, so their order in the trail does not matter. Sign-in and
  // sign-out act on no other account and have an empty target.
  for (const char* row : {
           R"("action":"login","target":"","outcome":"ok","count":1,"user":"ada")",
           R"("action":"account-add","target":"vera","outcome":"ok","count":1,"user":"ada")",
           R"("action":"account-role","target":"vera","outcome":"ok","count":1,"user":"ada")",
           R"("action":"account-password","target":"vera","outcome":"ok","count":1,"user":"ada")",
           R"("action":"account-remove","target":"vera","outcome":"ok","count":1,"user":"ada")",
           R"("action":"logout","target":"","outcome":"ok","count":1,"user":"ada")",
       })
    EXPECT_NE(trail.body.find(row), std::string::npos) << row << "\n" << trail.body;
}

}  // namespace
}  // namespace kivo

namespace kivo {
namespace {

// The file as another writer leaves it: a change from the shell applies at
// the next request; a damaged file lets no named account in (and ends their
// sessions) while the shared password goes on working.
TEST(AccountsFile, ChangesFromOutsideApplyAtTheNextRequest) {
  test::TestServer srv;
  addAccount(srv, "vera", api::Role::Viewer);
  test::Client vera = signIn(srv, "vera");
  // A second writer on the same file, as a shell command would be. It is used after the server has
  // written to the file, and must see what the server put there.
  api::AccountFile outside(srv.accountsFile());
  // The sign-in is noted in the file, for `kivo user list` and the API.
  ASSERT_TRUE(outside.find("vera"));
  EXPECT_GT(outside.find("vera")->lastLogin, 1'765'000'000);
  ASSERT_EQ(outside.add("otto", api::Role::Operator, kPassword, 1).problem,
            api::AccountProblem::None);
  test::Client otto = signIn(srv, "otto");
  EXPECT_EQ(otto.request("GET", "/api/me").body, "{\"user\":\"otto\",\"role\":\"operator\"}\n");
  // otto was added behind the server's back; taking in the changed file must not end the session
  // of an account that stayed the same.
  EXPECT_EQ(vera.request("GET", "/api/me").status, 200u);

  // Replaces the whole file: vera's line has a third field that is no password hash, and otto's
  // line is gone.
  srv.sandbox().writeFile("var/lib/kivo/accounts", "vera:viewer:not a hash:1:0:1\n");
  EXPECT_EQ(vera.request("GET", "/api/me").status, 401u);
  EXPECT_EQ(srv.request("POST", "/auth/login", loginAs("otto", kPassword)).status, 401u);
  // Each srv.login() is a new sign-in, so this shows that the shared password itself still works,
  // not just an older session.
  EXPECT_EQ(srv.login().request("GET", "/api/me").status, 200u);
  // With the file unreadable the list is answered with an error, so an admin cannot mistake the
  // damage for an empty set of accounts.
  EXPECT_EQ(srv.login().request("GET", "/api/users").status, 500u);
}

}  // namespace
}  // namespace kivo
