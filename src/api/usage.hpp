// License usage over time: GET /api/usage and its CSV form.
#pragma once

#include "http/http.hpp"

namespace kivo::api {

class Server;

// Points of a usage answer at most, per series: a range and step that ask
// for more are refused rather than built.
inline constexpr std::int64_t kMaxUsagePoints = 10000;
// The default step is the smallest that gives at most this many points.
inline constexpr std::int64_t kDefaultUsagePoints = 500;

void getUsage(Server& s, http::Request& req, http::Response& res);
void getUsageCsv(Server& s, http::Request& req, http::Response& res);

}  // namespace kivo::api
