// Notices through the real server, to real receivers on loopback that the
// test starts: a mail relay (aiosmtpd, STARTTLS and a login) and webhook
// receivers that answer, redirect, refuse or hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "api/notifications.hpp"
#include "notify/curl_library.hpp"
#include "notify/notifier.hpp"
#include "store/store.hpp"
#include "support/receiver.hpp"
#include "support/test_server.hpp"
#include "util/process.hpp"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// The server is given this token, and the requests for /metrics send it as their bearer token.
constexpr const char* kToken = "notify-test-metrics-token-0123456789";

// A port nothing listens on.
int closedPort() {
  // The port stays 0 in the zeroed address, so bind() lets the system pick a free one, and
  // getsockname() reads back which. The socket never listens and is closed before the number is
  // returned, so a connection to it is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The search goes on one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Throws if the key is missing or its value isn't a string, which fails the test at that point.
std::string str(const bj::value& v, std::string_view key) {
  return std::string(v.at(key).as_string());
}

// A running appliance with the notifier wired as `serve` wires it, its
// state and settings in the sandbox, and short back-off.
class Appliance {
 public:
  // The time limit bounds a single send. The state directory is created inside the initializer of
  // store_, because the store opens its file there, before this body runs.
  explicit Appliance(std::chrono::seconds timeLimit = 10s)
      : stateDir_(fs::temp_directory_path() /
                  ("kivo-notify-" + std::to_string(::getpid()) + "-" + std::to_string(++count_))),
        store_((fs::create_directories(stateDir_), (stateDir_ / "kivo.db").string())) {
    notify::NotifierOptions o;
    o.settingsPath = stateDir_ / "notifications.json";
    o.statePath = stateDir_ / "notifications-state.json";
    o.appliance = {"appliance.test", "https://appliance.test:5050/"};
    o.timeLimit = timeLimit;
    // Short waits let a test see a retry within seconds: the first comes after 1s and later ones
    // after at most 2s.
    o.firstRetry = 1s;
    o.longestRetry = 2s;
    o.giveUpAfter = 600s;
    // The callback holds the address of store_, so the store has to live longer than the notifier.
    o.attempted = api::reportDelivery(&store_);
    auto made = notify::Notifier::New(std::move(o));
    // A constructor can't return the error, so it is thrown and the test fails with its text.
    if (!made) throw std::runtime_error(made.error().message());
    notifier_ = std::move(*made);
    // The server is handed plain pointers to the store and the notifier and owns neither.
    server_ = std::make_unique<TestServer>(TestServerOptions{.startLicenseServer = true,
                                                             .metricsToken = kToken,
                                                             .store = &store_,
                                                             .notifier = notifier_.get()});
  }
  ~Appliance() {
    // The order matters: the server points to the notifier and the store, and the notifier's
    // callback points to the store, so each goes before what it uses. The store itself is closed
    // after this body, when the members are destroyed.
    server_.reset();
    notifier_.reset();
    std::error_code ec;
    // With an error code the removal can't throw out of the destructor; a directory left over
    // doesn't fail the test.
    fs::remove_all(stateDir_, ec);
  }

  TestServer& srv() { return *server_; }
  notify::Notifier& notifier() { return *notifier_; }
  const fs::path& stateDir() const { return stateDir_; }

  // One sample, as the sampler hands it over, taken `later` from now.
  void sample(std::chrono::seconds later = 0s) {
    auto status = srv().service().Status({});
    ASSERT_TRUE(status) << status.error().message();
    auto o = api::observationOf(srv().server(), *status);
    // The sample is dated ahead instead of waiting: sample(16min) makes a condition first seen by
    // sample() look 16 minutes old.
    o.at += later;
    notifier().observe(std::move(o));
  }

  // The trail's notify rows.
  std::vector<bj::value> trail(Client& c) {
    std::vector<bj::value> out;
    // Asks for up to 1000 events because the trail also holds other actions, which the loop drops.
    auto r = c.request("GET", "/api/activity?limit=1000");
    const bj::value answer = bj::parse(r.body);
    for (const auto& e : answer.at("events").as_array())
      if (str(e, "action") == "notify") out.push_back(e);
    return out;
  }

 private:
  // Together with the process id this gives each Appliance a directory of its own, also when
  // several run in one process.
  static inline int count_ = 0;
  // Members are initialized in the order declared here. stateDir_ has to come before store_, which
  // opens a file in it, and both before the notifier and the server that rely on them.
  fs::path stateDir_;
  store::Store store_;
  std::unique_ptr<notify::Notifier> notifier_;
  std::unique_ptr<TestServer> server_;
};

// Cuts the current time down to the start of its day in UTC and adds whole days; the first 10
// characters of the timestamp are the date, as in 2026-12-11.
std::string dateIn(int days) {
  const auto d = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) +
                 std::chrono::days(days);
  return util::rfc3339(std::chrono::sys_seconds(d)).substr(0, 10);
}

// A license within its expiry window, a product at its limit and a stopped
// license server each reach the mail relay and the webhook once, and their
// end once.
TEST(Notices, ReachMailAndWebhookOnceAndTheirEndOnce) {
  Appliance a;
  TestServer& srv = a.srv();
  // The one self-signed certificate is used at both ends: the relay serves it, and the settings
  // list it under ca_certificates, so that the STARTTLS connection can be verified.
  const PemPair cert = makeSelfSigned();
  const fs::path certDir = a.stateDir() / "relay";
  fs::create_directories(certDir);
  std::ofstream(certDir / "relay.crt") << cert.cert;
  std::ofstream(certDir / "relay.key") << cert.key;
  // The login given to the relay has to match user and password in the settings below, and the
  // secret given to the hook has to match the webhook's.
  Receiver relay("smtp_receiver.py",
                 {certDir / "relay.crt", certDir / "relay.key", "kivo", "mail-pass"});
  Receiver hook("webhook_receiver.py", {"ok", "hook-secret"});

  Client c = srv.login();
  bj::object settings{{"email",
                       {{"server", "127.0.0.1"},
                        {"port", relay.port()},
                        {"security", "starttls"},
                        {"user", "kivo"},
                        {"password", "mail-pass"},
                        {"from", "kivo@appliance.test"},
                        {"to", bj::array{"admin@site.test", "desk@site.test"}}}},
                      {"webhooks", bj::array{{{"url", hook.url()}, {"secret", "hook-secret"}}}},
                      {"rules", {{"at_limit_minutes", 15}}},
                      {"ca_certificates", cert.cert}};
  // The channels are saved before the first sample; the notices that follow need somewhere to go.
  auto put = c.request("PUT", "/api/notifications", bj::serialize(settings));
  ASSERT_EQ(put.status, 200u) << put.body;

  // cad has a single seat and ends in ten days, so it can meet both license rules. cam is
  // permanent with free seats and must stay silent: the expected list has no room for a notice
  // about it.
  srv.sandbox().writeFile("usr/brivex/licenses/site.lic",
                          "LICENSE cad v203012.31 count 1 exp " + dateIn(10) +
                              "\nLICENSE cam v203012.31 count 5 permanent\n");
  ASSERT_EQ(c.request("POST", "/api/reread").status, 200u);
  // Takes the only seat of cad, which puts the product at its limit with 1 of 1 in use.
  ASSERT_EQ(srv.sandbox().standinUtil({"standin", "checkout", "cad", "ws1"}).status, 0);

  a.sample();       // expiring: at once; at the limit: pending
  a.sample(16min);  // at the limit for long enough
  ASSERT_EQ(c.request("POST", "/api/shutdown").status, 200u);
  // The shutdown request may return before the process has gone, and a sample taken too early
  // would still show a running server.
  ASSERT_TRUE(waitFor([&] { return !srv.service().running(); }));
  // The first sample that sees the server down only starts its one-minute wait; the next one, two
  // minutes later, fires.
  a.sample(17min);
  a.sample(19min);  // down for its minute, as an administrator left it
  ASSERT_EQ(c.request("POST", "/api/startup").status, 200u);
  // Running is not enough: the server must also answer with its host name, or the last sample
  // might not show the licenses as they are.
  ASSERT_TRUE(waitFor([&] {
    auto s = srv.service().Status({});
    return s && !s->RLMHost.empty();
  }));
  // Without an expiry and with five seats, cad is neither expiring nor at its limit, whoever still
  // holds a seat.
  srv.sandbox().writeFile("usr/brivex/licenses/site.lic",
                          "LICENSE cad v203012.31 count 5 permanent\n");
  ASSERT_EQ(c.request("POST", "/api/reread").status, 200u);
  a.sample(20min);  // all three end

  // A multiset, because a notice sent twice must make the comparison fail, where a set would hide
  // it.
  const std::multiset<std::string> want = {
      "license-expiring firing",   "license-expiring resolved",  "product-at-limit firing",
      "product-at-limit resolved", "license-server-down firing", "license-server-down resolved"};
  // Waits for at least the expected number on both channels, so that extra messages don't keep it
  // waiting; the comparisons further down are exact and would show them.
  ASSERT_TRUE(waitFor([&] {
    return relay.items("msg").size() >= want.size() && hook.items("req").size() >= want.size();
  })) << relay.items("msg").size()
      << " mails, " << hook.items("req").size() << " posts";

  std::multiset<std::string> mailed, posted;
  for (const auto& m : relay.items("msg")) {
    EXPECT_TRUE(m.at("tls").as_bool());
    EXPECT_TRUE(m.at("authenticated").as_bool());
    EXPECT_EQ(str(m, "from"), "kivo@appliance.test");
    // One mail carries both recipients. A mail for each of them would double the count as well.
    EXPECT_EQ(m.at("to").as_array().size(), 2u);
    const std::string text = str(m, "text");
    for (const char* header : {"Date: ", "\nMessage-ID: <", "\nSubject: [kivo appliance.test] "})
      EXPECT_NE(text.find(header), std::string::npos) << header << " in " << text;
    EXPECT_NE(text.find("Console: https://appliance.test:5050/"), std::string::npos) << text;
    // Both labels are 8 characters long with their line feed, so the value starts at offset 8 and
    // runs to the carriage return that ends its line. Event and state are then joined the way the
    // expected list writes them.
    const auto event = text.find("\nEvent: "), state = text.find("\nState: ");
    ASSERT_NE(event, std::string::npos);
    ASSERT_NE(state, std::string::npos);
    mailed.insert(text.substr(event + 8, text.find('\r', event + 1) - event - 8) + " " +
                  text.substr(state + 8, text.find('\r', state + 1) - state - 8));
    if (text.find("Event: license-expiring") != std::string::npos &&
        text.find("State: firing") != std::string::npos) {
      // The date must match the one written into the license file, which is also ten days from
      // today.
      EXPECT_NE(text.find("Subject: [kivo appliance.test] License of cad 203012.31 expires on " +
                          dateIn(10)),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("days_left: "), std::string::npos) << text;
    }
    if (text.find("Event: license-server-down") != std::string::npos &&
        text.find("State: firing") != std::string::npos) {
      EXPECT_NE(text.find("stopped by an administrator"), std::string::npos) << text;
    }
  }
  for (const auto& r : hook.items("req")) {
    // The receiver sets this after checking the signature with the secret it was started with.
    EXPECT_TRUE(r.at("signature_ok").as_bool());
    EXPECT_EQ(str(r.at("headers"), "content-type"), "application/json");
    const bj::value body = bj::parse(str(r, "body"));
    EXPECT_EQ(str(body, "appliance"), "appliance.test");
    // The body carries the same sentence under both names, text and summary, and the two must not
    // drift apart.
    EXPECT_EQ(str(body, "text"), str(body, "summary"));
    EXPECT_TRUE(body.at("details").is_object());
    // Twenty characters are a UTC time in whole seconds, such as 2026-12-01T00:00:00Z; a fraction
    // or a numeric offset would make it longer.
    EXPECT_EQ(str(body, "at").size(), 20u) << str(body, "at");
    posted.insert(str(body, "event") + " " + str(body, "state"));
  }
  EXPECT_EQ(mailed, want);
  EXPECT_EQ(posted, want);

  // Each delivery is in the trail as it went.
  const auto rows = a.trail(c);
  // Six notices over two channels make 12 rows. A retry would add a row, so this also shows that
  // each one went out at the first attempt.
  EXPECT_EQ(rows.size(), 2 * want.size());
  for (const auto& row : rows) EXPECT_EQ(str(row, "outcome"), "ok") << bj::serialize(row);
  auto metrics =
      srv.request("GET", "/metrics", "", {{"Authorization", std::string("Bearer ") + kToken}});
  EXPECT_NE(metrics.body.find("kivo_notifications_sent_total{channel=\"email\"} 6"),
            std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("kivo_notifications_sent_total{channel=\"webhook\"} 6"),
            std::string::npos);
}

// A webhook that refuses and one that hangs: both retried, each failure in
// the trail and the metrics, and the sign-in answered while a send hangs.
TEST(Notices, FailuresAreRetriedShownAndNeverHoldTheSignIn) {
  Appliance a(10s);
  TestServer& srv = a.srv();
  Receiver hang("webhook_receiver.py", {"hang"});
  // Nothing accepts connections on this port, so this webhook fails at once, while the other one
  // connects and then gets no answer.
  const int refused = closedPort();
  Client c = srv.login();
  bj::object settings{
      {"webhooks", bj::array{{{"url", "http://127.0.0.1:" + std::to_string(refused) + "/hook"}},
                             {{"url", hang.url()}}}}};
  ASSERT_EQ(c.request("PUT", "/api/notifications", bj::serialize(settings)).status, 200u);

  a.sample();  // the license server is running: nothing to tell
  ASSERT_EQ(c.request("POST", "/api/shutdown").status, 200u);
  ASSERT_TRUE(waitFor([&] { return !srv.service().running(); }));
  a.sample();
  // Two minutes after the sample before it, past the one-minute wait, so this is the sample that
  // fires and starts the sends.
  a.sample(2min);

  // The sender is inside the hanging send; a sign-in does not wait for it.
  ASSERT_TRUE(waitFor([&] { return hang.has("conn-1"); }));
  Client other = srv.client();
  auto login = other.request("POST", "/auth/login", "{\"password\":\"" + srv.password() + "\"}");
  EXPECT_EQ(login.status, 200u) << login.body;
  // The receiver notes closed-1 when the sender drops the connection. If that is not there yet,
  // the sign-in was answered while the send was still hanging.
  EXPECT_FALSE(hang.has("closed-1")) << "the sign-in was answered only after the send gave up";

  // The refused one is tried again (after its short back-off) and so is the
  // one that hung, once its time limit has passed.
  ASSERT_TRUE(waitFor(
      [&] {
        // The two webhooks share an address and differ only in the port, so the rows are told
        // apart by the port in their target.
        int refusedRows = 0, hungRows = 0;
        for (const auto& row : a.trail(c)) {
          if (str(row, "outcome") != "failed") continue;
          const std::string target = str(row, "target");
          if (target.find(std::to_string(refused)) != std::string::npos) ++refusedRows;
          if (target.find(std::to_string(hang.port())) != std::string::npos) ++hungRows;
        }
        // Two refusals prove a retry. For the hanging one, a single row is enough to show that the
        // time limit ended the send.
        return refusedRows >= 2 && hungRows >= 1;
      },
      120s));
  for (const auto& row : a.trail(c)) {
    // rfind() with position 0 tests for a prefix: each row names the channel, the event and then
    // the webhook's address.
    EXPECT_EQ(str(row, "target").rfind("webhook license-server-down 127.0.0.1:", 0), 0u)
        << bj::serialize(row);
    EXPECT_FALSE(str(row, "reason").empty());
  }
  auto metrics =
      srv.request("GET", "/metrics", "", {{"Authorization", std::string("Bearer ") + kToken}});
  const std::string failed = "kivo_notifications_failed_total{channel=\"webhook\"} ";
  const auto at = metrics.body.find(failed);
  ASSERT_NE(at, std::string::npos) << metrics.body;
  // stoi() reads the number right after the label and stops at the line's end. Two refusals and
  // one timeout make at least 3, and more retries may have been counted since the wait above.
  EXPECT_GE(std::stoi(metrics.body.substr(at + failed.size())), 3);
  EXPECT_NE(metrics.body.find("kivo_notifications_dropped_total 0"), std::string::npos);
  const bj::value state = bj::parse(c.request("GET", "/api/notifications").body);
  ASSERT_FALSE(state.at("deliveries").as_array().empty());
  // After an attempt that will be repeated, the console can see that the delivery isn't given up
  // yet.
  EXPECT_TRUE(state.at("deliveries").at(0).at("retrying").as_bool());
  EXPECT_EQ(str(state.at("firing").at(0), "event"), "license-server-down");
}

// "Send test" answers each channel's outcome; a redirect is a failure and
// is not followed.
TEST(Notices, TestSendAnswersEachChannel) {
  Appliance a;
  TestServer& srv = a.srv();
  Receiver ok("webhook_receiver.py", {"ok"});
  Receiver redirect("webhook_receiver.py", {"redirect"});
  Client c = srv.login();
  // With no channel set up there is nothing to test, which is answered as a bad request and not as
  // an empty list of results.
  EXPECT_EQ(c.request("POST", "/api/notifications/test").status, 400u);
  bj::object settings{{"webhooks", bj::array{{{"url", ok.url()}}, {{"url", redirect.url()}}}}};
  ASSERT_EQ(c.request("PUT", "/api/notifications", bj::serialize(settings)).status, 200u);
  auto r = c.request("POST", "/api/notifications/test");
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto results = bj::parse(r.body).at("results").as_array();
  // The results come in the order of the webhooks in the settings, and the checks below rely on
  // it: 0 is the one that answers, 1 the one that redirects.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(str(results[0], "outcome"), "ok");
  EXPECT_EQ(str(results[1], "outcome"), "failed");
  // The reason must carry the status the receiver gave, so that an administrator can tell a
  // redirect from a dead address.
  EXPECT_NE(str(results[1], "reason").find("302"), std::string::npos) << str(results[1], "reason");
  ASSERT_EQ(ok.items("req").size(), 1u);
  EXPECT_EQ(str(bj::parse(str(ok.items("req")[0], "body")), "event"), "test");
  // This webhook was set up without a secret, so there is nothing to sign with and the header must
  // be absent, not empty.
  EXPECT_FALSE(ok.items("req")[0].at("headers").as_object().contains("x-kivo-signature"));
}

// A notifier of its own over a state folder, as `serve` makes it, with
// short back-off and no web server.
struct QueueFolder {
  // The folder outlives the notifiers started on it, and that is how a restart is played: one
  // notifier is destroyed and the next finds its files.
  QueueFolder()
      : dir(fs::temp_directory_path() /
            ("kivo-queue-" + std::to_string(::getpid()) + "-" + std::to_string(++count))) {
    fs::create_directories(dir);
  }
  ~QueueFolder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path queueFile() const { return dir / "notifications-queue.json"; }
  // Goes through the notifier's own parser and writer, so the file has the form that a start
  // expects. Call it before start(), which is given the path of this file.
  void webhookTo(const std::string& url) const {
    auto s =
        notify::parseSettings(bj::serialize(bj::object{{"webhooks", bj::array{{{"url", url}}}}}));
    ASSERT_TRUE(s) << s.error().message();
    // saveSettings() returns an error value that tests as false when the file was written.
    ASSERT_FALSE(notify::saveSettings(dir / "notifications.json", *s));
  }
  std::unique_ptr<notify::Notifier> start(
      std::function<void(const notify::Delivery&)> attempted = {}) const {
    notify::NotifierOptions o;
    o.settingsPath = dir / "notifications.json";
    o.statePath = dir / "notifications-state.json";
    // The queue file is what carries undelivered notices over a restart; the Appliance class above
    // leaves this path unset.
    o.queuePath = queueFile();
    o.appliance = {"appliance.test", "https://appliance.test:5050/"};
    o.timeLimit = 10s;
    o.firstRetry = 1s;
    o.longestRetry = 2s;
    o.attempted = std::move(attempted);
    auto made = notify::Notifier::New(std::move(o));
    if (!made) throw std::runtime_error(made.error().message());
    return std::move(*made);
  }
  // Finds the damaged queue files that were moved away, by the start of their name; what follows
  // corrupt- differs from file to file.
  std::vector<fs::path> setAside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind("notifications-queue.json.corrupt-", 0) == 0)
        out.push_back(e.path());
    return out;
  }
  static inline int count = 0;
  fs::path dir;
};

// The license server seen down for two minutes: one notice.
void serverDown(notify::Notifier& n) {
  // The first sample only starts the wait for a stopped server, and the second, dated two minutes
  // later without any sleeping, is past it. The time is cut to whole seconds to fit the field.
  notify::Observation o;
  o.at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  o.serverRunning = false;
  n.observe(o);
  o.at += 2min;
  n.observe(o);
}

// Deliveries told by a notifier, from its sending thread.
struct Told {
  // The callback keeps a pointer to this object, so a Told must be declared before the notifier
  // that uses it; it is then destroyed after it.
  std::function<void(const notify::Delivery&)> hook() {
    return [this](const notify::Delivery& d) {
      std::lock_guard lock(mu);
      all.push_back(d);
    };
  }
  std::vector<notify::Delivery> get() {
    // Hands out a copy made under the lock, so that the test can look through it while the sending
    // thread adds more.
    std::lock_guard lock(mu);
    return all;
  }
  std::mutex mu;
  std::vector<notify::Delivery> all;
};

// A notice still to be retried when kivo stops is sent by the next start,
// once, with its attempts counted on; nothing of it is left for a third.
TEST(NoticeQueue, ARestartNeitherLosesNorRepeatsANotice) {
  // The port has no listener during the first run, which makes the first attempt fail, and gets
  // one before the second run, at the same address that the queued notice holds.
  QueueFolder folder;
  const int port = closedPort();
  folder.webhookTo("http://127.0.0.1:" + std::to_string(port) + "/hook");
  {
    // The inner block ends the first notifier, as a stop of the service would, while its notice is
    // still in the queue.
    Told told;
    auto n = folder.start(told.hook());
    serverDown(*n);
    // Both conditions are needed: the attempt has been reported, and its notice still counts as
    // queued for another try.
    ASSERT_TRUE(waitFor([&] {
      const auto t = told.get();
      return !t.empty() && n->counts().queued == 1;
    }));
    EXPECT_EQ(told.get().front().outcome, "failed");
    EXPECT_FALSE(told.get().front().final);
  }
  struct stat st {};
  ASSERT_EQ(::stat(folder.queueFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "webhook addresses may hold a token";
  EXPECT_NE(slurp(folder.queueFile()).find("license-server-down"), std::string::npos);

  // Started on the port that refused before, since the queued notice goes to the address it was
  // made for.
  Receiver hook("webhook_receiver.py", {"ok:" + std::to_string(port)});
  {
    Told told;
    auto n = folder.start(told.hook());
    ASSERT_TRUE(waitFor([&] { return hook.items("req").size() == 1; }));
    // The request reaches the receiver before the sender has noted the outcome, so this waits
    // until the notice is gone from the count and from the file as well.
    ASSERT_TRUE(waitFor([&] {
      return n->counts().queued == 0 &&
             slurp(folder.queueFile()).find("license-server-down") == std::string::npos;
    }));
    const auto t = told.get();
    // This Told has seen the second run alone: one delivery, numbered 2 or higher because the
    // attempts of the first run were read back from the queue.
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].outcome, "ok") << t[0].reason;
    EXPECT_GE(t[0].attempt, 2);
    EXPECT_EQ(str(bj::parse(str(hook.items("req")[0], "body")), "event"), "license-server-down");
  }
  // The third run starts with an empty queue and is stopped again, and the receiver must still
  // have just the one request.
  auto third = folder.start();
  EXPECT_EQ(third->counts().queued, 0u);
  third.reset();
  EXPECT_EQ(hook.items("req").size(), 1u);
  EXPECT_TRUE(folder.setAside().empty());
}

// What a start makes of the file it finds: notices within their 24 hours
// are kept, older ones dropped, and a damaged file is reported once and set
// aside while the notifier starts empty.
TEST(NoticeQueue, AStartKeepsWhatIsInTimeAndSetsADamagedFileAside) {
  const std::int64_t now =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
          .time_since_epoch()
          .count();
  // One notice first tried `age` seconds ago and not due for an hour, so
  // the start does not send it.
  auto queued = [now](std::int64_t age, const std::string& channel = "webhook") {
    // The age sets both the first try and the notice's own time. With the next try an hour away
    // nothing is sent during the test, so the count shows what the start itself kept.
    return bj::serialize(bj::object{
        {"version", 1},
        {"notices", bj::array{bj::object{{"channel", channel},
                                         {"url", "http://127.0.0.1:1/hook"},
                                         {"attempts", 3},
                                         {"first_try", now - age},
                                         {"next_try", now + 3600},
                                         {"notice", bj::object{{"event", "license-server-down"},
                                                               {"state", "firing"},
                                                               {"at", now - age},
                                                               {"summary", "down"},
                                                               {"details", bj::array{}}}}}}}});
  };
  struct Case {
    std::string name;
    std::string text;
    std::size_t queued;
    bool damaged;
  };
  // The limit is 86400 seconds: an age of 23 hours is 82800 and is kept, 25 hours is 90000 and is
  // dropped. Being too old is no damage, so that file is not set aside. One notice with an unknown
  // channel makes the whole file count as damaged.
  const std::vector<Case> cases{
      {"within its 24 hours", queued(23 * 3600), 1, false},
      {"past its 24 hours", queued(25 * 3600), 0, false},
      {"not JSON", "{\"notices\": [", 0, true},
      {"no notices", "[]", 0, true},
      {"an unknown channel", queued(60, "pager"), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueFolder folder;
    folder.webhookTo("http://127.0.0.1:1/hook");
    { std::ofstream(folder.queueFile()) << c.text; }
    // The capture starts before the notifier does and ends after it has stopped, so the report is
    // caught whenever in its life it is written. The queue count has to be read in between, while
    // the notifier still exists.
    testing::internal::CaptureStderr();
    auto n = folder.start();
    const std::size_t queuedNow = n->counts().queued;
    n.reset();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(queuedNow, c.queued);
    EXPECT_EQ(count(err, "is damaged"), c.damaged ? 1u : 0u) << err;
    const auto aside = folder.setAside();
    ASSERT_EQ(aside.size(), c.damaged ? 1u : 0u);
    if (c.damaged) {
      // The file is moved as it was, byte for byte, so that its content can still be examined.
      EXPECT_EQ(slurp(aside[0]), c.text);
    }
    // The file left behind holds just what the notifier kept.
    const bj::value kept = bj::parse(slurp(folder.queueFile()));
    // Also after damage the queue file is there and valid again, with an empty list of notices.
    EXPECT_EQ(kept.at("notices").as_array().size(), c.queued);
  }
}

// Secrets never come back; sent back as shown they keep their value; the
// file holds them, readable by the service alone.
TEST(NotificationSettings, SecretsStayOnTheAppliance) {
  Appliance a;
  Client c = a.srv().login();
  // Both secrets end in secret-1, so the single search below finds either of them in an answer.
  bj::object settings{{"email",
                       {{"server", "relay.site.test"},
                        {"port", 465},
                        {"security", "tls"},
                        {"user", "kivo"},
                        {"password", "mail-secret-1"},
                        {"from", "kivo@site.test"},
                        {"to", bj::array{"admin@site.test"}}}},
                      {"webhooks", bj::array{{{"url", "https://chat.site.test/hook/1"},
                                              {"secret", "hook-secret-1"}}}}};
  auto put = c.request("PUT", "/api/notifications", bj::serialize(settings));
  ASSERT_EQ(put.status, 200u) << put.body;
  // The reply to the PUT is held to the same rule as the GET: neither may show a secret.
  for (const auto& answer : {put.body, c.request("GET", "/api/notifications").body}) {
    EXPECT_EQ(answer.find("secret-1"), std::string::npos) << answer;
    const bj::value shown = bj::parse(answer).at("settings");
    // The value true stands in for a secret that is set: the console learns that there is one, but
    // not what it is.
    EXPECT_EQ(shown.at("email").at("password"), true);
    EXPECT_EQ(shown.at("webhooks").at(0).at("secret"), true);
    // The request held no rules and no repeat time, so these are the defaults filled in: 30 days
    // and 24 hours.
    EXPECT_EQ(shown.at("rules").at("expiry_days"), 30);
    EXPECT_EQ(shown.at("repeat_hours"), 24);
  }
  // The console sends back what it was shown, with one change of its own.
  bj::value shown = bj::parse(put.body).at("settings");
  // The port alone changes. The password and the webhook's secret go back as true, and saving must
  // read that as keeping the stored value, not as a new one.
  shown.at("email").as_object()["port"] = 2465;
  ASSERT_EQ(c.request("PUT", "/api/notifications", bj::serialize(shown)).status, 200u);
  const fs::path file = a.stateDir() / "notifications.json";
  const std::string saved = slurp(file);
  EXPECT_NE(saved.find("mail-secret-1"), std::string::npos);
  EXPECT_NE(saved.find("hook-secret-1"), std::string::npos);
  // The new port proves that the file was really rewritten; without it, the secrets could simply
  // be left from the first save.
  EXPECT_NE(saved.find("2465"), std::string::npos);
  // Compared with the full set of permission bits, so any access for group or others fails the
  // test, and so does an execute bit.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Without a session nothing is shown.
  EXPECT_EQ(a.srv().request("GET", "/api/notifications").status, 401u);
}

TEST(NotificationSettings, BadFieldsAreNamed) {
  Appliance a;
  Client c = a.srv().login();
  // A complete, valid mail setup. Most mail cases add one of its keys a second time with a bad
  // value, and count on the later value being used, so that the named field is the only thing
  // wrong.
  const std::string mail =
      R"("server":"relay.test","port":25,"security":"none","from":"k@a.test","to":["b@a.test"])";
  struct Bad {
    std::string body;
    std::string field;
  };
  // The field is given as a path with indexes from 0: where the second of two webhooks is bad, the
  // answer must name webhooks[1].url. The recipient with a line break has to be refused because
  // the break would otherwise end the address and start another line in the mail dialogue.
  const std::vector<Bad> cases = {
      {"[]", "settings"},
      {"{\"email\":{" + mail + ",\"port\":0}}", "email.port"},
      {"{\"email\":{" + mail + ",\"security\":\"ssl\"}}", "email.security"},
      {"{\"email\":{" + mail + ",\"server\":\"relay/../x\"}}", "email.server"},
      {"{\"email\":{" + mail + ",\"to\":[]}}", "email.to"},
      {"{\"email\":{" + mail + ",\"to\":[\"a@b\\r\\nRCPT TO:<x@y>\"]}}", "email.to"},
      {"{\"email\":{" + mail + ",\"from\":\"nobody\"}}", "email.from"},
      {R"({"webhooks":[{"url":"ftp://x.test/"}]})", "webhooks[0].url"},
      {R"({"webhooks":[{"url":"file:///etc/passwd"}]})", "webhooks[0].url"},
      {R"({"webhooks":[{"url":"https://x.test/"},{"url":"gopher://x"}]})", "webhooks[1].url"},
      {R"({"rules":{"expiry_days":-1}})", "rules.expiry_days"},
      {R"({"rules":{"guessing":"yes"}})", "rules.guessing"},
      {R"({"repeat_hours":1.5})", "repeat_hours"},
      {R"({"ca_certificates":"not a certificate"})", "ca_certificates"},
  };
  for (const auto& bad : cases) {
    auto r = c.request("PUT", "/api/notifications", bad.body);
    EXPECT_EQ(r.status, 400u) << bad.body;
    // The answer must begin with the field and a colon; finding the name somewhere in the text
    // would not do.
    EXPECT_EQ(r.body.rfind(bad.field + ": ", 0), 0u) << bad.body << " -> " << r.body;
  }
  // Nothing was saved by any of them.
  EXPECT_FALSE(fs::exists(a.stateDir() / "notifications.json"));
}

}  // namespace
}  // namespace kivo::test

// libcurl is loaded at the first send; a library that is missing, or that is
// not libcurl, is refused with the loader's own reason instead of a send
// through a null function.
TEST(CurlLibrary, ALibraryThatCannotServeIsNamed) {
  struct Case {
    const char* file;
    std::string named;
  };
  // The first library can't be opened, so the error names the file. The second exists but is the
  // math library, so loading fails at the first function it lacks, and the error names that
  // function.
  const std::vector<Case> cases = {
      {"libkivo-no-such-library.so.9", "libkivo-no-such-library.so.9"},
      {"libm.so.6", "curl_global_init"},
  };
  for (const auto& c : cases) {
    auto lib = kivo::notify::loadCurl(c.file);
    ASSERT_FALSE(lib) << c.file;
    EXPECT_NE(lib.error().message().find(c.named), std::string::npos) << lib.error().message();
  }
  // The counterpart to the refusals: the real library loads, and its functions can be called
  // through the pointers.
  auto real = kivo::notify::loadCurl("libcurl.so.4");
  ASSERT_TRUE(real) << real.error().message();
  EXPECT_NE(real->easyPerform, nullptr);
  EXPECT_STREQ(real->easyStrerror(CURLE_OK), "No error");
}
