#include "rlm/status.hpp"

#include <cstdio>
#include <ctime>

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
