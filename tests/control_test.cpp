#include "api/control.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "rlm/status.hpp"
#include "support/https_client.hpp"
#include "support/test_server.hpp"
#include "util/json_writer.hpp"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBoundary = "kivo-test-7f3a";
const Headers kFormType = {
    {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}};

std::string partHead(const std::string& field, const std::string& filename) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field +
         "\"" + (filename.empty() ? "" : "; filename=\"" + filename + "\"") +
         "\r\nContent-Type: application/octet-stream\r\n\r\n";
}

std::string form(const std::string& field, const std::string& filename,
                 const std::string& content) {
  return partHead(field, filename) + content + "\r\n--" + kBoundary + "--\r\n";
}

// Waits until the stand-in license server takes requests (a guard against
// hanging, not a speed check).
void waitListening(TestServer& srv) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms))
    if (srv.service().Log().read().find("listening on port") != std::string::npos) return;
  FAIL() << "license server never listened: " << srv.service().Log().read();
}

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  for (auto deadline = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms))
    if (done()) return true;
  return done();
}

std::vector<std::string> licenseFiles(TestServer& srv) {
  std::vector<std::string> names;
  for (const auto& n : srv.sandbox().licenseFiles())
    if (n != "passwd") names.push_back(n);
  return names;
}

void expectPlainError(const HttpResult& r, unsigned status, const std::string& text,
                      const std::string& what) {
  EXPECT_EQ(r.status, status) << what << ": " << r.body;
  EXPECT_EQ(r.body, text + "\n") << what;
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << what;
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
}

TEST(StatusEndpoint, StoppedRunningAndBroken) {
  {
    TestServer open({.requireAuth = false});
    const HttpResult r = open.request("GET", "/api/status");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    std::string hostid;  // the utility's text, line end included, as JSON
    util::appendJsonString(hostid, open.service().hostID());
    // The day of the appliance's calendar, which expiry dates are compared with.
    const std::string today = rlm::dayText(rlm::calendarDay(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())));
    EXPECT_EQ(r.body, R"({"auth_required":false,"today":")" + today + R"(","hostid":)" + hostid +
                          R"(,"hostname":"","port":0,"isv_port":0,"licenses":[],"in_use":[],)"
                          R"("errors":[]})"
                          "\n");
  }
  TestServer srv({.startLicenseServer = true});
  srv.sandbox().writeFile("usr/brivex/licenses/a.lic",
                          "LICENSE kivotest v203001.01 count 5 exp permanent\n");
  waitListening(srv);
  Client c = srv.login();
  ASSERT_EQ(c.request("POST", "/api/reread").status, 200u);
  HttpResult r = c.request("GET", "/api/status");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body.rfind(R"({"auth_required":true,"today":")", 0), 0u) << r.body;
  EXPECT_NE(r.body.find(R"("product":"kivotest")"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.back(), '\n');

  // A utility that hangs is killed at the time limit, and the client is told
  // so with a status it may retry after.
  srv.sandbox().setFault("rlmstat", "sleep_before=120");
  r = c.request("GET", "/api/status");
  srv.sandbox().clearFault("rlmstat");
  expectPlainError(r, 504, "the license server did not answer within 15 s", "stuck utility");
  EXPECT_EQ(c.request("GET", "/api/status").status, 200u);

  // The status utility cannot be run at all.
  fs::remove(srv.sandbox().binDir() + "/rlmutil");
  r = c.request("GET", "/api/status");
  expectPlainError(r, 500,
                   "fork/exec " + srv.sandbox().binDir() + "/rlmutil: No such file or directory",
                   "no utility");
}

// The same license line in two files: the license server serves both
// copies, but only one license was bought. The status names the problem and
// counts the license once, with the use of both copies.
TEST(StatusEndpoint, TheSameLicenseTwiceIsNamedAndCountedOnce) {
  TestServer srv({.startLicenseServer = true});
  const std::string line = "LICENSE sprocket v203001.01 count 3 exp permanent\n";
  srv.sandbox().writeFile("usr/brivex/licenses/1718000000.lic", line);
  // The second copy with other blanks and line ends, after a server line.
  srv.sandbox().writeFile("usr/brivex/licenses/1718000100.lic",
                          "HOST box 0a1b2c3d4e5f 5053\nLICENSE  sprocket\tv203001.01 count 3 "
                          "exp permanent\r\nLICENSE widget v203001.01 count 2 exp permanent\n");
  waitListening(srv);
  Client c = srv.login();
  ASSERT_EQ(c.request("POST", "/api/reread").status, 200u);
  for (const char* host : {"desk1", "desk2"}) {
    const Outcome o = srv.sandbox().standinUtil({"standin", "checkout", "sprocket", host});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
  }
  const HttpResult r = c.request("GET", "/api/status");
  ASSERT_EQ(r.status, 200u);
  const boost::json::object status = boost::json::parse(r.body).as_object();
  std::int64_t entries = 0, seats = 0, inUse = 0;
  for (const auto& l : status.at("licenses").as_array()) {
    if (l.at("product").as_string() != "sprocket") continue;
    ++entries;
    seats += l.at("count").as_int64();
    inUse += l.at("inuse").as_int64();
  }
  EXPECT_EQ(entries, 1) << r.body;
  EXPECT_EQ(seats, 3);
  EXPECT_EQ(inUse, 2);
  EXPECT_EQ(status.at("errors"),
            boost::json::array{"sprocket: the same license in 1718000000.lic and 1718000100.lic"})
      << r.body;
}

TEST(ControlEndpoints, StartShutdownRereadAndLog) {
  TestServer srv({.requireAuth = false});
  Sandbox& box = srv.sandbox();
  struct Step {
    const char* name;
    std::string fault;  // "command:content" for the stand-in, or ""
    const char* method;
    const char* target;
    unsigned status;
    std::string body;
  };
  const Step steps[] = {
      {"shutdown while stopped", "", "POST", "/api/shutdown", 200, "sent shutdown command"},
      {"reread while stopped", "", "POST", "/api/reread", 500, "exit status 1\n"},
      {"startup", "", "POST", "/api/startup", 200, "sent startup command"},
      {"startup again", "", "POST", "/api/startup", 500, "RLM is already running\n"},
      {"reread", "", "POST", "/api/reread", 200, "license files reread: "},
      {"reread printing nothing", "rlmreread:output=", "POST", "/api/reread", 200, ""},
      {"reread failing", "rlmreread:output=partial\nexit=1", "POST", "/api/reread", 500,
       "exit status 1\n"},
      {"reread killed", "rlmreread:signal=9", "POST", "/api/reread", 500, "signal: killed\n"},
      {"shutdown failing", "rlmdown:output=\nexit=1", "POST", "/api/shutdown", 500,
       "exit status 1\n"},
      {"shutdown", "", "POST", "/api/shutdown", 200, "sent shutdown command"},
  };
  for (const auto& s : steps) {
    if (std::string(s.name) == "reread") waitListening(srv);
    std::string command;
    if (!s.fault.empty()) {
      command = s.fault.substr(0, s.fault.find(':'));
      box.setFault(command, s.fault.substr(command.size() + 1));
    }
    const HttpResult r = srv.request(s.method, s.target);
    if (!command.empty()) box.clearFault(command);
    if (s.status != 200) {
      expectPlainError(r, s.status, s.body.substr(0, s.body.size() - 1), s.name);
      continue;
    }
    EXPECT_EQ(r.status, 200u) << s.name << ": " << r.body;
    EXPECT_EQ(r.body.substr(0, s.body.size()), s.body) << s.name;
    EXPECT_EQ(r.header("Content-Type"), s.body.empty() ? "" : "text/plain; charset=utf-8")
        << s.name;
  }
  ASSERT_TRUE(waitUntil([&] { return !srv.service().running(); }));

  // The log holds what the license server printed, as plain text without a
  // character set.
  const HttpResult log = srv.request("GET", "/api/log");
  EXPECT_EQ(log.status, 200u);
  EXPECT_EQ(log.header("Content-Type"), "text/plain");
  EXPECT_NE(log.body.find("listening on port"), std::string::npos) << log.body;
  EXPECT_EQ(log.body, srv.service().Log().read());

  // A license server that cannot be started fails, and the log stays.
  fs::rename(box.binDir() + "/rlm", box.binDir() + "/rlm.moved");
  expectPlainError(srv.request("POST", "/api/startup"), 500,
                   "fork/exec " + box.binDir() + "/rlm: No such file or directory", "no rlm");
  EXPECT_EQ(srv.request("GET", "/api/log").body, log.body);
}

// The members of /api/server with the times, the uptime and the zone (the
// test machine's own) replaced by "T", "N" and "Z" once they have been
// checked for their form.
std::string serverShape(const std::string& body) {
  static const std::regex kTime(R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")");
  static const std::regex kUptime(R"("uptime_seconds":\d+)");
  static const std::regex kZone(R"("time_zone":"[A-Za-z0-9_+/-]+")");
  return std::regex_replace(
      std::regex_replace(std::regex_replace(body, kTime, "T"), kUptime, R"("uptime_seconds":N)"),
      kZone, R"("time_zone":Z)");
}

TEST(ServerEndpoint, RunningSinceAndHowTheLastRunEnded) {
  TestServer srv({.startLicenseServer = false});
  Sandbox& box = srv.sandbox();
  EXPECT_EQ(srv.request("GET", "/api/server").status, 401u);
  Client c = srv.login();

  const std::string version = std::string(R"("version":")") + KIVO_PROJECT_VERSION + R"(")";
  // No history is kept here, so nothing is sampled.
  const std::string rest = R"(,"time_zone":Z,"sample_interval_seconds":0)";
  HttpResult r = c.request("GET", "/api/server");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(serverShape(r.body), R"({"running":false,"started_at":null,"last_exit":null,)" +
                                     version + rest +
                                     R"(,"uptime_seconds":null})"
                                     "\n");

  ASSERT_EQ(c.request("POST", "/api/startup").status, 200u);
  waitListening(srv);
  r = c.request("GET", "/api/server");
  EXPECT_EQ(serverShape(r.body), R"({"running":true,"started_at":T,"last_exit":null,)" + version +
                                     rest +
                                     R"(,"uptime_seconds":N})"
                                     "\n");

  // A server that exits at once after starting: its status and its output
  // stay, the earlier run's output before it.
  ASSERT_EQ(c.request("POST", "/api/shutdown").status, 200u);
  ASSERT_TRUE(waitUntil([&] { return !srv.service().running(); }));
  box.setFault("rlm", "output=cannot open license folder\nexit=1");
  ASSERT_EQ(c.request("POST", "/api/startup").status, 200u);
  ASSERT_TRUE(waitUntil([&] { return !srv.service().running(); }));
  r = c.request("GET", "/api/server");
  EXPECT_EQ(serverShape(r.body),
            R"({"running":false,"started_at":T,"last_exit":{"status":1,"at":T},)" + version + rest +
                R"(,"uptime_seconds":null})"
                "\n");
  const std::string log = c.request("GET", "/api/log").body;
  const auto first = log.find("---- license server started ");
  const auto second = log.find("---- license server started ", first + 1);
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_NE(log.find("listening on port"), std::string::npos) << log;
  EXPECT_LT(log.find("listening on port"), second) << log;
  EXPECT_GT(log.find("cannot open license folder"), second) << log;
  box.clearFault("rlm");

  // Killed: no exit status, the signal instead.
  ASSERT_EQ(c.request("POST", "/api/startup").status, 200u);
  waitListening(srv);
  srv.service().Close();
  ASSERT_TRUE(waitUntil([&] { return !srv.service().running(); }));
  EXPECT_NE(
      c.request("GET", "/api/server").body.find(R"("last_exit":{"status":null,"signal":9,"at":")"),
      std::string::npos);
}

TEST(UploadEndpoint, StoresAndRereads) {
  TestServer srv({.startLicenseServer = true});
  waitListening(srv);
  Client c = srv.login();
  const std::string lic = "LICENSE kivotest v203001.01 count 5 exp permanent\n";

  HttpResult r = c.request("POST", "/api/licenses", form("file", "some/dir/x.lic", lic), kFormType);
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body.rfind("Added license file: x.lic\nlicense files reread: ", 0), 0u) << r.body;
  // Two uploads within the same second: both kept.
  r = c.request("POST", "/api/licenses", form("file", "y.lic", "LICENSE second\n"), kFormType);
  EXPECT_EQ(r.status, 200u) << r.body;
  const auto files = licenseFiles(srv);
  ASSERT_EQ(files.size(), 2u);
  std::vector<std::string> contents;
  for (const auto& f : files) {
    EXPECT_TRUE(f.ends_with(".lic")) << f;
    contents.push_back(srv.sandbox().readFile("usr/brivex/licenses/" + f));
  }
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{lic, "LICENSE second\n"}));

  // The same bytes again, enabled or disabled, are refused and not stored:
  // their seats would count twice.
  r = c.request("POST", "/api/licenses", form("file", "copy.lic", lic), kFormType);
  std::string first;
  for (const auto& f : files)
    if (srv.sandbox().readFile("usr/brivex/licenses/" + f) == lic) first = f;
  expectPlainError(r, 409, "license file already installed as " + first, "duplicate");
  const std::string dir = srv.sandbox().licenseDir() + "/";
  const std::string id = first.substr(0, first.size() - 4);
  fs::rename(dir + first, dir + id + ".disabled");
  r = c.request("POST", "/api/licenses", form("file", "copy.lic", lic), kFormType);
  expectPlainError(r, 409, "license file already installed as " + id + ".disabled",
                   "duplicate of a disabled file");
  EXPECT_EQ(licenseFiles(srv).size(), 2u);
  fs::rename(dir + id + ".disabled", dir + first);

  // A reread that fails after the file was stored: still 200, the failure
  // follows the first line, and the file stays.
  srv.sandbox().setFault("rlmreread", "exit=1");
  r = c.request("POST", "/api/licenses", form("file", "z.lic", "LICENSE third\n"), kFormType);
  srv.sandbox().clearFault("rlmreread");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "Added license file: z.lic\nThe license pool was not reread: exit status 1\n");
  EXPECT_EQ(r.header("X-Kivo-Reread"), "failed");
  EXPECT_EQ(licenseFiles(srv).size(), 3u);
}

TEST(UploadEndpoint, RefusedUploadsStoreNothing) {
  TestServer srv({.startLicenseServer = true});
  waitListening(srv);
  Client c = srv.login();
  struct Case {
    const char* name;
    std::string body;
    Headers headers;
    std::string error;
  };
  const std::string open = std::string("--") + kBoundary + "\r\n";
  const Case cases[] = {
      {"field not named file", form("upload", "x.lic", "abc"), kFormType, "http: no such file"},
      {"file field without a file name", form("file", "", "abc"), kFormType, "http: no such file"},
      {"not multipart",
       "abc",
       {{"Content-Type", "text/plain"}},
       "request Content-Type isn't multipart/form-data"},
      {"no boundary",
       "abc",
       {{"Content-Type", "multipart/form-data"}},
       "no multipart boundary param in Content-Type"},
      {"no closing delimiter", partHead("file", "x.lic") + "abc", kFormType,
       "multipart: unexpected EOF in part"},
      {"empty body", "", kFormType, "multipart: NextPart: EOF"},
  };
  for (const auto& k : cases) {
    const HttpResult r = c.request("POST", "/api/licenses", k.body, k.headers);
    expectPlainError(r, 400, k.error, k.name);
  }
  EXPECT_EQ(licenseFiles(srv), std::vector<std::string>{});
  EXPECT_EQ(srv.service().Log().read().find("rereading"), std::string::npos);

  // No license directory: the failure alone, and no reread is asked for.
  fs::remove_all(srv.sandbox().licenseDir());
  const HttpResult r = c.request("POST", "/api/licenses", form("file", "x.lic", "abc"), kFormType);
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body.find("Added"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(srv.sandbox().licenseDir()), std::string::npos) << r.body;
  EXPECT_EQ(srv.service().Log().read().find("rereading"), std::string::npos);
}

// What is offered as a license file must be one: a picture or a text without
// a license line is refused with the reason, and nothing is stored or reread.
TEST(UploadEndpoint, OnlyLicenseFilesAreStored) {
  TestServer srv({.startLicenseServer = true});
  waitListening(srv);
  Client c = srv.login();
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10", 20);
  struct Case {
    const char* filename;
    std::string content;
    unsigned status;
    std::string answer;  // the whole body of a refusal, the first line otherwise
  } cases[] = {
      {"picture.png", png, 400, "picture.png is not a license file: it is not text\n"},
      {"notes.txt", "HOST box 0a1b2c3d4e5f 5053\nISV brivex\nsee the wiki\n", 400,
       "notes.txt is not a license file: it holds no license line\n"},
      {"sprocket.lic", "LICENSE sprocket v202712.31 count 3 exp permanent\n", 200,
       "Added license file: sprocket.lic\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.filename);
    const auto before = licenseFiles(srv);
    const HttpResult r =
        c.request("POST", "/api/licenses", form("file", k.filename, k.content), kFormType);
    EXPECT_EQ(r.status, k.status) << r.body;
    if (k.status != 200) {
      expectPlainError(r, k.status, k.answer.substr(0, k.answer.size() - 1), k.filename);
      EXPECT_EQ(licenseFiles(srv), before);
      EXPECT_EQ(srv.service().Log().read().find("rereading"), std::string::npos);
      continue;
    }
    EXPECT_TRUE(r.body.starts_with(k.answer)) << r.body;
    ASSERT_EQ(licenseFiles(srv).size(), before.size() + 1);
  }
}

class TmpDirScope {
 public:
  TmpDirScope() {
    std::string tmpl = (fs::temp_directory_path() / "kivo-uptmp-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
    if (const char* old = getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", path_.c_str(), 1);
  }
  ~TmpDirScope() {
    if (old_)
      setenv("TMPDIR", old_->c_str(), 1);
    else
      unsetenv("TMPDIR");
    fs::remove_all(path_);
  }
  const std::string& path() const { return path_; }
  // Whether no upload's temporary file is there (test sandboxes live here too).
  bool empty() const {
    for (const auto& e : fs::directory_iterator(path_))
      if (e.path().filename().string().starts_with("kivo-body-")) return false;
    return true;
  }

 private:
  std::string path_;
  std::optional<std::string> old_;
};

// Open descriptors of this process on files without a name in `dir`: an
// upload's file while it is being received, before it is stored.
int unnamedFilesIn(const std::string& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with(dir + "/") && target.ends_with(" (deleted)")) ++n;
  }
  return n;
}

TEST(UploadEndpoint, LargeUploadsAreStreamedWholeOrRefused) {
  TmpDirScope tmp;  // before the server's threads start
  TestServer srv({.requireAuth = false});
  srv.sandbox().setFault("rlmreread", "output=ok");
  const std::string licenseDir = srv.sandbox().licenseDir();
  // A pattern that is not periodic in the boundary's length catches bytes
  // lost or doubled at read edges.
  // Text, as a license file must be, with a license line first.
  const auto pattern = [](std::uint32_t& x, std::string& piece) {
    static constexpr std::string_view kText =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \n";
    for (char& ch : piece) {
      x = x * 1103515245u + 12345u;
      ch = kText[(x >> 24) % kText.size()];
    }
  };
  const std::string head = partHead("file", "big.lic");
  const std::string firstLine = "LICENSE big v203001.01 count 1\n";
  const std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
  constexpr std::uint64_t kLimit = 8ull << 20;
  struct Case {
    const char* name;
    std::uint64_t size;
    bool stored;
  };
  // All past what is kept in memory.
  const Case cases[] = {
      {"well under the limit", 3ull << 20, true},
      {"at the limit", kLimit, true},
      {"one byte over", kLimit + 1, false},
      {"far over", 40ull << 20, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string piece(1 << 20, '\0');
    std::uint64_t produced = firstLine.size();
    std::uint32_t x = 12345;
    int stage = 0;
    Client c = srv.client();
    const std::string opening = head + firstLine;
    const HttpResult r = c.upload(
        "POST", "/api/licenses", head.size() + k.size + tail.size(),
        [&]() -> std::string_view {
          if (stage == 0) {
            stage = 1;
            return opening;
          }
          if (stage == 1 && produced < k.size) {
            piece.resize(std::min<std::uint64_t>(piece.size(), k.size - produced));
            pattern(x, piece);
            produced += piece.size();
            return piece;
          }
          if (stage == 1) {
            stage = 2;
            return tail;
          }
          return {};
        },
        kFormType);
    EXPECT_TRUE(tmp.empty());
    EXPECT_EQ(unnamedFilesIn(licenseDir), 0);
    const auto files = licenseFiles(srv);
    if (!k.stored) {
      // A declared length past what the route takes is refused before the
      // body is read; a smaller body is refused by the form reader.
      expectPlainError(
          r, 413, k.size > 2 * kLimit ? "413 Payload Too Large" : "license file too large", k.name);
      EXPECT_EQ(files, std::vector<std::string>{});
      // Refused before its body, the connection ends (the body is not
      // read); refused after it was received whole, the connection serves
      // the next request.
      const int before = c.connectionsOpened();
      EXPECT_EQ(c.request("GET", "/api/log").status, 200u);
      EXPECT_EQ(c.connectionsOpened(), before + (k.size > 2 * kLimit ? 1 : 0));
      continue;
    }
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, "Added license file: big.lic\nok");
    ASSERT_EQ(files.size(), 1u);
    const std::string stored = srv.sandbox().readFile("usr/brivex/licenses/" + files[0]);
    ASSERT_EQ(stored.size(), k.size);
    EXPECT_TRUE(stored.starts_with(firstLine));
    x = 12345;
    piece.assign(1 << 20, '\0');
    for (std::uint64_t at = firstLine.size(); at < k.size; at += piece.size()) {
      piece.resize(std::min<std::uint64_t>(piece.size(), k.size - at));
      pattern(x, piece);
      ASSERT_EQ(std::string_view(stored).substr(at, piece.size()), piece) << "at " << at;
    }
    fs::remove(licenseDir + "/" + files[0]);
  }

  // A form that breaks once its file part has gone into the license
  // directory: the file is never named, and its space goes with the
  // exchange, whether the form is answered or its client goes away.
  const std::string content = firstLine + std::string(6 << 20, 'p');
  const std::string delimiter = std::string("\r\n--") + kBoundary;
  struct Broken {
    const char* name;
    std::string rest;      // what follows the file part's content
    std::uint64_t unsent;  // declared but never sent: the client goes away
    std::string answer;    // to a client that waits for one
  };
  const Broken broken[] = {
      {"closing boundary missing", "", 0, "multipart: unexpected EOF in part"},
      {"bad closing boundary", delimiter + " junk\r\n", 0, "multipart: malformed delimiter line"},
      {"client gone after the file part", delimiter, 4, ""},
      {"client gone in the file part", "", 1 << 20, ""},
  };
  for (const auto& k : broken) {
    SCOPED_TRACE(k.name);
    RawConnection raw(srv.port());
    const std::uint64_t length = head.size() + content.size() + k.rest.size() + k.unsent;
    raw.send("POST /api/licenses HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " +
             kFormType[0].second + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
             head);
    for (std::size_t at = 0; at < content.size(); at += 1 << 20)
      raw.send(std::string_view(content).substr(at, 1 << 20));
    raw.send(k.rest);
    if (k.unsent > 0) {
      ASSERT_TRUE(waitUntil([&] { return unnamedFilesIn(licenseDir) == 1; }))
          << "the upload never went into the license directory";
      // Nothing of it went anywhere else first (the sandbox, license
      // directory included, lives in the temporary folder too).
      EXPECT_EQ(unnamedFilesIn(tmp.path()), 1);
      EXPECT_EQ(licenseFiles(srv), std::vector<std::string>{});
      raw.close();
    } else {
      const std::string answer = raw.readAll();
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer.substr(0, 200);
      EXPECT_NE(answer.find(k.answer), std::string::npos) << answer.substr(0, 400);
    }
    EXPECT_TRUE(waitUntil([&] { return unnamedFilesIn(licenseDir) == 0; }))
        << "unnamed file kept open";
    EXPECT_EQ(licenseFiles(srv), std::vector<std::string>{});
    EXPECT_TRUE(tmp.empty());
  }
}

}  // namespace
}  // namespace kivo::test
