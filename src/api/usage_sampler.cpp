#include "api/usage_sampler.hpp"

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "rlm/rlm.hpp"
#include "store/store.hpp"

namespace kivo::api {

namespace net = boost::asio;

UsageSampler::UsageSampler(const net::any_io_executor& timers, net::any_io_executor work,
                           rlm::Service& service, store::Store& store,
                           std::chrono::seconds interval)
    : work_(std::move(work)),
      service_(service),
      store_(store),
      interval_(std::max(interval, std::chrono::seconds(1))),
      timer_(timers) {}

UsageSampler::~UsageSampler() {
  // The owner has stopped the executors by now; a timer still waiting is
  // cancelled with the timer, and its handler only looks at the error.
  stop_.request_stop();
}

void UsageSampler::start() {
  net::post(timer_.get_executor(), [this] { arm(Clock::now() + interval_); });
}

void UsageSampler::stop() {
  stop_.request_stop();
  net::post(timer_.get_executor(), [this] { timer_.cancel(); });
}

void UsageSampler::arm(Clock::time_point at) {
  if (stop_.stop_requested()) return;
  timer_.expires_at(at);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) due();
  });
}

void UsageSampler::due() {
  {
    std::lock_guard lock(mu_);
    // A console that read the status lately took this interval's sample.
    if (last_ != Clock::time_point{} && Clock::now() - last_ < interval_) {
      arm(last_ + interval_);
      return;
    }
  }
  // The report and the write block; they run on the work executor, and the
  // next interval is armed from the timer's once they are done.
  // The way back holds the timer's context open meanwhile, so a sample in
  // flight when serving ends is finished and handed back before the
  // context's threads (and then the pool's) are joined.
  auto back = net::prefer(timer_.get_executor(), net::execution::outstanding_work.tracked);
  net::post(work_, [this, back = std::move(back)] {
    const auto again = [this, back] { net::post(back, [this] { arm(Clock::now() + interval_); }); };
    if (stop_.stop_requested()) {
      again();
      return;
    }
    // Joins a run in flight rather than starting one of its own; then this
    // job returns at once, and the thread that ran the utility records the
    // sample. A stopped license server answers without running it.
    service_.statusRuns().get(
        [this, again](const util::Result<rlm::RLMStatus>& status) {
          if (status) {
            take(*status);
            if (sampled_) sampled_(*status);
          }
          again();
        },
        stop_.get_token());
  });
}

void UsageSampler::offer(const rlm::RLMStatus& status) {
  take(status);
  if (sampled_) sampled_(status);
}

void UsageSampler::take(const rlm::RLMStatus& status) {
  // No server line read: the license server is stopped (or its report
  // unreadable). That is a gap in the history, not a stretch of zeros.
  if (status.RLMPort == 0 && status.RLMHost.empty()) {
    store_.serverStopped();
    return;
  }
  {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    if (last_ != Clock::time_point{} && now - last_ < interval_) return;
    last_ = now;
  }
  (void)store_.recordSample(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()), status,
      interval_);
}

}  // namespace kivo::api
