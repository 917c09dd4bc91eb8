// Reading the query part of a request target (`?from=...&step=...`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_writer.hpp"
#include "util/result.hpp"

namespace kivo::api {

// The first value of `name` in `query`, percent-decoded; nullopt when the
// name is absent, an error when the value is not well escaped. A `+` stays
// a `+` (the offset of a time), as scripts write it.
util::Result<std::optional<std::string>> queryValue(std::string_view query, std::string_view name);

// An RFC 3339 date-time ("2026-12-16T09:30:00Z", "...T10:30:00.5+01:00"),
// to whole seconds (a fraction is dropped).
std::optional<util::SysSeconds> parseRfc3339(std::string_view text);

// A non-negative decimal number of at most 18 digits.
std::optional<std::int64_t> parseCount(std::string_view text);

}  // namespace kivo::api
