// The history listing against `sha256sum` over the same files, in one run:
// a license directory of N files of 10 KB each, warm in the page cache.
//
//   cmake -S . -B build-ep -G Ninja -DKIVO_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-ep history_bench && build-ep/bench/history_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/files.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A folder of `count` license-like files of 10 KB, made once per size.
class Folder {
 public:
  explicit Folder(int count) {
    std::string tmpl = (fs::temp_directory_path() / "kivo-bench-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    std::mt19937 rng(count);
    std::string content(10 * 1024, '\0');
    for (int i = 0; i < count; ++i) {
      for (char& c : content) c = static_cast<char>('A' + rng() % 26);
      const std::string name = std::to_string(1700000000 + i) + (i % 4 ? ".lic" : ".disabled");
      std::ofstream(path_ + "/" + name, std::ios::binary) << content;
      names_.push_back(path_ + "/" + name);
    }
  }
  ~Folder() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  const std::vector<std::string>& files() const { return names_; }

 private:
  std::string path_;
  std::vector<std::string> names_;
};

Folder& folder(int count) {
  static std::map<int, std::unique_ptr<Folder>> made;
  auto& f = made[count];
  if (!f) f = std::make_unique<Folder>(count);
  return *f;
}

void BM_ListFiles(benchmark::State& state) {
  Folder& f = folder(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto list = kivo::api::listFiles(f.path());
    if (!list) state.SkipWithError(list.error().message().c_str());
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * state.range(0) * 10 * 1024);
}

// The listing as the endpoint answers it: listing plus JSON.
void BM_ListFilesJson(benchmark::State& state) {
  Folder& f = folder(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto list = kivo::api::listFiles(f.path());
    benchmark::DoNotOptimize(kivo::api::toJson(*list));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// `sha256sum` over the same files, its output thrown away.
void BM_Sha256sum(benchmark::State& state) {
  Folder& f = folder(static_cast<int>(state.range(0)));
  std::vector<std::string> args = {"/usr/bin/sha256sum"};
  args.insert(args.end(), f.files().begin(), f.files().end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
      state.SkipWithError("sha256sum cannot be run");
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * state.range(0) * 10 * 1024);
}

BENCHMARK(BM_ListFiles)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListFilesJson)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256sum)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
