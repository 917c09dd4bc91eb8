// Status report parsing plus JSON encoding, on generated reports of a few
// sizes. Throughput is the report's bytes per second.
#include <benchmark/benchmark.h>

#include <string>

#include "rlm/parser.hpp"
#include "rlm/status.hpp"
#include "status_report.hpp"

namespace {

using kivo::bench::kSep;
using kivo::bench::makeReport;
using kivo::rlm::RLMStatus;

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
