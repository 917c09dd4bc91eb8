#include "rlm/status.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "rlm/convert.hpp"
#include "util/read_file.hpp"

namespace kivo::rlm {

namespace {

void writeTime(util::JsonWriter& w, TimePoint t) {
  w.string(util::rfc3339(t));
}

// Each error's full text; an empty list is [] and never null.
void writeErrors(util::JsonWriter& w, const ErrorList& errors) {
  w.beginArray();
  for (const util::Error& e : errors) w.string(e.message());
  w.endArray();
}

void writeLicense(util::JsonWriter& w, const License& l) {
  w.beginObject();
  w.key("product").string(l.Product);
  w.key("version").string(l.Version);
  w.key("hostid").string(l.HostID);
  w.key("uncounted").boolean(l.Uncounted);
  w.key("count").number(l.Count);
  w.key("permanent").boolean(l.Permanent);
  if (l.Expiration) writeTime(w.key("expiration"), *l.Expiration);
  if (l.MSA) writeTime(w.key("msa_date"), *l.MSA);
  w.key("inuse").number(l.InUse);
  w.key("total_checkouts").number(l.TotalCheckouts);
  writeErrors(w.key("errors"), l.Errors);
  w.endObject();
}

void writeUsage(util::JsonWriter& w, const Usage& u) {
  w.beginObject();
  w.key("product").string(u.Product);
  w.key("version").string(u.Version);
  w.key("host").string(u.Host);
  w.key("count").number(u.Count);
  writeTime(w.key("checkout_time"), u.CheckoutTime);
  writeErrors(w.key("errors"), u.Errors);
  w.endObject();
}

}  // namespace

std::chrono::sys_days calendarDay(TimePoint t) {
  const std::time_t tt = t.time_since_epoch().count();
  std::tm tm{};
  if (::localtime_r(&tt, &tm) == nullptr) return std::chrono::floor<std::chrono::days>(t);
  return std::chrono::year{tm.tm_year + 1900} / std::chrono::month(tm.tm_mon + 1) /
         std::chrono::day(tm.tm_mday);
}

std::string dayText(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd(day);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

namespace {

namespace fs = std::filesystem;

// A zone's name as the tz database spells it; anything else (a folder
// climbed out of, a stray character) names no zone.
bool isZoneName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos)
    return false;
  for (const char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!plain && c != '/' && c != '_' && c != '-' && c != '+') return false;
  }
  return true;
}

// The zone a path into a zoneinfo folder stands for. The posix/ and right/
// trees hold the same zones under the same names.
std::optional<std::string> zoneInPath(const std::string& path) {
  const auto at = path.rfind("zoneinfo/");
  if (at == std::string::npos) return std::nullopt;
  std::string name = path.substr(at + 9);
  for (const std::string_view tree : {"posix/", "right/"})
    if (name.starts_with(tree)) name.erase(0, tree.size());
  if (!isZoneName(name)) return std::nullopt;
  return name;
}

// The zone of the zone file at `path` (TZ's file, or /etc/localtime): the
// path itself or where its links lead; a file with no name of its own is
// /etc/timezone's zone when it is /etc/localtime. A missing file is UTC,
// as the C library reads it.
std::optional<std::string> zoneOfFile(const std::string& path, const ZoneSources& from) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return "UTC";
  if (auto name = zoneInPath(path)) return name;
  if (fs::is_symlink(path, ec)) {
    if (auto name = zoneInPath(fs::read_symlink(path, ec).string())) return name;
    // A chain of links (through /etc/alternatives, say) ends in the zone.
    if (auto name = zoneInPath(fs::canonical(path, ec).string())) return name;
  }
  if (path != from.localtime) return std::nullopt;
  auto text = util::readFile(from.timezone);
  if (!text) return std::nullopt;
  std::string name(trimSpace(*text));
  if (!isZoneName(name) || !fs::is_regular_file(from.zoneinfo + "/" + name, ec))
    return std::nullopt;
  return name;
}

}  // namespace

ZoneSources ZoneSources::current() {
  ZoneSources from;
  // Nothing in the program sets either variable while it serves, so
  // reading them from the handler pool is safe.
  if (const char* tz = std::getenv("TZ")) from.tz = tz;
  if (const char* dir = std::getenv("TZDIR"); dir && *dir) from.zoneinfo = dir;
  return from;
}

std::optional<std::string> calendarZone(const ZoneSources& from) {
  if (!from.tz) return zoneOfFile(from.localtime, from);
  std::string_view tz = *from.tz;
  if (tz.starts_with(':')) tz.remove_prefix(1);
  if (tz.empty()) return "UTC";
  if (tz.front() == '/') return zoneOfFile(std::string(tz), from);
  std::error_code ec;
  if (isZoneName(tz) && fs::is_regular_file(from.zoneinfo + "/" + std::string(tz), ec))
    return std::string(tz);
  // A rule written out in TZ itself, which no zone name stands for.
  return std::nullopt;
}

bool expiredOn(const License& l, std::chrono::sys_days today) {
  // The report's date is kept as midnight UTC of that day.
  return !l.Permanent && l.Expiration &&
         std::chrono::floor<std::chrono::days>(*l.Expiration) < today;
}

void writeMembers(util::JsonWriter& w, const RLMStatus& s) {
  w.key("hostid").string(s.HostID);
  w.key("hostname").string(s.RLMHost);
  w.key("port").number(s.RLMPort);
  w.key("isv_port").number(s.ISVPort);
  w.key("licenses").beginArray();
  for (const License& l : s.Pool) writeLicense(w, l);
  w.endArray();
  w.key("in_use").beginArray();
  for (const Usage& u : s.Usage) writeUsage(w, u);
  w.endArray();
  writeErrors(w.key("errors"), s.Errors);
}

std::string toJson(const RLMStatus& s) {
  util::JsonWriter w;
  // Roughly what an entry takes once written, so long reports grow the
  // buffer only a few times.
  w.reserve(256 + 256 * s.Pool.size() + 160 * s.Usage.size());
  w.beginObject();
  writeMembers(w, s);
  w.endObject();
  return w.take();
}

}  // namespace kivo::rlm
