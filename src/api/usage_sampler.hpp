// Samples the license server's status into the usage history at a fixed
// interval, unless a status read by the console has already done so.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>

namespace kivo::rlm {
class Service;
struct RLMStatus;
}  // namespace kivo::rlm

namespace kivo::store {
class Store;
}

namespace kivo::api {

class UsageSampler {
 public:
  // `timers` runs the timer (it never blocks); `work` runs the status
  // report and the write, which do. The interval is at least one second.
  UsageSampler(const boost::asio::any_io_executor& timers, boost::asio::any_io_executor work,
               rlm::Service& service, store::Store& store, std::chrono::seconds interval);
  ~UsageSampler();  // call stop() and end the executors' threads first
  UsageSampler(const UsageSampler&) = delete;
  UsageSampler& operator=(const UsageSampler&) = delete;

  // Arms the first sample one interval from now.
  void start();
  // No further samples; one already running finishes.
  void stop();

  // A status read for someone else: it is this interval's sample when none
  // has been taken in the last interval. Called on the reader's thread.
  void offer(const rlm::RLMStatus& status);

  // Told each status sampled or offered, after it is stored (the notices'
  // rules). Set before start().
  void onSample(std::function<void(const rlm::RLMStatus&)> hook) { sampled_ = std::move(hook); }

 private:
  using Clock = std::chrono::steady_clock;
  void arm(Clock::time_point at);
  void due();
  // Records `status` if no sample was taken in the last interval.
  void take(const rlm::RLMStatus& status);

  boost::asio::any_io_executor work_;
  rlm::Service& service_;
  store::Store& store_;
  const std::chrono::seconds interval_;
  boost::asio::steady_timer timer_;
  std::stop_source stop_;
  std::mutex mu_;             // guards last_
  Clock::time_point last_{};  // when the last sample was taken
  std::function<void(const rlm::RLMStatus&)> sampled_;
};

}  // namespace kivo::api
