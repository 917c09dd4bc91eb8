// The running process's own resource use, read from /proc.
#pragma once

#include <cstdint>
#include <optional>

#include "util/result.hpp"

namespace kivo::util {

struct SelfStats {
  double cpuSeconds = 0;               // user plus system time
  std::int64_t residentBytes = 0;      // resident set size
  std::int64_t virtualBytes = 0;       // size of the address space
  double startTime = 0;                // seconds since 1970
  std::int64_t openFds = 0;            // open descriptors
  std::optional<std::int64_t> maxFds;  // soft limit; none when unlimited
};

// Reads /proc/self/stat, /proc/stat (boot time), /proc/self/fd and the
// descriptor limit. Fails when /proc is not there or reads unexpectedly.
Result<SelfStats> readSelfStats();

}  // namespace kivo::util
