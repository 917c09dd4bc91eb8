// The history store over a simulated year: 100 products sampled once a
// minute through the real write path (Store::recordSample, one transaction
// per sample) with a fake clock, then the usage queries the console makes.
//
//   cmake -S . -B build-ep -G Ninja -DKIVO_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-ep store_bench && build-ep/bench/store_bench
//
// The goals: the file after the year at most 64 MB; one sample's write under
// 2 ms at the median; GET /api/usage for the year of all 100 products at the
// default step under 100 ms, and for 24 hours under 10 ms (CPU time: the
// build machine is shared, so wall time says more about its load).
//
// The year is written once by the first benchmark, which reports the write
// times and the file's size; the others query that file. KIVO_BENCH_DIR
// picks where the file goes (default: the system's temporary directory).
// With KIVO_BENCH_KEEP=1 the file stays, and a later run that finds it there
// skips the writing and only queries (for work on the queries).
//
// The churn: each product has 2 to 15 seats and is asked for by 300
// workstations. On weekdays from 08:00 to 18:00 a free seat is taken with a
// chance that keeps about 60 % of the seats busy, at night and at weekends
// about 5 %; a checkout lasts 4 h on average (exponential, at least a
// minute). A request for a full product is turned away, so products meet
// their limit now and then. That is about 1,300 checkouts a day.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/usage.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::util::SysSeconds;

constexpr int kProducts = 100;
constexpr int kHosts = 300;
const SysSeconds kStart{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};
// KIVO_BENCH_DAYS shortens the simulated year (for a quick look).
const std::chrono::seconds kYear = std::chrono::days(
    std::getenv("KIVO_BENCH_DAYS") ? std::atoi(std::getenv("KIVO_BENCH_DAYS")) : 365);

struct Open {
  int host;
  SysSeconds since;
  SysSeconds until;
};

struct Product {
  std::string name;
  int seats;
  std::vector<Open> open;
};

class Year {
 public:
  Year() {
    const char* dir = std::getenv("KIVO_BENCH_DIR");
    keep_ = std::getenv("KIVO_BENCH_KEEP") != nullptr;
    dir_ = (fs::path(dir ? dir : fs::temp_directory_path().string()) /
            (keep_ ? std::string("kivo-store-bench")
                   : "kivo-store-bench-" + std::to_string(::getpid())))
               .string();
    filled_ = keep_ && fs::exists(dir_ + "/kivo.db");
    fs::create_directories(dir_);
    path_ = dir_ + "/kivo.db";
    store_ = std::make_unique<kivo::store::Store>(path_);
  }
  ~Year() {
    if (!keep_) fs::remove_all(dir_);
  }
  bool filled() const { return filled_; }

  // Writes the whole year; returns each write's duration in microseconds.
  std::vector<double> fill() {
    std::mt19937_64 rng(2026);
    std::vector<Product> products;
    for (int i = 0; i < kProducts; ++i)
      products.push_back({"product" + std::to_string(i), 2 + static_cast<int>(rng() % 14), {}});
    std::uniform_real_distribution<double> unit(0, 1);
    std::exponential_distribution<double> hold(1.0 / (4 * 3600));
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(kYear / 1min));
    for (SysSeconds now = kStart + 1min; now <= kStart + kYear; now += 1min) {
      const auto day = std::chrono::floor<std::chrono::days>(now);
      const std::chrono::weekday wd{day};
      const auto hour = std::chrono::floor<std::chrono::hours>(now - day).count();
      const bool busy =
          wd != std::chrono::Saturday && wd != std::chrono::Sunday && hour >= 8 && hour < 18;
      // Arrivals per free seat and minute that hold the target share busy
      // with 4-hour checkouts: share / (1 - share) / 240.
      const double target = busy ? 0.6 : 0.05;
      const double chance = target / (1 - target) / 240;
      kivo::rlm::RLMStatus s;
      s.RLMHost = "appliance";
      s.RLMPort = 5053;
      for (Product& p : products) {
        std::erase_if(p.open, [&](const Open& o) { return o.until <= now; });
        const int free = p.seats - static_cast<int>(p.open.size());
        const int wanted =
            static_cast<int>(std::binomial_distribution<int>(std::max(free, 1) + 1, chance)(rng));
        for (int i = 0; i < wanted; ++i) {
          if (static_cast<int>(p.open.size()) >= p.seats) break;  // turned away
          const auto length = std::max<std::int64_t>(60, static_cast<std::int64_t>(hold(rng)));
          p.open.push_back(
              {static_cast<int>(rng() % kHosts), now - 30s, now + std::chrono::seconds(length)});
        }
        kivo::rlm::License l;
        l.Product = p.name;
        l.Version = "202712.31";
        l.Count = p.seats;
        l.InUse = static_cast<std::int64_t>(p.open.size());
        s.Pool.push_back(std::move(l));
        for (const Open& o : p.open) {
          kivo::rlm::Usage u;
          u.Product = p.name;
          u.Version = "202712.31";
          u.Host = "ws" + std::to_string(o.host);
          u.Count = 1;
          u.CheckoutTime = std::chrono::floor<std::chrono::minutes>(o.since);
          s.Usage.push_back(std::move(u));
        }
      }
      const auto t0 = std::chrono::steady_clock::now();
      if (kivo::util::Error e = store_->recordSample(now, s, 60s)) {
        std::fprintf(stderr, "write failed: %s\n", e.message().c_str());
        std::exit(1);
      }
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    return micros;
  }

  kivo::store::Store& store() { return *store_; }
  std::uintmax_t bytes() const {
    std::uintmax_t total = 0;
    for (const auto& e : fs::directory_iterator(dir_)) total += e.file_size();
    return total;
  }

 private:
  bool keep_ = false;
  bool filled_ = false;
  std::string dir_;
  std::string path_;
  std::unique_ptr<kivo::store::Store> store_;
};

Year& year() {
  static Year y;
  return y;
}

void BM_WriteAYear(benchmark::State& state) {
  std::vector<double> micros;
  for (auto _ : state) {
    if (!year().filled()) micros = year().fill();
  }
  if (micros.empty()) {
    state.counters["store_MB"] = static_cast<double>(year().bytes()) / 1e6;
    return;
  }
  std::sort(micros.begin(), micros.end());
  state.counters["samples"] = static_cast<double>(micros.size());
  state.counters["write_median_us"] = micros[micros.size() / 2];
  state.counters["write_p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["write_max_us"] = micros.back();
  state.counters["store_MB"] = static_cast<double>(year().bytes()) / 1e6;
}
BENCHMARK(BM_WriteAYear)->Iterations(1)->Unit(benchmark::kSecond);

// GET /api/usage's work: the store's query and the JSON answer, at the
// default step (at most 500 points).
void usageOver(benchmark::State& state, std::chrono::seconds range) {
  const SysSeconds to = kStart + kYear;
  const SysSeconds from = to - range;
  const std::chrono::seconds step((range.count() + kivo::api::kDefaultUsagePoints - 1) /
                                  kivo::api::kDefaultUsagePoints);
  std::size_t bytes = 0, series = 0;
  for (auto _ : state) {
    auto r = year().store().usage(from, to, std::max(step, std::chrono::seconds(60)));
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    const std::string body = kivo::api::usageJson(from, to, step, *r);
    bytes = body.size();
    series = r->series.size();
    benchmark::DoNotOptimize(body.data());
  }
  // KIVO_BENCH_ANSWERS=dir keeps each answer there (to compare two builds).
  if (const char* dir = std::getenv("KIVO_BENCH_ANSWERS")) {
    auto r = year().store().usage(from, to, std::max(step, std::chrono::seconds(60)));
    if (r)
      std::ofstream(fs::path(dir) / ("usage-" + std::to_string(range.count()) + "s.json"))
          << kivo::api::usageJson(from, to, step, *r);
  }
  state.counters["answer_KB"] = static_cast<double>(bytes) / 1e3;
  state.counters["series"] = static_cast<double>(series);
}

void BM_UsageYear(benchmark::State& state) {
  usageOver(state, kYear);
}
BENCHMARK(BM_UsageYear)->Unit(benchmark::kMillisecond);

void BM_Usage24h(benchmark::State& state) {
  usageOver(state, 24h);
}
BENCHMARK(BM_Usage24h)->Unit(benchmark::kMillisecond);

void BM_Usage7d(benchmark::State& state) {
  usageOver(state, std::chrono::days(7));
}
BENCHMARK(BM_Usage7d)->Unit(benchmark::kMillisecond);

}  // namespace
