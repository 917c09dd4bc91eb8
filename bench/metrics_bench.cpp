// What a scrape costs beyond the status run itself: the metrics exposition of
// a parsed report against the JSON form of the same record (what
// /api/status sends), on generated reports of 1 MB and 10 MB.
#include <benchmark/benchmark.h>

#include <string>

#include "api/metrics.hpp"
#include "rlm/parser.hpp"
#include "rlm/status.hpp"
#include "status_report.hpp"

namespace {

using kivo::rlm::RLMStatus;

const RLMStatus& parsed(std::int64_t which) {
  static const RLMStatus records[2] = {
      [] {
        RLMStatus s;
        kivo::rlm::parseStatus(kivo::bench::makeReport(1 << 20), s, 2024);
        return s;
      }(),
      [] {
        RLMStatus s;
        kivo::rlm::parseStatus(kivo::bench::makeReport(10 << 20), s, 2024);
        return s;
      }()};
  return records[which];
}

template <class Encode>
void run(benchmark::State& state, Encode encode) {
  const RLMStatus& status = parsed(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = encode(status);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["output_bytes"] = static_cast<double>(bytes);
  state.counters["licenses"] = static_cast<double>(status.Pool.size());
}

void BM_StatusJson(benchmark::State& state) {
  run(state, [](const RLMStatus& s) { return kivo::rlm::toJson(s); });
}
void BM_StatusMetrics(benchmark::State& state) {
  run(state, [](const RLMStatus& s) { return kivo::api::metricsText(&s, 0.25, nullptr); });
}
BENCHMARK(BM_StatusJson)->Arg(0)->Arg(1)->ArgName("1MB_10MB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusMetrics)->Arg(0)->Arg(1)->ArgName("1MB_10MB")->Unit(benchmark::kMillisecond);

}  // namespace
