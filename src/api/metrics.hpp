// GET /metrics: the license pool, the reading of its report and the program
// itself in the Prometheus text exposition format, behind a bearer token.
#pragma once

#include <cstddef>
#include <string>

#include "api/login_throttle.hpp"
#include "http/http.hpp"
#include "rlm/status.hpp"
#include "util/process_stats.hpp"

namespace kivo::api {

class Server;

// Tokens shorter than this are refused at start: 32 characters of a random
// token are far beyond guessing, even at the rate a client could try them.
inline constexpr std::size_t kMinMetricsTokenLength = 32;

// Answers 401 ("WWW-Authenticate: Bearer") unless the request carries
// "Authorization: Bearer <token>". The comparison takes the same time
// whatever the token sent. `token` must not be empty. Failed tokens count
// per address in `throttle`: an address that keeps failing is answered 429
// with Retry-After until its wait is over.
http::Middleware BearerRequired(const std::string& token, LoginThrottle& throttle);

// One fresh status run, answered as metrics. A run that could not be made
// still answers, with the license server reported down.
void getMetrics(Server& s, http::Request& req, http::Response& res);

// The exposition text of one scrape. `status` is null when the status run
// failed; `self` is null when the process's own figures could not be read.
std::string metricsText(const rlm::RLMStatus* status, double statusSeconds,
                        const util::SelfStats* self);

}  // namespace kivo::api
