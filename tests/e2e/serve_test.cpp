// The serve command of the sandbox program, run as a real process.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "support/https_client.hpp"
#include "support/sandbox.hpp"
#include "support/serve_process.hpp"
#include "support/tls.hpp"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;

class Serve : public ::testing::Test {
 protected:
  // A license server left by an earlier run of the sandbox program (ended by
  // a signal, as these tests end it) shuts down once it sees its parent
  // gone; each test starts and ends without one.
  Serve() : sandbox_(KIVO_SANDBOX) {
    waitForNoLicenseServer();
    writeSelfSignedCert(tlsDir());
  }
  ~Serve() override { waitForNoLicenseServer(); }

  void waitForNoLicenseServer() const {
    for (int i = 0; i < 1000 && !licenseServers().empty(); ++i) std::this_thread::sleep_for(20ms);
  }

  std::string tlsDir() const { return sandbox_.root() + "/tls"; }
  std::map<std::string, std::string> env() const {
    return {{"KIVO_TLS_DIR", tlsDir()}, {"KIVO_INITIAL_PASSWORD", "first-secret"}};
  }
  std::vector<int> licenseServers() const { return processesOf(sandbox_.paths().rlm); }

  Sandbox sandbox_;
};

TEST_F(Serve, ListenerFailuresComeAfterTheStartMessageAndStopTheLicenseServer) {
  const TakenPort taken;
  const std::string busy = std::to_string(taken.port());
  const std::string port = std::to_string(freePort());

  auto withoutTls = env();
  withoutTls.erase("KIVO_TLS_DIR");
  auto emptyTls = env();
  emptyTls["KIVO_TLS_DIR"] = "";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string start;
    std::string failure;
    bool removeKey = false;
  };
  const Case cases[] = {
      {"port in use",
       {"--bind", "127.0.0.1", "--port", busy},
       env(),
       "Starting KIVO API webserver on 127.0.0.1:" + busy + "\n",
       "listen tcp 127.0.0.1:" + busy + ": bind: address already in use"},
      {"IPv6 address without brackets",
       {"-b", "::1", "-p", port},
       env(),
       "Starting KIVO API webserver on ::1:" + port + "\n",
       "listen tcp: address ::1:" + port + ": too many colons in address"},
      {"no TLS directory",
       {"--port", port},
       withoutTls,
       "Starting KIVO API webserver on :" + port + "\n",
       "TLS has not been configured"},
      {"empty TLS directory setting",
       {"--port", port},
       emptyTls,
       "Starting KIVO API webserver on :" + port + "\n",
       "TLS has not been configured"},
      {"no key file",
       {"--port", port},
       env(),
       "Starting KIVO API webserver on :" + port + "\n",
       "open " + tlsDir() + "/kivo.key: No such file or directory",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.removeKey) std::filesystem::remove(tlsDir() + "/kivo.key");
    ServeProcess p(c.args, c.env);
    EXPECT_EQ(p.wait(), 1);
    const std::string out = p.output();
    // The license server's own lines are copied out as they come, so they
    // may land anywhere; the failure message ends without a line end.
    const std::string failure = "Unable to start API webserver: " + c.failure;
    const std::size_t start = out.find(c.start), at = out.find(failure);
    ASSERT_NE(start, std::string::npos) << out;
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_LT(start, at);
    EXPECT_NE(out.substr(at + failure.size(), 1), "\n") << out;
    EXPECT_EQ(licenseServers(), std::vector<int>{});
  }
}

TEST_F(Serve, MissingInitialPasswordStopsBeforeTheLicenseServerStarts) {
  ServeProcess p({"--port", std::to_string(freePort())}, {{"KIVO_TLS_DIR", tlsDir()}});
  EXPECT_EQ(p.wait(), 1);
  const std::string out = p.output();
  EXPECT_TRUE(out.starts_with("Unable to initialize API web server: ")) << out;
  EXPECT_EQ(out.find("Starting KIVO"), std::string::npos);
  EXPECT_EQ(out.find('\n'), std::string::npos) << "no line end, no license server output";
}

TEST_F(Serve, BracketedIPv6AddressListensOnTheIPv6Loopback) {
  const std::uint16_t port = freePort();
  ServeProcess p({"--bind", "[::1]", "--port", std::to_string(port)}, env());
  const HttpResult r = requestWhenUp(port, "::1", "/api/status");
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, "Please login.\n");
  // The license server's own lines may come first: its output is copied
  // as it comes, and it starts before the web server announces itself.
  EXPECT_NE(("\n" + p.output())
                .find("\nStarting KIVO API webserver on [::1]:" + std::to_string(port) + "\n"),
            std::string::npos)
      << p.output();
  EXPECT_THROW(Client(port, Transport::Tls, "127.0.0.1").request("GET", "/"), std::runtime_error);
}

TEST_F(Serve, NoPasswordOpensTheApiAndLeavesThePasswordFileAlone) {
  const std::uint16_t port = freePort();
  ServeProcess p({"--no-password", "--port", std::to_string(port)}, env());
  const HttpResult r = requestWhenUp(port, "127.0.0.1", "/api/status");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(r.body.starts_with("{\"auth_required\":false")) << r.body;
  EXPECT_FALSE(std::filesystem::exists(sandbox_.paths().passwordFile()));
  // Every address of the host: IPv6 too.
  EXPECT_EQ(requestWhenUp(port, "::1", "/").status, 200u);
}

TEST_F(Serve, ServerAccountAndLogOfTheStartedLicenseServer) {
  const std::uint16_t port = freePort();
  ServeProcess p({"--no-password", "--port", std::to_string(port)}, env());
  const HttpResult r = requestWhenUp(port, "127.0.0.1", "/api/server");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  // serve starts the license server before it listens.
  EXPECT_TRUE(r.body.starts_with(R"({"running":true,"started_at":")")) << r.body;
  EXPECT_NE(r.body.find(std::string(R"("version":")") + KIVO_PROJECT_VERSION + "\""),
            std::string::npos)
      << r.body;
  const HttpResult log = Client(port, Transport::Tls, "127.0.0.1").request("GET", "/api/log");
  EXPECT_TRUE(log.body.starts_with("---- license server started ")) << log.body;
}

TEST_F(Serve, MetricsTokenFromTheEnvironmentOpensMetrics) {
  const std::uint16_t port = freePort();
  auto withToken = env();
  withToken["KIVO_METRICS_TOKEN"] = "e2e-scrape-token-0123456789abcdef";
  ServeProcess p({"--port", std::to_string(port)}, withToken);
  const HttpResult refused = requestWhenUp(port, "127.0.0.1", "/metrics");
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.header("WWW-Authenticate"), "Bearer");
  const HttpResult r = Client(port).request(
      "GET", "/metrics", "", {{"Authorization", "Bearer e2e-scrape-token-0123456789abcdef"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(r.body.find("\nkivo_license_server_up "), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\nprocess_resident_memory_bytes "), std::string::npos) << r.body;
}

std::string environmentOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The secrets come from the service manager's credentials or from the
// environment; either way they are in no process's environment afterwards:
// not inherited by the license server or the utility, and wiped from the
// block that /proc/<pid>/environ shows of kivo itself.
TEST_F(Serve, SecretSettingsStayOutOfEveryEnvironment) {
  // The utility notes its environment at every run (the host ID at start,
  // the status report), then does its work.
  const std::string bin = sandbox_.binDir();
  std::filesystem::rename(bin + "/rlmutil", bin + "/rlmutil.real");
  sandbox_.writeFile("usr/brivex/bin/rlmutil", "#!/bin/sh\nenv >> " + sandbox_.root() +
                                                   "/utility-env\nexec " + bin +
                                                   "/rlmutil.real \"$@\"\n");
  std::filesystem::permissions(bin + "/rlmutil", std::filesystem::perms::owner_all);
  const std::string token = "metrics-secret-token-0123456789abcdef";
  const std::string credentials = sandbox_.root() + "/credentials";
  struct Case {
    const char* name;
    bool fromCredentials;
  };
  for (const Case c : {Case{"environment", false}, Case{"credentials", true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(sandbox_.paths().passwordFile());
    std::filesystem::remove(sandbox_.root() + "/utility-env");
    auto settings = env();
    std::string password = "first-secret";
    if (c.fromCredentials) {
      // The environment's copies (what a shell might also set) lose.
      password = "credential-secret";
      sandbox_.writeFile("credentials/kivo_initial-password", password + "\n");
      sandbox_.writeFile("credentials/kivo_metrics-token", token);
      settings["CREDENTIALS_DIRECTORY"] = credentials;
      settings["KIVO_METRICS_TOKEN"] = "environment-token-that-loses-0123456789";
    } else {
      settings["KIVO_METRICS_TOKEN"] = token;
    }
    const std::uint16_t port = freePort();
    ServeProcess p({"--port", std::to_string(port)}, settings);
    EXPECT_EQ(requestWhenUp(port, "127.0.0.1", "/api/status").status, 401u);
    Client c1(port, Transport::Tls, "127.0.0.1");
    ASSERT_EQ(c1.request("POST", "/auth/login", "{\"password\":\"" + password + "\"}").status,
              200u);
    EXPECT_EQ(c1.request("GET", "/api/status").status, 200u);
    EXPECT_EQ(c1.request("GET", "/metrics", "", {{"Authorization", "Bearer " + token}}).status,
              200u);
    const std::string utilityEnv = sandbox_.readFile("utility-env");
    EXPECT_NE(utilityEnv.find("KIVO_TLS_DIR="), std::string::npos) << utilityEnv;
    std::vector<int> servers;
    for (int i = 0; i < 1000 && (servers = licenseServers()).empty(); ++i)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(servers.size(), 1u);
    const std::string childEnv = environmentOf(servers[0]);
    const std::string ownEnv = environmentOf(p.pid());
    EXPECT_NE(childEnv.find("KIVO_TLS_DIR="), std::string::npos) << "environment not readable";
    EXPECT_NE(ownEnv.find("KIVO_TLS_DIR="), std::string::npos) << "environment not readable";
    for (const std::string& secret :
         {std::string("KIVO_INITIAL_PASSWORD"), std::string("first-secret"),
          std::string("KIVO_METRICS_TOKEN"), token, settings["KIVO_METRICS_TOKEN"]}) {
      EXPECT_EQ(childEnv.find(secret), std::string::npos) << secret;
      EXPECT_EQ(utilityEnv.find(secret), std::string::npos) << secret;
      EXPECT_EQ(ownEnv.find(secret), std::string::npos) << secret;
    }
    ::kill(p.pid(), SIGKILL);
    p.wait();
    waitForNoLicenseServer();
  }
}

TEST_F(Serve, AShortMetricsTokenRefusesTheStart) {
  auto settings = env();
  settings["KIVO_METRICS_TOKEN"] = std::string(31, 'k');
  ServeProcess p({"--port", std::to_string(freePort())}, settings);
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.output(),
            "Unable to initialize API web server: KIVO_METRICS_TOKEN must be at least 32 "
            "characters long");
  EXPECT_TRUE(licenseServers().empty());
}

TEST_F(Serve, AClosedStandardOutputDoesNotEndTheService) {
  const std::uint16_t port = freePort();
  // `kivo serve | head -c 700`: the start message and the license server's
  // first lines fit; every status report after that writes to a closed pipe.
  ServeProcess p({"--port", std::to_string(port)}, env(), {.readLimit = 700});
  requestWhenUp(port, "127.0.0.1", "/");
  Client c(port, Transport::Tls, "127.0.0.1");
  ASSERT_EQ(c.request("POST", "/auth/login", R"({"password":"first-secret"})").status, 200u);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const HttpResult r = c.request("GET", "/api/status");
    EXPECT_EQ(r.status, 200u) << r.body;
  }
  EXPECT_TRUE(p.running());
  EXPECT_EQ(licenseServers().size(), 1u);
  EXPECT_LE(p.output().size(), 700u);
}

TEST_F(Serve, FailedLoginsHoldUpOnlyTheirOwnAddress) {
  const std::uint16_t port = freePort();
  ServeProcess p({"--port", std::to_string(port)}, env());
  requestWhenUp(port, "::1", "/");
  const auto login = [&](const std::string& host, const std::string& password) {
    return Client(port, Transport::Tls, host)
        .request("POST", "/auth/login", "{\"password\":\"" + password + "\"}");
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("::1", "wrong").status, 401u);
  // Waits grow with every failure, so the guesses soon meet one, however
  // slowly they come.
  HttpResult held;
  for (int i = 0; i < 10 && held.status != 429; ++i) held = login("::1", "wrong");
  EXPECT_EQ(held.status, 429u);
  EXPECT_FALSE(held.header("Retry-After").empty());
  EXPECT_EQ(login("127.0.0.1", "first-secret").status, 200u);
}

}  // namespace
}  // namespace kivo::test

namespace kivo::test {
namespace {

// A port of the range these tests may use that nothing listens on now.
std::uint16_t portInRange() {
  for (std::uint16_t port = 24500; port < 24600; ++port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(s);
    if (free) return port;
  }
  return freePort();
}

// `kivo user` changes the file while the service runs: the service applies
// each change at the account's next request, without a restart.
TEST_F(Serve, AccountChangesFromTheShellApplyWithoutARestart) {
  const std::string accounts = sandbox_.root() + "/var/lib/kivo/accounts";
  std::filesystem::remove(accounts);
  const auto user = [](const std::vector<std::string>& args, const std::string& input = "") {
    std::string line = "printf '%s' \"$INPUT\" | \"$KIVO\" user";
    for (const auto& a : args) line += " '" + a + "'";
    return runProgram({"/bin/sh", "-c", line}, {{"INPUT", input}, {"KIVO", KIVO_BIN}}).status;
  };
  ASSERT_EQ(user({"add", "vera", "--role", "viewer"}, "long enough\n"), 0);
  const std::uint16_t port = portInRange();
  ServeProcess p({"--port", std::to_string(port), "--sample-interval", "0"}, env());
  ASSERT_EQ(requestWhenUp(port, "127.0.0.1", "/api/status").status, 401u) << p.errors();
  const std::string login = R"({"user":"vera","password":"long enough"})";
  Client c(port);
  ASSERT_EQ(c.request("POST", "/auth/login", login).status, 200u);
  EXPECT_EQ(c.request("GET", "/api/me").body, "{\"user\":\"vera\",\"role\":\"viewer\"}\n");
  EXPECT_EQ(c.request("POST", "/api/reread").status, 403u);

  ASSERT_EQ(user({"role", "vera", "operator"}), 0);
  EXPECT_EQ(c.request("GET", "/api/me").status, 401u);
  ASSERT_EQ(c.request("POST", "/auth/login", login).status, 200u);
  EXPECT_EQ(c.request("GET", "/api/me").body, "{\"user\":\"vera\",\"role\":\"operator\"}\n");

  ASSERT_EQ(user({"remove", "vera"}), 0);
  EXPECT_EQ(c.request("GET", "/api/me").status, 401u);
  EXPECT_EQ(c.request("POST", "/auth/login", login).status, 401u);
  (void)p.stop(SIGTERM);
  std::filesystem::remove(accounts);
}

}  // namespace
}  // namespace kivo::test
