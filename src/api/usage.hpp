// License usage over time: GET /api/usage and its CSV form.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "http/http.hpp"
#include "util/json_writer.hpp"

namespace kivo::store {
struct UsageReport;
}

namespace kivo::api {

class Server;

// Points of a usage answer at most, per series: a range and step that ask
// for more are refused rather than built.
inline constexpr std::int64_t kMaxUsagePoints = 10000;
// The default step is the smallest that gives at most this many points.
inline constexpr std::int64_t kDefaultUsagePoints = 500;

// One usage query (JSON or CSV) at a time per session (without sessions,
// per address): a long range costs seconds of processor time, and a second
// one asked while the first runs is answered 429 instead of queued, so one
// client cannot take the handler pool and the processor with a burst.
class UsageGate {
 public:
  // Leaves the gate when it ends.
  class Pass {
   public:
    Pass(UsageGate& gate, std::string key) : gate_(&gate), key_(std::move(key)) {}
    Pass(Pass&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)), key_(std::move(o.key_)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass();

   private:
    UsageGate* gate_;
    std::string key_;
  };
  // A pass for `key`, or none while another pass for it is held.
  std::optional<Pass> enter(std::string key);

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> running_;  // as many as handlers run at most
};

void getUsage(Server& s, http::Request& req, http::Response& res);
// The JSON answer of GET /api/usage for a report of that range and step.
std::string usageJson(util::SysSeconds from, util::SysSeconds to, std::chrono::seconds step,
                      const store::UsageReport& report);
void getUsageCsv(Server& s, http::Request& req, http::Response& res);

}  // namespace kivo::api
