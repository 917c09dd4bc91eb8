// The appliance's memory: license usage sampled over time, the checkouts
// seen, and the activity trail, in one SQLite file.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "rlm/status.hpp"
#include "store/activity.hpp"
#include "util/json_writer.hpp"
#include "util/result.hpp"

namespace kivo::store {

// The database of the shipped program (the service's state directory).
inline constexpr const char* kDatabaseFile = "/var/lib/kivo/kivo.db";

// How long each kind of history is kept.
inline constexpr std::chrono::seconds kRawRetention = std::chrono::days(35);
inline constexpr std::chrono::seconds kLongRetention = std::chrono::days(3 * 365 + 1);

// One bucket of a usage series. Buckets without a sample are not reported.
struct UsagePoint {
  util::SysSeconds timestamp{};  // the bucket's start
  std::int64_t seats = 0;        // the most seats counted in the bucket
  std::int64_t max = 0;          // the most seats in use
  double mean = 0;               // seats in use, weighted by the time each sample stood for
  std::int64_t atLimitSeconds = 0;
};

struct HostShare {
  std::string host;
  std::int64_t seatSeconds = 0;
};

// One product and version: its entries of the pool summed.
struct UsageSeries {
  std::string product;
  std::string version;
  std::int64_t seats = 0;  // as in the last bucket
  bool uncounted = false;
  std::vector<UsagePoint> points;
  std::vector<HostShare> hosts;  // most seat-time first
};

struct Checkout {
  std::string product;
  std::string version;
  std::string host;
  std::int64_t count = 0;
  util::SysSeconds checkoutTime{};
  util::SysSeconds firstSeen{};
  util::SysSeconds lastSeen{};
  bool open = false;  // still in the latest sample
};

struct UsageReport {
  std::vector<UsageSeries> series;
  std::vector<Checkout> checkouts;  // newest first
  bool checkoutsTruncated = false;
};

// Rows the activity trail takes in one UTC day, whatever floods it (rows of
// requests without a session a tenth of them): no working day of
// administration comes near it, and three years of full days stay under
// about ten gigabytes. Past it, events only raise counts.
inline constexpr std::int64_t kTrailRowsPerDay = 100'000;

// Hosts listed per series in a usage report.
inline constexpr std::size_t kHostsPerSeries = 10;

class Store : public Activity {
 public:
  // Opens lazily: a store that cannot be opened or written says so once on
  // standard error and tries again at its next use, so the service it
  // belongs to never depends on it.
  explicit Store(std::string path, std::int64_t trailRowsPerDay = kTrailRowsPerDay);
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens now (the service does at start, so a damaged file is set aside
  // before anyone asks); the failure has been reported already.
  util::Error open();

  // Records the status seen at `now`. The sample stands for the time since
  // the previous one, at most `maxSpan`. A sample not after the previous one
  // is ignored.
  util::Error recordSample(util::SysSeconds now, const rlm::RLMStatus& status,
                           std::chrono::seconds maxSpan);
  // The license server stopped: its checkouts end at the last sample, and
  // the next sample starts a new stretch.
  void serverStopped();

  // Usage from `from` to `to` in buckets of `step` starting at `from` (a
  // sample at `to` itself, the moment of a query for "now", belongs to the
  // last bucket), with the checkouts seen in that time (at most
  // `maxCheckouts`, newest first).
  util::Result<UsageReport> usage(util::SysSeconds from, util::SysSeconds to,
                                  std::chrono::seconds step, std::size_t maxCheckouts = 1000);

  void record(const Event& event) override;
  // Whether each new row is also printed on standard output, the service's
  // journal. The shell's commands record without it: their standard output
  // is their answer to whoever ran them.
  enum class Journal { Printed, Silent };
  void setJournal(Journal journal);
  void recordAt(util::SysSeconds when, const Event& event);
  // Newest first; rows with an id below `before` when given, of one action
  // and one outcome when the filter names them.
  util::Result<std::vector<EventRecord>> activity(std::int64_t limit,
                                                  std::optional<std::int64_t> before,
                                                  const EventFilter& filter = {});
  // An action's outcome learnt after it was recorded (a start whose server
  // ended at once): the newest row of `recorded`'s action and address that
  // still has its outcome gets `outcome` and `reason`, in the file and in a
  // journal line of its own.
  void correctOutcome(const Event& recorded, std::string_view outcome, std::string_view reason);

  // The targets of the trail's `action` events that succeeded, oldest first.
  util::Result<std::vector<std::string>> targetsOf(std::string_view action);

  const std::string& path() const { return path_; }
  // The last write failed (and no later one has succeeded).
  bool failing();

 private:
  // What the open file is known to hold (state.hpp); none while closed.
  struct State;
  util::Error ensureOpen();
  util::Error openFile();
  util::Error writeSample(util::SysSeconds now, const rlm::RLMStatus& status,
                          std::chrono::seconds maxSpan);
  // Reports a failed write once until the next success; drops the
  // connection when the file turned out damaged, so the next use checks it.
  void failed(const util::Error& e);
  void succeeded();

  std::string path_;
  const std::int64_t trailRowsPerDay_;
  std::mutex mu_;
  std::unique_ptr<State> st_;
  bool failing_ = false;
  Journal journal_ = Journal::Printed;
};

}  // namespace kivo::store
