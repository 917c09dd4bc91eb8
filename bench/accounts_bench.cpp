// What named accounts cost: a sign-in check for a known name with a wrong
// password against one for a name no account has (the two must cost the
// same, so their time tells nothing), and the lookup the session gate makes
// on every request (a stat of the file, the list read again only when it
// changed), with 100 accounts.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "api/accounts.hpp"

namespace {

using kivo::api::AccountFile;

AccountFile& accounts() {
  static const std::string dir = [] {
    std::string d = std::filesystem::temp_directory_path() / "kivo-accounts-bench-XXXXXX";
    if (!::mkdtemp(d.data())) std::abort();
    std::atexit([] { std::filesystem::remove_all(dir); });
    return d;
  }();
  static AccountFile file = [] {
    AccountFile f(dir + "/accounts");
    for (int i = 0; i < 100; ++i)
      (void)f.add("user" + std::to_string(i), kivo::api::Role::Viewer, "the right password", 1);
    return AccountFile(dir + "/accounts");
  }();
  return file;
}

void BM_WrongPassword(benchmark::State& state) {
  AccountFile& f = accounts();
  for (auto _ : state) benchmark::DoNotOptimize(f.authenticate("user50", "a wrong password"));
}
BENCHMARK(BM_WrongPassword)->Unit(benchmark::kMillisecond);

void BM_UnknownName(benchmark::State& state) {
  AccountFile& f = accounts();
  for (auto _ : state) benchmark::DoNotOptimize(f.authenticate("nobody", "a wrong password"));
}
BENCHMARK(BM_UnknownName)->Unit(benchmark::kMillisecond);

void BM_GateLookup(benchmark::State& state) {
  AccountFile& f = accounts();
  for (auto _ : state) benchmark::DoNotOptimize(f.find("user99"));
}
BENCHMARK(BM_GateLookup)->Unit(benchmark::kMicrosecond);

}  // namespace
