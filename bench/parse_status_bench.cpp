// Status report parsing plus JSON encoding, on generated reports of a few
// sizes. Throughput is the report's bytes per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "rlm/parser.hpp"
#include "rlm/status.hpp"

namespace {

using kivo::rlm::RLMStatus;

const char* const kSep = "------------------------\n\n";

// A report shaped like the utility's: both server lines, a license pool of
// counted and uncounted entries with items the reader ignores, and usage
// lines; pool and usage take about half of `size` each. Now and then an
// entry carries a value that does not read, so the error paths run too.
std::string makeReport(std::size_t size) {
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

// Lines that start like usage entries but hold no colon until the very end:
// every one is a failed attempt that would run on to that colon.
std::string makeHostileReport(std::size_t size) {
  std::string usage = "license usage status:\n\n";
  while (usage.size() < size) usage += "\tproduct vX\n";
  usage += ": end";
  return std::string("\trlm status on appliance (port 5053)\n") + kSep +
         "\tbrivex ISV server status on appliance (port 5054),\n" + kSep + "pool\n" + kSep + usage;
}

void run(benchmark::State& state, const std::string& report) {
  kivo::rlm::initPatterns();
  std::size_t jsonBytes = 0;
  for (auto _ : state) {
    RLMStatus status;
    status.HostID = "0a1b2c3d4e5f";
    kivo::rlm::parseStatus(report, status, 2024);
    std::string json = kivo::rlm::toJson(status);
    jsonBytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * report.size()));
  state.counters["report_bytes"] = static_cast<double>(report.size());
  state.counters["json_bytes"] = static_cast<double>(jsonBytes);
}

void BM_ParseAndEncode(benchmark::State& state) {
  static const std::string small = makeReport(2 << 10);
  static const std::string oneMB = makeReport(1 << 20);
  static const std::string tenMB = makeReport(10 << 20);
  const std::string* reports[] = {&small, &oneMB, &tenMB};
  run(state, *reports[state.range(0)]);
}
BENCHMARK(BM_ParseAndEncode)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("small_1MB_10MB")
    ->Unit(benchmark::kMicrosecond);

void BM_ParseAndEncodeHostile(benchmark::State& state) {
  static const std::string oneMB = makeHostileReport(1 << 20);
  static const std::string tenMB = makeHostileReport(10 << 20);
  run(state, state.range(0) == 0 ? oneMB : tenMB);
}
BENCHMARK(BM_ParseAndEncodeHostile)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("1MB_10MB")
    ->Unit(benchmark::kMillisecond);

}  // namespace
