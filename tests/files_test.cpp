#include "api/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "http/http.hpp"
#include "rlm/license_dir.hpp"
#include "support/sandbox.hpp"
#include "support/test_server.hpp"

namespace kivo::api {
namespace {

namespace fs = std::filesystem;

std::string hex(const std::array<unsigned char, 32>& d) {
  std::string out;
  char buf[3];
  for (unsigned char c : d) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// Sets a file's modification time to `secs` seconds and `nanos` past 2024-01-01.
void touch(const std::string& path, long secs, long nanos = 0) {
  const timespec times[2] = {{1704067200 + secs, nanos}, {1704067200 + secs, nanos}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

constexpr const char* kHashAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kHashEmpty =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(HashFileTest, DigestsAndFailures) {
  test::Sandbox box;
  const std::string dir = box.licenseDir();
  box.writeFile("usr/brivex/licenses/abc", "abc");
  box.writeFile("usr/brivex/licenses/empty", "");
  // Crosses every read-buffer boundary.
  box.writeFile("usr/brivex/licenses/million", std::string(1000000, 'a'));
  const std::map<std::string, std::string> want = {
      {"abc", kHashAbc},
      {"empty", kHashEmpty},
      {"million", "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [name, digest] : want) {
    auto d = rlm::hashFile(dir + "/" + name);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(hex(*d), digest) << name;
  }

  auto missing = rlm::hashFile(dir + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), util::ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "open " + dir + "/nope: No such file or directory");

  // A folder opens but cannot be read: a failure other than "not found".
  auto folder = rlm::hashFile(dir);
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().kind(), util::ErrorKind::NotFound);
  EXPECT_EQ(folder.error().message(), "read " + dir + ": Is a directory");
}

TEST(ListFilesTest, ListsLicenseStatesOldestFirst) {
  test::Sandbox box;
  const std::string dir = box.licenseDir();
  const std::map<std::string, long> files = {
      {"300.lic", 30},
      {"100.disabled", 10},
      {"200.lic", 20},
      {"a.b.lic", 5},
      {"default.lic.disabled", 40},
      // Read but never listed:
      {"default.lic", 1},
      {"passwd", 2},
      {"9.destroyed", 3},
      {"noext", 4},
      {"x.txt", 6},
  };
  for (const auto& [name, age] : files) {
    box.writeFile("usr/brivex/licenses/" + name, name == "300.lic" ? "abc" : name);
    touch(dir + "/" + name, age, name == "200.lic" ? 120000000 : 0);
  }
  fs::create_directory(dir + "/sub.lic");  // a folder is skipped unread

  auto list = listFiles(dir);
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::string> names;
  for (const auto& f : *list) names.push_back(f.Name + (f.Enabled ? "+" : "-"));
  EXPECT_EQ(names, (std::vector<std::string>{"a.b+", "100-", "200+", "300+", "default.lic-"}));
  const FileResponse& f300 = (*list)[3];
  EXPECT_EQ(f300.Hash, kHashAbc);
  EXPECT_EQ(f300.Timestamp.time_since_epoch(), std::chrono::seconds(1704067200 + 30));
  EXPECT_EQ((*list)[2].Timestamp.time_since_epoch(),
            std::chrono::seconds(1704067200 + 20) + std::chrono::nanoseconds(120000000));

  // Only what never gets listed: an empty array.
  test::Sandbox bare;
  for (const char* name : {"default.lic", "passwd", "1.destroyed"})
    bare.writeFile(std::string("usr/brivex/licenses/") + name, "x");
  auto empty = listFiles(bare.licenseDir());
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(toJson(*empty), "[]");
}

TEST(ListFilesTest, AnyUnreadableEntryFailsTheListing) {
  // Links stand for unreadable files: they fail to read even for root.
  struct Case {
    const char* name;
    std::string target;
    std::string error;  // after the license directory's path is put in for {}
  };
  const Case cases[] = {
      {"dangling", "/nonexistent/kivo",
       "Unable to hash file: dangling: open {}/dangling: No such "
       "file or directory"},
      {"folder.lic", "/", "Unable to hash file: folder.lic: read {}/folder.lic: Is a directory"},
      {"passwd", "/nonexistent/kivo",
       "Unable to hash file: passwd: open {}/passwd: No such file or directory"},
  };
  for (const auto& c : cases) {
    test::Sandbox box;
    box.writeFile("usr/brivex/licenses/1.lic", "ok");
    fs::create_symlink(c.target, box.licenseDir() + "/" + c.name);
    auto list = listFiles(box.licenseDir());
    ASSERT_FALSE(list.ok()) << c.name;
    std::string want = c.error;
    want.replace(want.find("{}"), 2, box.licenseDir());
    EXPECT_EQ(list.error().message(), want);
  }
  auto missing = listFiles("/nonexistent/kivo");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "error reading license directory: /nonexistent/kivo: open /nonexistent/kivo: No such "
            "file or directory");
}

TEST(ListFilesTest, FilesRenamedDuringAListingAreNoFailure) {
  test::Sandbox box;
  const std::string dir = box.licenseDir();
  constexpr int kFiles = 50;
  for (int i = 0; i < kFiles; ++i)
    box.writeFile("usr/brivex/licenses/" + std::to_string(i) + ".lic", std::to_string(i));
  std::atomic<bool> done = false;
  std::thread renamer([&] {
    for (int round = 0; round < 40; ++round)
      for (int i = 0; i < kFiles; ++i) {
        const std::string base = dir + "/" + std::to_string(i);
        ASSERT_FALSE(round % 2
                         ? rlm::setLicenseState(base + ".disabled", rlm::LicenseState::Enabled)
                         : rlm::setLicenseState(base + ".lic", rlm::LicenseState::Disabled));
      }
    done = true;
  });
  int listings = 0;
  while (!done || listings == 0) {
    auto list = listFiles(dir);
    ASSERT_TRUE(list.ok()) << list.error().message();
    EXPECT_LE(list->size(), std::size_t{kFiles});
    ++listings;
  }
  renamer.join();
  EXPECT_EQ(listFiles(dir)->size(), std::size_t{kFiles});
}

TEST(RenameTest, ActionsRenameWithinTheFolder) {
  struct Case {
    const char* from;
    rlm::LicenseState state;
    const char* to;
  };
  using enum rlm::LicenseState;
  const Case cases[] = {
      {"1.lic", Disabled, "1.disabled"},     {"1.disabled", Enabled, "1.lic"},
      {"1.lic", Destroyed, "1.destroyed"},   {"1.disabled", Destroyed, "1.destroyed"},
      {"1.lic", Enabled, "1.lic"},           {"1.disabled", Disabled, "1.disabled"},
      {"a.b.lic", Disabled, "a.b.disabled"}, {"default.lic.disabled", Enabled, "default.lic.lic"},
  };
  for (const auto& c : cases) {
    test::Sandbox box;
    box.writeFile(std::string("usr/brivex/licenses/") + c.from, "content");
    ASSERT_FALSE(rlm::setLicenseState(box.licenseDir() + "/" + c.from, c.state))
        << c.from << " -> " << c.to;
    EXPECT_EQ(box.licenseFiles(), std::vector<std::string>{c.to});
    EXPECT_EQ(box.readFile(std::string("usr/brivex/licenses/") + c.to), "content");
  }
  test::Sandbox box;
  const std::string from = box.licenseDir() + "/1.lic";
  const util::Error err = rlm::setLicenseState(from, rlm::LicenseState::Disabled);
  EXPECT_EQ(err.message(),
            "rename " + from + " " + box.licenseDir() + "/1.disabled: No such file or directory");
}

TEST(FilesJsonTest, TimestampsInTheLocalZone) {
  using namespace std::chrono;
  const auto at = [](long long secs, long long nanos) {
    return system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
  };
  // 2024-05-06T07:08:07Z
  const FilesResponse files = {
      {"1714979287", "ab", true, at(1714979287, 123456789), {}},
      {"x", "cd", false, at(1714979287, 0), {}},
  };
  struct Case {
    const char* tz;
    std::string want;
  };
  const Case cases[] = {
      {"UTC0",
       R"([{"name":"1714979287","hash":"ab","enabled":true,"timestamp":"2024-05-06T07:08:07.123456789Z"},)"
       R"({"name":"x","hash":"cd","enabled":false,"timestamp":"2024-05-06T07:08:07Z"}])"},
      {"KIV-2",
       R"([{"name":"1714979287","hash":"ab","enabled":true,"timestamp":"2024-05-06T09:08:07.123456789+02:00"},)"
       R"({"name":"x","hash":"cd","enabled":false,"timestamp":"2024-05-06T09:08:07+02:00"}])"},
      {"KIV+3:30",
       R"([{"name":"1714979287","hash":"ab","enabled":true,"timestamp":"2024-05-06T03:38:07.123456789-03:30"},)"
       R"({"name":"x","hash":"cd","enabled":false,"timestamp":"2024-05-06T03:38:07-03:30"}])"},
  };
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(toJson(files), c.want) << c.tz;
  }
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace kivo::api

// ---- through the real HTTPS server ----------------------------------------

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

void expectPlainError(const HttpResult& r, unsigned status, const std::string& text,
                      const std::string& what) {
  EXPECT_EQ(r.status, status) << what << ": " << r.body;
  EXPECT_EQ(r.body, text + "\n") << what;
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << what;
}

std::string sha256Hex(const std::string& s) {
  unsigned char d[32];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), d, &len, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned char c : d) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

std::string actionBody(const std::string& hash, bool enabled) {
  return R"({"hash":")" + hash + R"(","enabled":)" + (enabled ? "true" : "false") + "}";
}

// Sets TZ for the life of the object; made before any server thread starts.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneScope() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(HistoryApi, Listing) {
  ZoneScope zone("KIV-2");
  TestServer srv;
  Client c = srv.login();
  Sandbox& box = srv.sandbox();
  const std::string dir = box.licenseDir();
  // Only files that are never listed (the password file is there already).
  box.writeFile("usr/brivex/licenses/default.lic", "x");
  box.writeFile("usr/brivex/licenses/1.destroyed", "x");
  HttpResult r = c.request("GET", "/api/history");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, "[]\n");

  box.writeFile("usr/brivex/licenses/20.disabled", "b");
  box.writeFile("usr/brivex/licenses/10.lic", "abc");
  fs::create_directory(dir + "/sub.lic");
  api::touch(dir + "/20.disabled", 20);
  api::touch(dir + "/10.lic", 10, 500000000);
  r = c.request("GET", "/api/history");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"([{"name":"10","hash":")" + sha256Hex("abc") +
                        R"(","enabled":true,"timestamp":"2024-01-01T02:00:10.5+02:00"},)"
                        R"({"name":"20","hash":")" +
                        sha256Hex("b") +
                        R"(","enabled":false,"timestamp":"2024-01-01T02:00:20+02:00"}])"
                        "\n");

  // An entry that cannot be read fails the whole listing.
  fs::create_symlink("/nonexistent/kivo", dir + "/broken");
  r = c.request("GET", "/api/history");
  expectPlainError(r, 400,
                   "error reading license directory: Unable to hash file: broken: open " + dir +
                       "/broken: No such file or directory",
                   "dangling link");
  fs::remove_all(dir);
  r = c.request("GET", "/api/history");
  expectPlainError(r, 400,
                   "error reading license directory: error reading license directory: " + dir +
                       ": open " + dir + ": No such file or directory",
                   "no directory");
}

TEST(HistoryApi, SpecialFilesAndTheDefaultFileAreLeftAlone) {
  TestServer srv;
  Client c = srv.login();
  Sandbox& box = srv.sandbox();
  const std::string dir = box.licenseDir();
  box.writeFile("usr/brivex/licenses/10.lic", "abc");
  box.writeFile("usr/brivex/licenses/default.lic", "content");
  box.writeFile("usr/brivex/licenses/default.disabled", "content");
  // A FIFO with no writer: opening it for reading would wait for ever, and a
  // read of one that has a writer could too.
  ASSERT_EQ(::mkfifo((dir + "/pipe.lic").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir + "/pipe.disabled").c_str(), 0600), 0);
  HttpResult r = c.request("GET", "/api/history");
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_NE(r.body.find(R"("name":"10")"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("pipe"), std::string::npos) << r.body;

  struct Case {
    const char* name;
    std::string target;
    std::string body;
  };
  const std::string h = sha256Hex("content");
  const Case cases[] = {
      {"disable the default file", "/api/history/default/disable", actionBody(h, true)},
      {"destroy the default file", "/api/history/default/destroy", actionBody(h, true)},
      {"enable a disabled default file", "/api/history/default/enable", actionBody(h, false)},
      {"a FIFO", "/api/history/pipe/destroy", actionBody(h, true)},
      {"a disabled FIFO", "/api/history/pipe/enable", actionBody(h, false)},
  };
  for (const auto& k : cases)
    expectPlainError(c.request("POST", k.target, k.body), 404, "requested file not found", k.name);
  const auto names = box.licenseFiles();
  for (const char* kept : {"default.lic", "default.disabled", "pipe.lic", "pipe.disabled"})
    EXPECT_NE(std::find(names.begin(), names.end(), kept), names.end()) << kept;
}

TEST(HistoryApi, ActionsAndTheirRefusals) {
  TestServer srv;
  Client c = srv.login();
  Sandbox& box = srv.sandbox();
  const std::string h = sha256Hex("content");
  std::string upper = h;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A file outside the license directory that a path trick would reach.
  box.writeFile("usr/brivex/outside.lic", "content");
  // Every action that changed the pool has the license server reread.
  box.setFault("rlmreread", "output=licenses reread\\n");
  struct Case {
    const char* name;
    const char* file;    // put into the license directory first ("" for none)
    std::string target;  // the request's path
    std::string body;
    unsigned status;
    std::string text;        // the error text, or "" for a 200
    const char* afterwards;  // the one file in the directory afterwards ("" for none)
  };
  const Case cases[] = {
      {"disable", "1.lic", "/api/history/1/disable", actionBody(h, true), 200, "", "1.disabled"},
      {"enable", "1.disabled", "/api/history/1/enable", actionBody(h, false), 200, "", "1.lic"},
      {"destroy enabled", "1.lic", "/api/history/1/destroy", actionBody(h, true), 200, "",
       "1.destroyed"},
      {"destroy disabled", "1.disabled", "/api/history/1/destroy", actionBody(h, false), 200, "",
       "1.destroyed"},
      {"enable an enabled file", "1.lic", "/api/history/1/enable", actionBody(h, true), 200, "",
       "1.lic"},
      {"dotted id", "a.b.lic", "/api/history/a.b/disable", actionBody(h, true), 200, "",
       "a.b.disabled"},
      {"members in any case", "1.lic", "/api/history/1/disable",
       R"({"HASH":")" + h + R"(","Enabled":true,"extra":[1]})", 200, "", "1.disabled"},
      {"wrong state named", "1.lic", "/api/history/1/disable", actionBody(h, false), 404,
       "requested file not found", "1.lic"},
      {"destroyed file", "1.destroyed", "/api/history/1/destroy", actionBody(h, true), 404,
       "requested file not found", "1.destroyed"},
      {"upper-case hash", "1.lic", "/api/history/1/disable", actionBody(upper, true), 400,
       "filename and hash do not match any files", "1.lic"},
      {"other hash", "1.lic", "/api/history/1/disable", actionBody(sha256Hex("x"), true), 400,
       "filename and hash do not match any files", "1.lic"},
      {"null body", "1.lic", "/api/history/1/disable", "null", 400,
       "please submit both an id and a hash: (got 1, )", "1.lic"},
      {"no hash", "1.lic", "/api/history/1/disable", R"({"enabled":true})", 400,
       "please submit both an id and a hash: (got 1, )", "1.lic"},
      // An empty segment never reaches a route.
      {"empty id", "1.lic", "/api/history//disable", actionBody(h, true), 404, "404 page not found",
       "1.lic"},
      {"empty body", "1.lic", "/api/history/1/disable", "", 400, "unable to parse request",
       "1.lic"},
      {"not an object", "1.lic", "/api/history/1/disable", "[1]", 400, "unable to parse request",
       "1.lic"},
      {"hash of another type", "1.lic", "/api/history/1/disable", R"({"hash":5})", 400,
       "unable to parse request", "1.lic"},
      {"enabled of another type", "1.lic", "/api/history/1/disable",
       R"({"hash":")" + h + R"(","enabled":"yes"})", 400, "unable to parse request", "1.lic"},
      // No id reaches outside the license directory, encoded or not; a
      // dot segment never reaches a route at all.
      {"dot dot", "1.lic", "/api/history/../disable", actionBody(h, true), 404,
       "404 page not found", "1.lic"},
      {"dot", "1.lic", "/api/history/./disable", actionBody(h, true), 404, "404 page not found",
       "1.lic"},
      {"encoded dot dot", "", "/api/history/%2e%2e%2foutside/disable", actionBody(h, true), 404,
       "requested file not found", ""},
      {"encoded slash", "", "/api/history/..%2Foutside/disable", actionBody(h, true), 404,
       "requested file not found", ""},
      {"upper-case encoding", "", "/api/history/%2E%2E%2Foutside/disable", actionBody(h, true), 404,
       "requested file not found", ""},
  };
  for (const auto& k : cases) {
    for (const auto& name : box.licenseFiles())
      if (name != "passwd") fs::remove(box.licenseDir() + "/" + name);
    if (*k.file) box.writeFile(std::string("usr/brivex/licenses/") + k.file, "content");
    const HttpResult r = c.request("POST", k.target, k.body);
    if (k.status == 200) {
      EXPECT_EQ(r.status, 200u) << k.name << ": " << r.body;
      // What was done to which file, then how the reread went.
      const std::string_view path = k.target;
      const std::string_view verb = path.substr(path.rfind('/') + 1);
      const std::string_view id = path.substr(13, path.rfind('/') - 13);
      const std::string done = verb == "enable"    ? "Enabled"
                               : verb == "disable" ? "Disabled"
                                                   : "Retired";
      EXPECT_EQ(r.body, done + " license file: " + std::string(id) + "\nlicenses reread\n")
          << k.name;
      EXPECT_EQ(r.header("X-Kivo-Reread"), "ok") << k.name;
    } else {
      expectPlainError(r, k.status, k.text, k.name);
    }
    std::vector<std::string> left;
    for (const auto& name : box.licenseFiles())
      if (name != "passwd") left.push_back(name);
    EXPECT_EQ(left,
              *k.afterwards ? std::vector<std::string>{k.afterwards} : std::vector<std::string>{})
        << k.name;
    if (*k.afterwards) {
      EXPECT_EQ(box.readFile(std::string("usr/brivex/licenses/") + k.afterwards), "content");
    }
  }
  EXPECT_EQ(box.readFile("usr/brivex/outside.lic"), "content");

  // A reread that fails does not undo the action; the answer says so.
  box.setFault("rlmreread", "exit=1");
  box.writeFile("usr/brivex/licenses/2.lic", "content");
  const HttpResult failed = c.request("POST", "/api/history/2/disable", actionBody(h, true));
  EXPECT_EQ(failed.status, 200u);
  EXPECT_EQ(failed.body,
            "Disabled license file: 2\nThe license pool was not reread: exit status 1\n");
  EXPECT_EQ(failed.header("X-Kivo-Reread"), "failed");
  EXPECT_TRUE(fs::exists(box.licenseDir() + "/2.disabled"));
  fs::remove(box.licenseDir() + "/2.disabled");

  // A file that exists but cannot be read for hashing.
  fs::create_directory(box.licenseDir() + "/9.lic");
  expectPlainError(c.request("POST", "/api/history/9/disable", actionBody(h, true)), 500,
                   "error computing hash: read " + box.licenseDir() + "/9.lic: Is a directory",
                   "unreadable");
}

TEST(HistoryApi, GuardsBelowTheRouter) {
  // What no HTTP request can carry: a NUL byte in the id, and an action
  // reached without the check in front of it.
  TestServer srv({.requireAuth = false});
  srv.sandbox().writeFile("usr/brivex/licenses/a.lic", "content");
  class Body : public util::ByteSource {
   public:
    explicit Body(std::string s) : s_(std::move(s)) {}
    util::Result<std::size_t> read(std::span<char> buf) override {
      const std::size_t n = std::min(buf.size(), s_.size() - pos_);
      std::copy_n(s_.data() + pos_, n, buf.data());
      pos_ += n;
      return n;
    }

   private:
    std::string s_;
    std::size_t pos_ = 0;
  };
  bool reached = false;
  const http::Handler guarded =
      api::verifyHash(srv.server())([&](http::Request&, http::Response&) { reached = true; });
  for (const std::string& id : {std::string("a\0", 2), std::string("a\0/x", 4)}) {
    Body body(actionBody(sha256Hex("content"), true));
    http::Request req;
    req.params = {{"id", id}};
    req.body = &body;
    http::Response res;
    guarded(req, res);
    EXPECT_EQ(res.status, 400u);
    EXPECT_EQ(res.body, "filename and hash do not match any files\n");
  }
  EXPECT_FALSE(reached);

  http::Request req;
  http::Response res;
  api::postDisableFile(srv.server(), req, res);
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(res.body, "unable to decode filename from context\n");
  EXPECT_EQ(srv.sandbox().licenseFiles(), std::vector<std::string>{"a.lic"});
}

TEST(HistoryApi, ConcurrentActionsOnOneFile) {
  TestServer srv({.requireAuth = false});
  const std::string h = sha256Hex("content");
  for (int round = 0; round < 5; ++round) {
    for (const auto& name : srv.sandbox().licenseFiles())
      fs::remove(srv.sandbox().licenseDir() + "/" + name);
    srv.sandbox().writeFile("usr/brivex/licenses/7.lic", "content");
    // Each a different action, all naming the enabled file.
    const char* actions[] = {"disable", "destroy", "disable", "destroy"};
    std::vector<unsigned> statuses(std::size(actions));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::size(actions); ++i)
      threads.emplace_back([&, i] {
        statuses[i] =
            srv.request("POST", std::string("/api/history/7/") + actions[i], actionBody(h, true))
                .status;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200u), 1) << "round " << round;
    for (unsigned st : statuses) EXPECT_TRUE(st == 200u || st == 404u || st == 500u) << st;
    // Exactly one file is left, whole.
    const auto left = srv.sandbox().licenseFiles();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0] == "7.disabled" || left[0] == "7.destroyed") << left[0];
    EXPECT_EQ(srv.sandbox().readFile("usr/brivex/licenses/" + left[0]), "content");
  }
}

}  // namespace
}  // namespace kivo::test
