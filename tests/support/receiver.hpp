// Receivers for notices, run by tests on loopback: the scripts beside this
// file (a mail relay and webhook receivers), each in a folder of its own.
#pragma once

#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/process.hpp"

namespace kivo::test {

// Debian's Python, which has the mail relay's library.
inline constexpr const char* kPython = "/usr/bin/python3";

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Waits for an event with a generous bound; the bound only ends a broken run.
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A receiver script running in a folder of its own.
class Receiver {
 public:
  Receiver(const std::string& script, std::vector<std::string> args) {
    static int n = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("kivo-receiver-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    std::filesystem::create_directories(dir_);
    args.insert(args.begin(), {std::string(KIVO_SOURCE_DIR) + "/tests/support/" + script, dir_});
    auto child =
        util::Child::spawn(kPython, args, util::ChildOutput::Discard, util::ChildOutput::Discard);
    if (!child) throw std::runtime_error(child.error().message());
    child_ = std::move(*child);
    if (!waitFor([&] { return std::filesystem::exists(dir_ / "port"); }))
      throw std::runtime_error(script + " did not start");
    port_ = std::stoi(slurp(dir_ / "port"));
  }
  ~Receiver() {
    child_.kill();
    (void)child_.wait();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int port() const { return port_; }
  std::string url(const std::string& path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The files named <prefix>-N, parsed as JSON when `json`, in order.
  std::vector<boost::json::value> items(const std::string& prefix) const {
    std::vector<boost::json::value> out;
    for (int i = 1; std::filesystem::exists(dir_ / (prefix + "-" + std::to_string(i) + ".json"));
         ++i)
      out.push_back(boost::json::parse(slurp(dir_ / (prefix + "-" + std::to_string(i) + ".json"))));
    return out;
  }
  bool has(const std::string& name) const { return std::filesystem::exists(dir_ / name); }

 private:
  std::filesystem::path dir_;
  util::Child child_;
  int port_ = 0;
};

}  // namespace kivo::test
