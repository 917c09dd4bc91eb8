// A generated status report shaped like the utility's, for the benchmarks.
#pragma once

#include <cstdio>
#include <string>

namespace kivo::bench {

inline constexpr const char* kSep = "------------------------\n\n";

// A report shaped like the utility's: both server lines, a license pool of
// counted and uncounted entries with items the reader ignores, and usage
// lines; pool and usage take about half of `size` each. Now and then an
// entry carries a value that does not read, so the error paths run too.
inline std::string makeReport(std::size_t size) {
  std::string pool = "license pool status:\n\n";
  std::string usage = "license usage status:\n\n";
  char buf[512];
  for (unsigned i = 0; pool.size() < size / 2 || usage.size() < size / 2; ++i) {
    const unsigned y = 2020 + i % 8, m = 1 + i % 12, d = 1 + i % 28;
    if (pool.size() < size / 2) {
      int n;
      if (i % 4 == 3) {
        n = std::snprintf(buf, sizeof buf,
                          "\tproduct%u v%04u%02u.%02u\n"
                          "\t\tUNCOUNTED, hostid: %012x, exp: permanent\n"
                          "\t\tsoft_limit: 0, min_remove: 120, total checkouts: %u\n",
                          i, y, m, d, i * 2654435761u, i % 977);
      } else {
        n = std::snprintf(buf, sizeof buf,
                          "\tproduct%u v%04u%02u.%02u\n"
                          "\t\tcount: %u, # reservations: 0, inuse: %u, exp: %04u-%02u-%02u\n"
                          "\t\tsoft_limit: 0, min_remove: 120, total checkouts: %u%s\n",
                          i, y, m, d, 1 + i % 50, i % 7, y + 1, m, d, i % 977,
                          i % 97 == 0 ? ", inuse: many" : "");
      }
      pool.append(buf, static_cast<std::size_t>(n));
    }
    if (usage.size() < size / 2) {
      const int n = std::snprintf(buf, sizeof buf,
                                  "\tproduct%u v%04u%02u.%02u: user%u@desk%u %u/0 at %02u/%02u "
                                  "%u:%02u (handle: %x)\n",
                                  i, y, m, d, i % 311, i % 53, 1 + i % 3, m, d, i % 24, i % 60, i);
      usage.append(buf, static_cast<std::size_t>(n));
    }
  }
  return std::string("\trlm status on appliance (port 5053)\n\trlm software version v15.1\n") +
         kSep + "\tbrivex ISV server status on appliance (port 5054), up 3d 02:11:09\n" + kSep +
         pool + kSep + usage;
}

}  // namespace kivo::bench
