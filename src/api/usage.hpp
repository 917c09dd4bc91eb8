// License usage over time: GET /api/usage and its CSV form.
#pragma once

#include <chrono>
#include <string>

#include "http/http.hpp"
#include "util/json_writer.hpp"

namespace kivo::store {
struct UsageReport;
}

namespace kivo::api {

class Server;

// Points of a usage answer at most, per series: a range and step that ask
// for more are refused rather than built.
inline constexpr std::int64_t kMaxUsagePoints = 10000;
// The default step is the smallest that gives at most this many points.
inline constexpr std::int64_t kDefaultUsagePoints = 500;

void getUsage(Server& s, http::Request& req, http::Response& res);
// The JSON answer of GET /api/usage for a report of that range and step.
std::string usageJson(util::SysSeconds from, util::SysSeconds to, std::chrono::seconds step,
                      const store::UsageReport& report);
void getUsageCsv(Server& s, http::Request& req, http::Response& res);

}  // namespace kivo::api
