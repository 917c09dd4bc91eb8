#include "api/auth.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/server.hpp"
#include "rlm/rlm.hpp"
#include "support/sandbox.hpp"
#include "support/test_server.hpp"
#include "util/bcrypt.hpp"

namespace kivo::api {
namespace {

// A published bcrypt test vector: made by another implementation, cost 5.
constexpr const char* kVectorHash = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
constexpr const char* kVectorPassword = "U*U";

TEST(BcryptTest, HashesAtCostTenInTheUsualForm) {
  auto hash = util::bcryptHash("s3cret", 10);
  ASSERT_TRUE(hash.ok()) << hash.error().message();
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_EQ(hash->substr(0, 7), "$2a$10$");
  EXPECT_TRUE(util::isBcryptHash(*hash));
  // A fresh salt every time.
  EXPECT_NE(*hash, *util::bcryptHash("s3cret", 10));
}

TEST(BcryptTest, ComparesByTheStoredVersionCostAndSalt) {
  const std::string p72(72, 'x');
  const std::string ours = *util::bcryptHash("s3cret", 4);
  const std::string long72 = *util::bcryptHash(p72, 4);
  const std::string empty = *util::bcryptHash("", 4);
  struct Case {
    const char* name;
    std::string hash;
    std::string password;
    bool matches;
  };
  const Case cases[] = {
      {"right", ours, "s3cret", true},
      {"wrong", ours, "s3creT", false},
      {"prefix", ours, "s3cre", false},
      {"empty password", ours, "", false},
      {"vector of another implementation", kVectorHash, kVectorPassword, true},
      {"vector, wrong password", kVectorHash, "U*V", false},
      {"2b variant", "$2b" + std::string(kVectorHash).substr(3), kVectorPassword, true},
      {"hash with a line end", ours + "\n", "s3cret", false},
      {"hash with a leading blank", " " + ours, "s3cret", false},
      {"empty hash", "", "", false},
      {"cut hash", ours.substr(0, 59), "s3cret", false},
      {"not bcrypt", "$6$salt$abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz0", "s3cret",
       false},
      {"cost out of range", "$2a$99" + ours.substr(6), "s3cret", false},
      // Only the first 72 bytes count, and more never fails.
      {"73 bytes", long72, p72 + "y", true},
      {"600 bytes", long72, p72 + std::string(528, 'z'), true},
      {"71 bytes", long72, p72.substr(0, 71), false},
      // A NUL byte would end the password early for the crypt library.
      {"NUL after nothing", empty, std::string("\0abc", 4), false},
      {"NUL after the password", ours, std::string("s3cret\0x", 8), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(util::bcryptMatches(c.hash, c.password), c.matches) << c.name;
}

TEST(BcryptTest, RefusesToHashAPasswordWithANulByte) {
  auto hash = util::bcryptHash(std::string("\0secret", 7), 4);
  ASSERT_FALSE(hash.ok());
  EXPECT_EQ(hash.error().message(), "bcrypt: password contains a NUL byte");
  // Beyond the 72 bytes that count a NUL byte changes nothing.
  EXPECT_TRUE(util::bcryptHash(std::string(72, 'x') + '\0', 4).ok());
}

// ---- The password file, through a Server built in process.

// A sandboxed appliance with its Service, on which Servers are built.
class Appliance {
 public:
  Appliance() {
    auto service = rlm::Service::New(std::stop_token{}, sandbox.paths());
    if (!service) throw std::runtime_error("Service::New: " + service.error().message());
    service_ = std::move(*service);
  }

  util::Result<std::unique_ptr<Server>> server(bool requireAuth,
                                               std::optional<std::string> initialPassword) {
    Installation installation;
    installation.initialPassword = std::move(initialPassword);
    installation.paths = sandbox.paths();
    return Server::New(*service_, {.requireAuth = requireAuth}, std::move(installation));
  }

  std::string passwordFile() const { return sandbox.paths().passwordFile(); }
  std::string readPasswordFile() const { return sandbox.readFile("usr/brivex/licenses/passwd"); }
  void writePasswordFile(const std::string& content) const {
    sandbox.writeFile("usr/brivex/licenses/passwd", content);
  }
  bool passwordFileExists() const { return ::access(passwordFile().c_str(), F_OK) == 0; }

  // Every name in the license directory, dot files included: a failed or
  // finished write must leave no temporary file behind.
  std::vector<std::string> licenseDirEntries() const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(sandbox.licenseDir().c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
          names.emplace_back(e->d_name);
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  test::Sandbox sandbox;

 private:
  std::unique_ptr<rlm::Service> service_;
};

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(PasswordFileTest, CreatedFromTheInitialPasswordWhenMissing) {
  const mode_t oldMask = ::umask(022);
  Appliance a;
  auto server = a.server(true, "first one");
  ::umask(oldMask);
  ASSERT_TRUE(server.ok()) << server.error().message();
  Server& s = **server;

  const std::string content = a.readPasswordFile();
  EXPECT_EQ(content.size(), 60u);
  EXPECT_EQ(content.substr(0, 7), "$2a$10$");
  EXPECT_EQ(s.passwordHash(), content);
  EXPECT_EQ(statOf(a.passwordFile()).st_mode & 07777, 0640u);
  EXPECT_TRUE(s.CheckPassword("first one"));
  EXPECT_FALSE(s.CheckPassword("first"));
  EXPECT_EQ(a.licenseDirEntries(), std::vector<std::string>{"passwd"});

  // A second start reads the file instead of writing it.
  auto again = a.server(true, "another initial password");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->passwordHash(), content);
  EXPECT_TRUE((*again)->CheckPassword("first one"));
}

TEST(PasswordFileTest, StartFailsWithoutAUsablePassword) {
  struct Case {
    const char* name;
    std::optional<std::string> initialPassword;
    bool passwordFileIsADirectory;
    const char* failure;  // a regular expression
  };
  const Case cases[] = {
      {"no setting", std::nullopt, false,
       "no password file .*/usr/brivex/licenses/passwd and no initial password set "
       "\\(KIVO_INITIAL_PASSWORD\\)"},
      {"empty setting", "", false, ".*no initial password set \\(KIVO_INITIAL_PASSWORD\\)"},
      {"unreadable file", "initial", true, "read .*/passwd: Is a directory"},
  };
  for (const auto& c : cases) {
    Appliance a;
    if (c.passwordFileIsADirectory) {
      ASSERT_EQ(::mkdir(a.passwordFile().c_str(), 0755), 0);
    }
    auto server = a.server(true, c.initialPassword);
    ASSERT_FALSE(server.ok()) << c.name;
    EXPECT_TRUE(std::regex_match(server.error().message(), std::regex(c.failure)))
        << c.name << ": " << server.error().message();
    if (!c.passwordFileIsADirectory) {
      EXPECT_FALSE(a.passwordFileExists()) << c.name;
    }
  }
}

TEST(PasswordFileTest, WithoutRequiredAuthTheFileIsNeitherReadNorWritten) {
  Appliance a;
  auto server = a.server(false, std::nullopt);
  ASSERT_TRUE(server.ok()) << server.error().message();
  EXPECT_FALSE(a.passwordFileExists());
  EXPECT_EQ((*server)->passwordHash(), "");
  EXPECT_FALSE((*server)->CheckPassword(""));

  a.writePasswordFile(kVectorHash);
  auto withFile = a.server(false, "initial");
  ASSERT_TRUE(withFile.ok());
  EXPECT_FALSE((*withFile)->CheckPassword(kVectorPassword));
  EXPECT_EQ((*withFile)->ChangePassword(kVectorPassword, "new").message(),
            "old password does not match");
  EXPECT_EQ(a.readPasswordFile(), kVectorHash);
}

TEST(PasswordFileTest, TheFileIsTakenAsItStands) {
  struct Case {
    const char* name;
    std::string content;
    bool loginWorks;
  };
  const Case cases[] = {
      {"hash of another cost", kVectorHash, true},
      {"hash and a line end", std::string(kVectorHash) + "\n", false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    Appliance a;
    a.writePasswordFile(c.content);
    auto server = a.server(true, kVectorPassword);
    ASSERT_TRUE(server.ok()) << c.name << ": " << server.error().message();
    EXPECT_EQ((*server)->passwordHash(), c.content) << c.name;
    EXPECT_EQ((*server)->CheckPassword(kVectorPassword), c.loginWorks) << c.name;
    EXPECT_EQ(a.readPasswordFile(), c.content) << c.name;
  }
}

TEST(PasswordFileTest, ChangesCheckTheOldPasswordFirst) {
  Appliance a;
  auto server = a.server(true, "initial");
  ASSERT_TRUE(server.ok()) << server.error().message();
  Server& s = **server;

  // In order: each step starts from the password the steps before left.
  struct Step {
    std::string oldPassword;
    std::string newPassword;
    const char* failure;  // "" for success
  };
  const Step steps[] = {
      {"wrong", "", "old password does not match"},
      {"initial", "", "new password must not be empty"},
      {"initial", std::string("\0x", 2), "bcrypt: password contains a NUL byte"},
      {"initial", " \t  \t  ", "new password must not be only blanks"},
      {"initial", "initial", ""},  // the same password again is allowed
      {"initial", "second", ""},
      {"initial", "third", "old password does not match"},
      {"second", std::string(100, 'p'), ""},
  };
  std::string current = "initial";
  for (const auto& step : steps) {
    const std::string before = a.readPasswordFile();
    const util::Error err = s.ChangePassword(step.oldPassword, step.newPassword);
    EXPECT_EQ(err.message(), step.failure) << step.oldPassword << " -> " << step.newPassword;
    if (!err) current = step.newPassword;
    const std::string after = a.readPasswordFile();
    EXPECT_EQ(after == before, bool(err)) << "file rewritten only on success";
    EXPECT_EQ(s.passwordHash(), after);
  }
  EXPECT_TRUE(s.CheckPassword(current));
  // Only the first 72 bytes of the last password count.
  EXPECT_TRUE(s.CheckPassword(std::string(72, 'p')));
  EXPECT_EQ(a.licenseDirEntries(), std::vector<std::string>{"passwd"});
}

// Two administrators changing the password at the same moment from the same
// old one: exactly one change wins, and the file holds the winner's hash.
TEST(PasswordFileTest, ConcurrentChangesFromTheSameOldPasswordLetOneWin) {
  Appliance a;
  auto server = a.server(true, "initial");
  ASSERT_TRUE(server.ok()) << server.error().message();
  Server& s = **server;
  util::Error results[2];
  {
    std::jthread first([&] { results[0] = s.ChangePassword("initial", "first-new"); });
    std::jthread second([&] { results[1] = s.ChangePassword("initial", "second-new"); });
  }
  ASSERT_NE(bool(results[0]), bool(results[1]))
      << results[0].message() << " / " << results[1].message();
  const char* winner = results[0] ? "second-new" : "first-new";
  EXPECT_EQ((results[0] ? results[0] : results[1]).message(), "old password does not match");
  EXPECT_TRUE(util::bcryptMatches(a.readPasswordFile(), winner));
  EXPECT_EQ(s.passwordHash(), a.readPasswordFile());
}

TEST(PasswordFileTest, RewriteKeepsModeAndOwner) {
  Appliance a;
  auto server = a.server(true, "initial");
  ASSERT_TRUE(server.ok()) << server.error().message();
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(::chmod(a.passwordFile().c_str(), 0604), 0);
  if (root) {
    ASSERT_EQ(::chown(a.passwordFile().c_str(), 1234, 4321), 0);
  }

  ASSERT_FALSE((*server)->ChangePassword("initial", "next"));
  const struct stat st = statOf(a.passwordFile());
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
  EXPECT_TRUE(util::bcryptMatches(a.readPasswordFile(), "next"));
}

// A disk that fills up halfway through the write, simulated with a file size
// limit (which holds for root too): the old file and the old password stay.
TEST(PasswordFileTest, AFailedWriteLeavesTheOldFileWhole) {
  Appliance a;
  auto server = a.server(true, "initial");
  ASSERT_TRUE(server.ok()) << server.error().message();
  Server& s = **server;
  const std::string before = a.readPasswordFile();

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 20;
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const util::Error err = s.ChangePassword("initial", "next");
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_TRUE(err);
  EXPECT_TRUE(std::regex_search(err.message(), std::regex("File too large"))) << err.message();
  EXPECT_EQ(a.readPasswordFile(), before);
  EXPECT_EQ(s.passwordHash(), before);
  EXPECT_TRUE(s.CheckPassword("initial"));
  EXPECT_FALSE(s.CheckPassword("next"));
  EXPECT_EQ(a.licenseDirEntries(), std::vector<std::string>{"passwd"});
}

// ---- The endpoints, through the real HTTPS server.

const std::regex kIssueCookie(
    "kivo-session=[A-Za-z0-9_-]+; Path=/; Expires=[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
    "\\d\\d:\\d\\d:\\d\\d GMT; Max-Age=86400; HttpOnly; Secure; SameSite=Strict");
const std::regex kDeletionCookie(
    "kivo-session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly; Secure; "
    "SameSite=Strict");

std::string loginBody(const std::string& password) {
  return "{\"password\":\"" + password + "\"}";
}

// A failure answer: status, plain-text error form, message and line feed.
void expectError(const test::HttpResult& r, unsigned status, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.body, message + "\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

void expectText(const test::HttpResult& r, const std::string& text) {
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, text);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(AuthEndpointsTest, LoginAndTheSessionCheck) {
  test::TestServer srv;
  // Without a cookie every API path, known or not, asks for a login.
  for (const char* path : {"/api/status", "/api/nothing", "/api/history/x/enable"})
    expectError(srv.request(path == std::string("/api/status") ? "GET" : "POST", path), 401,
                "Please login.");

  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    const char* answer;
  };
  const Case cases[] = {
      {"right", loginBody(srv.password()), 200, "Login successful.\n"},
      {"capitalised member", "{\"PASSWORD\":\"" + srv.password() + "\"}", 200,
       "Login successful.\n"},
      {"trailing bytes ignored", loginBody(srv.password()) + " trailing", 200,
       "Login successful.\n"},
      {"wrong", loginBody("wrong"), 401, "Invalid password.\n"},
      {"no member", "{}", 401, "Invalid password.\n"},
      {"null", "null", 401, "Invalid password.\n"},
      {"empty body", "", 400, "Unable to decode login request\n"},
      {"not JSON", "password=x", 400, "Unable to decode login request\n"},
      {"array", "[]", 400, "Unable to decode login request\n"},
      {"number member", "{\"password\":5}", 400, "Unable to decode login request\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Client client = srv.client();
    const test::HttpResult r = client.request("POST", "/auth/login", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    const auto cookies = r.headerValues("Set-Cookie");
    if (c.status != 200) {
      EXPECT_TRUE(cookies.empty());
      continue;
    }
    // The session, and the device cookie that names this browser from now on.
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_TRUE(std::regex_match(cookies[1], kIssueCookie)) << cookies[1];
    EXPECT_TRUE(cookies[0].starts_with("kivo-device=")) << cookies[0];
    // The session passes the check: the router's own answer comes through.
    expectError(client.request("GET", "/api/nothing"), 404, "404 page not found");
  }
}

TEST(AuthEndpointsTest, RejectedCookies) {
  test::TestServer first;
  test::TestServer srv;
  // A cookie of another instance: what a browser holds after a restart.
  const std::string stale = first.login().cookies.at(sessionName);
  auto expired = srv.server().sessions().encodeAt(std::time(nullptr) - sessionLifetime - 1);
  ASSERT_TRUE(expired.ok());

  struct Case {
    const char* name;
    std::string value;
    const char* reason;
  };
  const Case cases[] = {
      {"other keys", stale, "the value is not authentic"},
      {"expired", *expired, "the value has expired"},
      {"garbage", "garbage!", "the value is not valid"},
      {"empty", "", "the value is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Client client = srv.client();
    client.cookies[sessionName] = c.value;

    // Login and logout leave the rejected cookie alone.
    test::HttpResult r = client.request("POST", "/auth/login", loginBody(srv.password()));
    expectError(r, 401, "Invalid session");
    EXPECT_FALSE(r.hasHeader("Set-Cookie"));
    r = client.request("POST", "/auth/logout");
    expectError(r, 401, "Error looking up session");
    EXPECT_FALSE(r.hasHeader("Set-Cookie"));
    EXPECT_EQ(client.cookies.count(sessionName), 1u);

    // The session check deletes it, after which the login goes through.
    r = client.request("GET", "/api/status");
    expectError(r, 401, std::string("invalid session: ") + c.reason);
    const auto cookies = r.headerValues("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_TRUE(std::regex_match(cookies[0], kDeletionCookie)) << cookies[0];
    EXPECT_EQ(client.cookies.count(sessionName), 0u);
    expectText(client.request("POST", "/auth/login", loginBody(srv.password())),
               "Login successful.\n");
  }
}

TEST(AuthEndpointsTest, Logout) {
  test::TestServer srv;
  // Without a cookie: nothing to do, and no line end.
  test::HttpResult r = srv.request("POST", "/auth/logout", "ignored body");
  expectText(r, "Not logged in.");
  EXPECT_FALSE(r.hasHeader("Set-Cookie"));

  test::Client client = srv.login();
  r = client.request("POST", "/auth/logout");
  expectText(r, "Logged out.");
  const auto cookies = r.headerValues("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_TRUE(std::regex_match(cookies[0], kDeletionCookie)) << cookies[0];
  // The browser dropped the cookie, so the API asks for a login again.
  expectError(client.request("GET", "/api/status"), 401, "Please login.");
  expectText(client.request("POST", "/auth/logout"), "Not logged in.");
}

// Every answer that deletes the cookie: its value must never be a session.
TEST(AuthEndpointsTest, NoDeletionCookieOpensTheApi) {
  test::TestServer srv;
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/status"},
      {"POST", "/api/licenses"},
      {"POST", "/api/reread"},
      {"POST", "/api/shutdown"},
      {"POST", "/api/startup"},
      {"GET", "/api/log"},
      {"POST", "/api/password"},
      {"GET", "/api/history"},
      {"POST", "/api/history/x/enable"},
      {"POST", "/api/history/x/disable"},
      {"POST", "/api/history/x/destroy"},
      {"GET", "/api/me"},
      {"GET", "/api/users"},
      {"POST", "/api/users"},
      {"PUT", "/api/users/x"},
      {"DELETE", "/api/users/x"},
      {"GET", "/api/activity.csv"},
      {"GET", "/api/notifications"},
      {"PUT", "/api/notifications"},
      {"POST", "/api/notifications/test"},
      {"GET", "/api/nothing"},
  };
  std::vector<std::pair<std::string, test::HttpResult>> deleting;
  for (const auto& [method, path] : routes)
    deleting.emplace_back(std::string(method) + " " + path,
                          srv.request(method, path, "", {{"Cookie", "kivo-session=anything"}}));
  test::Client client = srv.login();
  deleting.emplace_back("logout", client.request("POST", "/auth/logout"));

  for (const auto& [name, r] : deleting) {
    SCOPED_TRACE(name);
    const auto cookies = r.headerValues("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_TRUE(std::regex_match(cookies[0], kDeletionCookie)) << cookies[0];
    const std::string value = cookies[0].substr(0, cookies[0].find(';'));
    const test::HttpResult next = srv.request("GET", "/api/status", "", {{"Cookie", value}});
    EXPECT_EQ(next.status, 401u) << next.body;
  }
}

TEST(AuthEndpointsTest, PasswordChange) {
  test::TestServer srv;
  test::Client client = srv.login();
  const std::string initial = srv.password();
  const std::string before = srv.sandbox().readFile("usr/brivex/licenses/passwd");

  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    std::string answer;  // a regular expression for the 400s
  };
  const Case cases[] = {
      {"wrong old, empty new", R"({"old":"wrong","new":""})", 403,
       "Unable to change password: old password does not match\n"},
      {"empty new", R"({"old":")" + initial + R"(","new":""})", 400,
       "Unable to change password: new password must not be empty\n"},
      {"wrong old, short new", R"({"old":"wrong","new":"short"})", 403,
       "Unable to change password: old password does not match\n"},
      {"seven characters", R"({"old":")" + initial + R"(","new":"seven77"})", 400,
       "Unable to change password: new password must be at least 8 characters long\n"},
      {"only blanks", R"({"old":")" + initial + R"(","new":"    \t    "})", 400,
       "Unable to change password: new password must not be only blanks\n"},
      {"empty body", "", 400, "Unable to decode request: .+\n"},
      {"old not a string", R"({"old":1,"new":"x"})", 400, "Unable to decode request: .+\n"},
      {"new not a string", R"({"old":")" + initial + R"(","new":[]})", 400,
       "Unable to decode request: .+\n"},
      {"capitalised members, eight characters", R"({"OLD":")" + initial + R"(","New":"changed!"})",
       200, "Password updated successfully."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::HttpResult r = client.request("POST", "/api/password", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(std::regex_match(r.body, std::regex(c.answer))) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }

  const std::string after = srv.sandbox().readFile("usr/brivex/licenses/passwd");
  EXPECT_NE(after, before);
  EXPECT_TRUE(util::bcryptMatches(after, "changed!"));
  // The changer's session goes on (with the fresh cookie it was given);
  // logins now take the new password only.
  expectError(client.request("GET", "/api/nothing"), 404, "404 page not found");
  expectError(srv.request("POST", "/auth/login", loginBody(initial)), 401, "Invalid password.");
  expectText(srv.request("POST", "/auth/login", loginBody("changed!")), "Login successful.\n");
}

TEST(AuthEndpointsTest, WithoutRequiredAuth) {
  test::TestServer srv({.requireAuth = false});
  EXPECT_EQ(::access(srv.sandbox().paths().passwordFile().c_str(), F_OK), -1);
  // No password is loaded, so no login can succeed.
  for (const std::string& password : {std::string(), srv.password()})
    expectError(srv.request("POST", "/auth/login", loginBody(password)), 401, "Invalid password.");
  expectError(srv.request("POST", "/api/password", R"({"old":"","new":"x"})"), 403,
              "Unable to change password: old password does not match");
  // The API answers without a cookie: the router's own 404 here.
  expectError(srv.request("GET", "/api/nothing"), 404, "404 page not found");
  expectText(srv.request("POST", "/auth/logout"), "Not logged in.");
}

// Signing out and changing the password end sessions on the server, not
// only in the browser that asked: a copy of the cookie kept elsewhere opens
// nothing afterwards.
TEST(AuthEndpointsTest, SessionsEndOnTheServer) {
  test::TestServer srv;
  test::Client leaving = srv.login();
  const std::string copy = leaving.cookies.at(sessionName);
  expectText(leaving.request("POST", "/auth/logout"), "Logged out.");
  const test::HttpResult replay =
      srv.request("GET", "/api/status", "", {{"Cookie", std::string(sessionName) + "=" + copy}});
  expectError(replay, 401, "invalid session: the session has ended");
  expectError(
      srv.request("POST", "/auth/logout", "", {{"Cookie", std::string(sessionName) + "=" + copy}}),
      401, "Error looking up session");

  // Two browsers signed in; one changes the password.
  test::Client changer = srv.login();
  test::Client other = srv.login();
  const std::string changerBefore = changer.cookies.at(sessionName);
  const test::HttpResult changed = changer.request(
      "POST", "/api/password", R"({"old":")" + srv.password() + R"(","new":"changed-pass"})");
  expectText(changed, "Password updated successfully.");
  EXPECT_NE(changer.cookies.at(sessionName), changerBefore) << "a fresh cookie";
  EXPECT_EQ(changer.request("GET", "/api/status").status, 200u);
  expectError(other.request("GET", "/api/status"), 401, "invalid session: the session has ended");
  EXPECT_EQ(srv.request("GET", "/api/status", "",
                        {{"Cookie", std::string(sessionName) + "=" + changerBefore}})
                .status,
            401u)
      << "the changer's own earlier cookie ended too";
  // The other browser signs in again with the new password.
  EXPECT_EQ(other.request("POST", "/auth/login", loginBody("changed-pass")).status, 200u);
  EXPECT_EQ(other.request("GET", "/api/status").status, 200u);
}

// A session is no licence to guess the password: wrong current passwords
// count like failed logins of that browser and soon wait; another browser
// at the same address is not held up.
TEST(AuthEndpointsTest, PasswordChecksOfASessionAreThrottled) {
  test::TestServer srv;
  test::Client guesser = srv.login();
  ASSERT_TRUE(guesser.cookies.contains(kDeviceCookieName)) << "a login names the browser";
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i)
    expectError(guesser.request("POST", "/api/password", R"({"old":"guess","new":"long-enough"})"),
                403, "Unable to change password: old password does not match");
  // Waits grow with every failure; whichever comes first, the guesses soon
  // meet one, and then even the right current password waits.
  test::HttpResult held;
  for (int i = 0; i < 10 && held.status != 429; ++i)
    held = guesser.request("POST", "/api/password", R"({"old":"guess","new":"long-enough"})");
  ASSERT_EQ(held.status, 429u) << held.body;
  const std::string seconds = held.header("Retry-After");
  ASSERT_FALSE(seconds.empty());
  EXPECT_EQ(held.body, "too many failed password checks, try again in " + seconds + " seconds\n");
  EXPECT_TRUE(
      util::bcryptMatches(srv.sandbox().readFile("usr/brivex/licenses/passwd"), srv.password()));
  // Another browser at the same address signs in at once.
  EXPECT_EQ(srv.login().request("GET", "/api/status").status, 200u);
}

// Device cookies made before a password change are an unknown client's
// afterwards (the common lane of their address, with its waits), however
// many there are; the changer's browser keeps its own lane.
TEST(AuthEndpointsTest, DeviceCookiesEndWithThePassword) {
  test::TestServer srv;
  std::vector<std::string> stale;
  for (int i = 0; i < 12; ++i) stale.push_back(srv.login().cookies.at(kDeviceCookieName));
  test::Client changer = srv.login();
  expectText(changer.request("POST", "/api/password",
                             R"({"old":")" + srv.password() + R"(","new":"changed-pass"})"),
             "Password updated successfully.");
  for (const std::string& value : stale)
    EXPECT_EQ(srv.server().sessions().deviceOf(value, std::time(nullptr)), "");

  // Guessing through the stale cookies soon makes their address wait long:
  // the failures count there, not in twelve fresh lanes.
  std::int64_t retryAfter = 0;
  for (std::size_t i = 0; i < 60 && retryAfter < 7; ++i) {
    const test::HttpResult r =
        srv.request("POST", "/auth/login", loginBody("guess"),
                    {{"Cookie", std::string(kDeviceCookieName) + "=" + stale[i % stale.size()]}});
    ASSERT_TRUE(r.status == 401 || r.status == 429) << r.status << " " << r.body;
    if (r.status == 429) retryAfter = std::stoll(r.header("Retry-After"));
  }
  ASSERT_GE(retryAfter, 7) << "the stale cookies' guesses were not counted by their address";
  EXPECT_EQ(srv.request("POST", "/auth/login", loginBody("changed-pass")).status, 429u)
      << "the address waits, whoever asks without a device";
  // The changer's browser is still known, and signs in at once.
  test::Client again = srv.client();
  again.cookies[kDeviceCookieName] = changer.cookies.at(kDeviceCookieName);
  EXPECT_EQ(again.request("POST", "/auth/login", loginBody("changed-pass")).status, 200u);
}

// Through any number of valid device cookies the guesses together come at
// the pace of the unknown clients', not a burst per device.
TEST(AuthEndpointsTest, ValidDeviceCookiesTogetherGuessSlowly) {
  test::TestServer srv;
  std::vector<std::string> devices;
  for (int i = 0; i < 20; ++i) devices.push_back(srv.login().cookies.at(kDeviceCookieName));
  std::atomic<int> checked = 0, refused = 0;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> guessers;
  for (const std::string& value : devices)
    guessers.emplace_back([&, value] {
      const test::HttpResult r =
          srv.request("POST", "/auth/login", loginBody("guess"),
                      {{"Cookie", std::string(kDeviceCookieName) + "=" + value}});
      (r.status == 401 ? checked : refused) += 1;
      EXPECT_TRUE(r.status == 401 || r.status == 429) << r.status;
    });
  for (auto& g : guessers) g.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LE(checked.load(), LoginThrottle::kDeviceBurst + took / LoginThrottle::kDeviceRefill + 1);
  EXPECT_GT(refused.load(), 0);
}

}  // namespace
}  // namespace kivo::api
