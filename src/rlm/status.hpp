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

// Whether a license can no longer be checked out on `today`, a day of the
// appliance's calendar: its expiry date is the last day it can.
bool expiredOn(const License& l, std::chrono::sys_days today);

// Writes the record's members ("hostid" ... "errors") into an object that the
// caller has opened, so a wrapper can put members of its own before them.
void writeMembers(util::JsonWriter& w, const RLMStatus& s);

// The record as one compact JSON object.
std::string toJson(const RLMStatus& s);

}  // namespace kivo::rlm
