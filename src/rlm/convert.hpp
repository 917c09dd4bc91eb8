// Reading single values out of the status report: integers, dates and
// white-space trimming, all independent of the locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rlm/status.hpp"
#include "util/result.hpp"

namespace kivo::rlm {

// `s` without white space at either end: ASCII blank, \t \n \v \f \r and the
// Unicode spaces (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Invalid UTF-8 is never white space.
std::string_view trimSpace(std::string_view s);

// A decimal signed 64-bit integer: an optional "+" or "-" and one or more
// ASCII digits, nothing else. Fails with `invalid integer "<s>"` or
// `integer out of range "<s>"`.
util::Result<std::int64_t> parseInt(std::string_view s);

// "YYYYMM.DD" at midnight UTC, e.g. "202406.30". The day must exist in that
// month of that year.
util::Result<TimePoint> readSupportDate(std::string_view s);

// "YYYY-MM-DD" at midnight UTC. The day must exist in that month of that year.
util::Result<TimePoint> readDate(std::string_view s);

// "MM/DD h:mm" (or "hh:mm"; one or more blanks between date and time) in UTC,
// placed in `year`. The text carries no year, so it is read in year 0, which
// is a leap year: 02/29 is accepted and becomes 1 March in a year without it.
util::Result<TimePoint> readCheckoutTime(std::string_view s, int year);

// `name` cut to kMaxNameBytes at a character boundary; when it is cut, a
// problem naming `what` ("host name", ...) is added to `errors`.
std::string boundedName(std::string_view name, std::string_view what, ErrorList& errors);

// The calendar year of the local clock now.
int currentLocalYear();

}  // namespace kivo::rlm
