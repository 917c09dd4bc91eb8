/*
 * Takes a snapshot of the calling process from /proc, sysconf and getrlimit. readSelfStats()
 * parses the process's own stat line first, then looks up the boot time and counts descriptors; a
 * failure in any of these steps ends the call with an Error, so no half-filled result gets out.
 * Ticks and pages are converted to seconds and bytes only after that. Nothing is kept between
 * calls.
 */
#include "util/process_stats.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.hpp"
#include "util/read_file.hpp"

namespace kivo::util {

namespace {

// The whole text must be one number: "12x" fails because parsing stops before the end, and an
// empty text fails too.
bool toInt(std::string_view s, std::int64_t& out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The fields of /proc/self/stat after the command name, which is in
// parentheses and may itself hold blanks and parentheses: the last ")" ends it.
std::vector<std::string_view> statFields(std::string_view stat) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> fields;
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  // For "7 (a) b) S 1" the rest is " S 1", which gives the fields "S" and "1".
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    // The last field may have no separator after it, and remove_prefix() must not be given npos.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return fields;
}

Result<std::int64_t> bootTime() {
  auto stat = readFile("/proc/stat");
  if (!stat) return stat.error();
  const std::string_view text = *stat;
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // This may step past the end when the last line has no line feed; the loop condition then
    // stops the search.
    at = end + 1;
    if (line.starts_with("btime ")) {
      std::int64_t v = 0;
      if (toInt(line.substr(6), v)) return v;
      break;
    }
  }
  return Error("read /proc/stat: no boot time");
}

Result<std::int64_t> openDescriptors() {
  const UniqueDir dir(::opendir("/proc/self/fd"));
  if (!dir) return Error::fromErrno("open", "/proc/self/fd", errno);
  const int own = ::dirfd(dir.get());
  std::int64_t n = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    // The listing's own descriptor is no descriptor of the program's.
    std::int64_t fd = -1;
    if (toInt(e->d_name, fd) && fd == own) continue;
    ++n;
  }
  return n;
}

}  // namespace

Result<SelfStats> readSelfStats() {
  auto stat = readFile("/proc/self/stat");
  if (!stat) return stat.error();
  // Field numbers as proc(5) counts them; the first after the name is 3.
  const auto fields = statFields(*stat);
  auto field = [&](std::size_t number, std::int64_t& out) {
    // Field 14 is index 11. A number below 3 would wrap round to a huge index and fail the size
    // test.
    return number - 3 < fields.size() && toInt(fields[number - 3], out);
  };
  std::int64_t utime = 0, stime = 0, starttime = 0, vsize = 0, rss = 0;
  if (!field(14, utime) || !field(15, stime) || !field(22, starttime) || !field(23, vsize) ||
      !field(24, rss))
    return Error("read /proc/self/stat: unexpected format");
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (ticks <= 0 || page <= 0) return Error("sysconf: no clock tick or page size");
  auto boot = bootTime();
  if (!boot) return boot.error();
  auto fds = openDescriptors();
  if (!fds) return fds.error();

  SelfStats s;
  // With 100 ticks a second, 250 user and 50 system ticks make 3.0 seconds.
  s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
  s.residentBytes = rss * page;
  s.virtualBytes = vsize;
  // The start is counted in ticks since boot, so the boot time is added to get seconds since 1970.
  s.startTime =
      static_cast<double>(*boot) + static_cast<double>(starttime) / static_cast<double>(ticks);
  s.openFds = *fds;
  rlimit limit{};
  // A failed query leaves maxFds empty as well and does not fail the call.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    s.maxFds = static_cast<std::int64_t>(limit.rlim_cur);
  return s;
}

}  // namespace kivo::util
