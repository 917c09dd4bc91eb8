// Reads the status utility's text report into an RLMStatus.
#pragma once

#include <string_view>

#include "rlm/status.hpp"
#include "util/result.hpp"

namespace kivo::rlm {

// Fills `status` from the report. Reading never fails as a whole: every
// problem lands in an error list of the record. The returned Error is always
// empty; it is kept so callers treat parsing like any other step.
util::Error parseStatus(std::string_view output, RLMStatus& status);

// The same, with checkout times (which the report prints without a year)
// placed in `currentYear` instead of the local clock's year.
util::Error parseStatus(std::string_view output, RLMStatus& status, int currentYear);

// Compiles the report patterns. Called once at start before any thread
// parses; parseStatus calls it too, so forgetting it costs only a first-use
// compile.
void initPatterns();

}  // namespace kivo::rlm
