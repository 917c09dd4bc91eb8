#include "api/files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "support/sandbox.hpp"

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
    auto d = hashFile(dir + "/" + name);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(hex(*d), digest) << name;
  }

  auto missing = hashFile(dir + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "open " + dir + "/nope: No such file or directory");

  // A folder opens but cannot be read: a failure other than "not found".
  auto folder = hashFile(dir);
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().kind(), ErrorKind::NotFound);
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

TEST(RenameTest, ActionsRenameWithinTheFolder) {
  struct Case {
    const char* from;
    Error (*op)(const std::string&);
    const char* to;
  };
  const Case cases[] = {
      {"1.lic", disableFile, "1.disabled"},
      {"1.disabled", enableFile, "1.lic"},
      {"1.lic", destroyFile, "1.destroyed"},
      {"1.disabled", destroyFile, "1.destroyed"},
      {"1.lic", enableFile, "1.lic"},
      {"1.disabled", disableFile, "1.disabled"},
      {"a.b.lic", disableFile, "a.b.disabled"},
      {"default.lic.disabled", enableFile, "default.lic.lic"},
  };
  for (const auto& c : cases) {
    test::Sandbox box;
    box.writeFile(std::string("usr/brivex/licenses/") + c.from, "content");
    ASSERT_FALSE(c.op(box.licenseDir() + "/" + c.from)) << c.from << " -> " << c.to;
    EXPECT_EQ(box.licenseFiles(), std::vector<std::string>{c.to});
    EXPECT_EQ(box.readFile(std::string("usr/brivex/licenses/") + c.to), "content");
  }
  test::Sandbox box;
  const std::string from = box.licenseDir() + "/1.lic";
  const Error err = disableFile(from);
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
      {"1714979287", "ab", true, at(1714979287, 123456789)},
      {"x", "cd", false, at(1714979287, 0)},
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
