// The license server's state as read from its status report, and its JSON form.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json_writer.hpp"
#include "util/result.hpp"

namespace kivo::rlm {

using TimePoint = util::SysSeconds;

// The zero time: the first instant of year 1, UTC.
inline constexpr TimePoint kZeroTime{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};

using ErrorList = std::vector<util::Error>;

// Names in the record (products, versions, host IDs, hosts) come from the
// report, where whoever writes a license file or checks a license out chose
// them; the reader cuts longer ones (at a character boundary, noting a
// problem) before anything stores, answers or shows them.
inline constexpr std::size_t kMaxNameBytes = 255;

struct License {
  std::string Product;
  std::string Version;
  std::string HostID;
  bool Uncounted = false;
  std::int64_t Count = 0;
  bool Permanent = false;
  std::optional<TimePoint> Expiration;
  std::optional<TimePoint> MSA;
  std::int64_t InUse = 0;
  std::int64_t TotalCheckouts = 0;
  ErrorList Errors;
};

struct Usage {
  std::string Product;
  std::string Version;
  std::string Host;
  std::int64_t Count = 0;
  TimePoint CheckoutTime = kZeroTime;
  ErrorList Errors;
};

using LicensePool = std::vector<License>;
using UsagePool = std::vector<Usage>;

struct RLMStatus {
  std::string HostID;
  std::string RLMHost;
  std::int64_t RLMPort = 0;
  std::int64_t ISVPort = 0;
  LicensePool Pool;
  UsagePool Usage;
  ErrorList Errors;
};

// The day `t` falls on in the appliance's calendar (its local time zone).
// Expiry and support dates are such days, not instants.
std::chrono::sys_days calendarDay(TimePoint t);
// "2026-12-18".
std::string dayText(std::chrono::sys_days day);

// Where the C library learns the local time zone, in the order it asks.
struct ZoneSources {
  std::optional<std::string> tz;  // TZ, when set
  std::string localtime = "/etc/localtime";
  std::string timezone = "/etc/timezone";        // Debian's record of the zone's name
  std::string zoneinfo = "/usr/share/zoneinfo";  // TZDIR, when set
  // The running process's own: TZ and TZDIR from its environment.
  static ZoneSources current();
};

// The IANA name of the zone calendarDay counts in ("Europe/Berlin"), so a
// console elsewhere can show the same calendar: TZ naming a zone, else the
// zone /etc/localtime links to, else /etc/timezone's when /etc/localtime is
// a copy of a zone file, else "UTC" (no zone file at all). Nothing when TZ
// holds a rule of its own ("CET-1CEST") that no zone name stands for.
std::optional<std::string> calendarZone(const ZoneSources& from = ZoneSources::current());

// Whether a license can no longer be checked out on `today`, a day of the
// appliance's calendar: its expiry date is the last day it can.
bool expiredOn(const License& l, std::chrono::sys_days today);

// Writes the record's members ("hostid" ... "errors") into an object that the
// caller has opened, so a wrapper can put members of its own before them.
void writeMembers(util::JsonWriter& w, const RLMStatus& s);

// The record as one compact JSON object.
std::string toJson(const RLMStatus& s);

}  // namespace kivo::rlm
