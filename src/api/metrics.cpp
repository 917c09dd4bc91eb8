#include "api/metrics.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "api/notifications.hpp"
#include "api/server.hpp"
#include "rlm/rlm.hpp"
#include "util/prometheus.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

// Set for this file by the build; the defaults serve builds outside it.
#ifndef KIVO_VERSION
#define KIVO_VERSION "unknown"
#endif
#ifndef KIVO_REVISION
#define KIVO_REVISION "unknown"
#endif

namespace kivo::api {

namespace {

using util::MetricType;
using util::sha256;

// The credentials of "Authorization: Bearer <credentials>"; the scheme's
// case does not matter and one or more blanks may follow it.
bool bearerCredentials(std::string_view header, std::string_view& credentials) {
  constexpr std::string_view kScheme = "Bearer";
  if (header.size() <= kScheme.size() || !util::startsWithIgnoreCase(header, kScheme) ||
      header[kScheme.size()] != ' ')
    return false;
  header.remove_prefix(kScheme.size());
  header.remove_prefix(std::min(header.find_first_not_of(' '), header.size()));
  credentials = header;
  return !credentials.empty();
}

// Whether the parser failed to read this item of the entry (its message
// names the key), so the value left at zero is no reading and is not shown.
bool itemFailed(const rlm::License& l, std::string_view key) {
  constexpr std::string_view kPrefix = "unable to parse license pool line: ";
  for (const util::Error& e : l.Errors) {
    std::string_view m = e.message();
    if (m.starts_with(kPrefix) && m.substr(kPrefix.size()).starts_with(key) &&
        m.substr(kPrefix.size() + key.size()).starts_with(":"))
      return true;
  }
  return false;
}

// Report-level messages are the parser's own fixed texts and name what they
// could not read (the server line, the ISV line); the pool's rejected entries
// are the rest.
enum Section { LicenseServer, IsvServer, Licenses, InUse, SectionCount };
constexpr std::array<std::string_view, SectionCount> kSectionNames = {
    "license_server", "isv_server", "licenses", "in_use"};

Section reportErrorSection(std::string_view message) {
  if (message.starts_with("unalbe to parse RLM status") ||
      message.starts_with("unable to parse RLM port"))
    return LicenseServer;
  if (message.starts_with("unable to parse ISV")) return IsvServer;
  return Licenses;
}

// Texts kept in an arena string, each with a number: an open-addressing table
// of offsets, so that tens of thousands of labels cost no allocation each.
class TextTable {
 public:
  explicit TextTable(std::size_t expected) : slots_(std::bit_ceil(2 * expected + 2)) {}

  struct Found {
    std::size_t& value;  // 0 for a text added now
    bool added;
  };
  // The slot of arena[start, start + length), added when new. The arena may
  // grow afterwards; the text it names must stay as it is.
  Found find(const std::string& arena, std::size_t start, std::size_t length) {
    const std::string_view text(arena.data() + start, length);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<std::string_view>{}(text)&mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (!s.used) {
        s = Slot{start, length, 0, true};
        return {s.value, true};
      }
      if (std::string_view(arena.data() + s.start, s.length) == text) return {s.value, false};
    }
  }

 private:
  struct Slot {
    std::size_t start = 0, length = 0, value = 0;
    bool used = false;
  };
  std::vector<Slot> slots_;  // at most half full
};

std::int64_t unixSeconds(const rlm::TimePoint& t) {
  return t.time_since_epoch().count();
}

void writeStatus(util::MetricsWriter& w, const rlm::RLMStatus& s) {
  std::array<std::int64_t, SectionCount> errors{};
  for (const util::Error& e : s.Errors) ++errors[reportErrorSection(e.message())];
  for (const auto& l : s.Pool) errors[Licenses] += static_cast<std::int64_t>(l.Errors.size());
  for (const auto& u : s.Usage) errors[InUse] += static_cast<std::int64_t>(u.Errors.size());
  std::int64_t total = 0;
  for (auto n : errors) total += n;

  w.family("kivo_status_errors", MetricType::Gauge,
           "Problems met while reading the license server's status report in this scrape.");
  w.sample({}, total);
  w.family("kivo_status_section_errors", MetricType::Gauge,
           "Problems met while reading the license server's status report in this scrape, by "
           "section of the report.");
  for (int i = 0; i < SectionCount; ++i) w.sample({{"section", kSectionNames[i]}}, errors[i]);

  // Two entries of one product and version are both shown, told apart by an
  // "entry" label: their position among the entries that share product,
  // version and host lock, 0 for the first. Summing them instead would merge
  // expiry dates that may differ, and the position in the whole pool would
  // rename every series after a license added in front of them. Usually the
  // label is 0 throughout.
  const auto& pool = s.Pool;
  // Each entry's labels are escaped once, into one arena, and shared by its
  // seven families. Entries are counted by their escaped labels: two names
  // that differ only in bytes that are not UTF-8 read the same once escaped.
  std::string arena;
  arena.reserve(pool.size() * 96);
  std::vector<std::pair<std::size_t, std::size_t>> labels;  // start, length in arena
  labels.reserve(pool.size());
  {
    TextTable seen(pool.size());
    for (const rlm::License& l : pool) {
      const std::size_t start = arena.size();
      util::appendLabels(arena, {{"product", l.Product},
                                 {"version", l.Version},
                                 {"host_locked", l.HostID.empty() ? "false" : "true"}});
      arena.pop_back();  // the closing brace, to add the entry label
      const std::size_t entry = seen.find(arena, start, arena.size() - start).value++;
      arena += ",entry=\"";
      util::appendValue(arena, static_cast<std::int64_t>(entry));
      arena += "\"}";
      labels.emplace_back(start, arena.size() - start);
    }
  }
  const std::size_t labelBytes = arena.size();
  // Seven samples per entry of about 50 bytes besides the labels.
  w.reserve(w.str().size() + 7 * (labelBytes + 50 * pool.size()) + 64 * s.Usage.size() + 4096);
  auto each = [&](auto&& emit) {
    for (std::size_t i = 0; i < pool.size(); ++i)
      emit(pool[i], [&](std::int64_t v) {
        w.sampleWith(std::string_view(arena).substr(labels[i].first, labels[i].second), v);
      });
  };

  // An expired license's seats cannot be checked out: they are no seats to
  // count on, and a product's total (and its at-the-limit alert) goes
  // without them.
  const auto today =
      rlm::calendarDay(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  w.family("kivo_license_seats", MetricType::Gauge,
           "Seats of a counted license that has not expired (uncounted and expired licenses "
           "have none).");
  each([today](const rlm::License& l, auto put) {
    if (!l.Uncounted && !itemFailed(l, "count") && !rlm::expiredOn(l, today)) put(l.Count);
  });
  w.family("kivo_license_expired", MetricType::Gauge,
           "1 when a license's expiry date has passed in the appliance's calendar, else 0.");
  each([today](const rlm::License& l, auto put) { put(rlm::expiredOn(l, today) ? 1 : 0); });
  w.family("kivo_license_seats_in_use", MetricType::Gauge,
           "Seats of a license in use, as its pool entry counts them.");
  each([](const rlm::License& l, auto put) {
    if (!itemFailed(l, "inuse")) put(l.InUse);
  });
  w.family("kivo_license_uncounted", MetricType::Gauge,
           "1 when a license is uncounted (any number of seats), else 0.");
  each([](const rlm::License& l, auto put) { put(l.Uncounted ? 1 : 0); });
  w.family("kivo_license_permanent", MetricType::Gauge, "1 when a license never expires, else 0.");
  each([](const rlm::License& l, auto put) { put(l.Permanent ? 1 : 0); });
  w.family("kivo_license_expiry_timestamp_seconds", MetricType::Gauge,
           "When a license expires, in seconds since 1970 (UTC midnight of its date); absent "
           "for a permanent license.");
  each([](const rlm::License& l, auto put) {
    if (l.Expiration) put(unixSeconds(*l.Expiration));
  });
  w.family("kivo_license_support_expiry_timestamp_seconds", MetricType::Gauge,
           "When a license's support agreement ends, in seconds since 1970 (UTC midnight of the "
           "date its version names).");
  each([](const rlm::License& l, auto put) {
    if (l.MSA) put(unixSeconds(*l.MSA));
  });
  w.family("kivo_license_checkouts_total", MetricType::Counter,
           "Checkouts of a license since the license server started.");
  each([](const rlm::License& l, auto put) {
    if (!itemFailed(l, "total checkouts")) put(l.TotalCheckouts);
  });

  // Per product, in the order products first appear in the in-use list,
  // counted by escaped label like the entries above.
  std::string names;
  std::vector<std::pair<std::size_t, std::size_t>> productLabels;  // start, length in names
  std::vector<std::int64_t> inUse;
  {
    TextTable seen(s.Usage.size());
    for (const rlm::Usage& u : s.Usage) {
      const std::size_t start = names.size();
      util::appendLabels(names, {{"product", u.Product}});
      auto found = seen.find(names, start, names.size() - start);
      if (found.added) {
        found.value = productLabels.size();
        productLabels.emplace_back(start, names.size() - start);
        inUse.push_back(0);
      } else {
        names.resize(start);
      }
      // The counts come from outside: a sum past the range stays at its top.
      std::int64_t& sum = inUse[found.value];
      if (__builtin_add_overflow(sum, u.Count, &sum)) sum = u.Count > 0 ? INT64_MAX : INT64_MIN;
    }
  }
  w.family("kivo_product_seats_in_use", MetricType::Gauge,
           "Seats of a product in use: the counts of the license server's in-use list, summed.");
  for (std::size_t i = 0; i < productLabels.size(); ++i)
    w.sampleWith(std::string_view(names).substr(productLabels[i].first, productLabels[i].second),
                 inUse[i]);
}

void writeSelf(util::MetricsWriter& w, const util::SelfStats& self) {
  w.family("process_cpu_seconds_total", MetricType::Counter,
           "CPU time the kivo process has used, user and system, in seconds.");
  w.sample({}, self.cpuSeconds);
  w.family("process_open_fds", MetricType::Gauge, "File descriptors the kivo process holds open.");
  w.sample({}, self.openFds);
  if (self.maxFds) {
    w.family("process_max_fds", MetricType::Gauge,
             "How many file descriptors the kivo process may hold open.");
    w.sample({}, *self.maxFds);
  }
  w.family("process_virtual_memory_bytes", MetricType::Gauge,
           "Size of the kivo process's address space in bytes.");
  w.sample({}, self.virtualBytes);
  w.family("process_resident_memory_bytes", MetricType::Gauge,
           "Memory of the kivo process resident in RAM, in bytes.");
  w.sample({}, self.residentBytes);
  w.family("process_start_time_seconds", MetricType::Gauge,
           "When the kivo process started, in seconds since 1970.");
  w.sample({}, self.startTime);
}

}  // namespace

http::Middleware BearerRequired(const std::string& token, LoginThrottle& throttle) {
  // Only digests are compared: equal lengths whatever was sent, so the time
  // taken tells nothing about the token's length or its first bytes.
  const util::Sha256Digest expected = sha256(token);
  return [expected, &throttle](http::Handler next) -> http::Handler {
    return [expected, &throttle, next = std::move(next)](http::Request& req, http::Response& res) {
      std::string_view credentials;
      if (!bearerCredentials(req.header("Authorization"), credentials)) {
        // Nothing was tried, so nothing counts: a scraper's first request
        // without credentials costs it no free failure.
        res.error(401, "A valid bearer token is required.");
        res.setHeader("WWW-Authenticate", "Bearer");
        return;
      }
      const auto admission = throttle.admit({req.remoteAddress, {}}, LoginThrottle::Clock::now());
      if (!admission.admitted()) {
        // Held on the connection's timer, like a refused login.
        res.delay = LoginThrottle::kRefusalHold;
        const std::int64_t wait =
            std::max<std::int64_t>(1, admission.wait - LoginThrottle::kRefusalHold.count());
        res.error(429, "too many failed tokens, try again in " + std::to_string(wait) + " seconds");
        res.setHeader("Retry-After", std::to_string(wait));
        return;
      }
      const bool matches =
          CRYPTO_memcmp(sha256(credentials).data(), expected.data(), expected.size()) == 0;
      throttle.finish(admission, matches, LoginThrottle::Clock::now());
      if (!matches) {
        res.error(401, "A valid bearer token is required.");
        res.setHeader("WWW-Authenticate", "Bearer");
        return;
      }
      // Known only once checked here, under the throttle: the engine's
      // bounds for unknown clients must not tell a guesser anything sooner.
      req.known = true;
      next(req, res);
    };
  };
}

std::string metricsText(const rlm::RLMStatus* status, double statusSeconds,
                        const util::SelfStats* self) {
  util::MetricsWriter w;
  w.family("kivo_build_info", MetricType::Gauge,
           "The running kivo's version and source revision; always 1.");
  w.sample({{"version", KIVO_VERSION}, {"revision", KIVO_REVISION}}, std::int64_t{1});
  w.family("kivo_license_server_up", MetricType::Gauge,
           "1 when the license server is running and its status report was read, else 0.");
  // A report whose server line was read comes from a running license server;
  // a stopped one gives an empty record without running the utility.
  w.sample({}, std::int64_t{status && !status->RLMHost.empty()});
  w.family("kivo_status_duration_seconds", MetricType::Gauge,
           "Time this scrape waited for the license server's status report.");
  w.sample({}, statusSeconds);
  if (status) writeStatus(w, *status);
  if (self) writeSelf(w, *self);
  return w.take();
}

namespace {

void writeMetrics(http::Response& res, const rlm::RLMStatus* status, double statusSeconds,
                  const notify::Notifier* notifier) {
  auto self = util::readSelfStats();
  res.setHeader("Content-Type", util::kMetricsContentType);
  res.setHeader("Cache-Control", "no-store");
  res.body = metricsText(status, statusSeconds, self ? &*self : nullptr);
  if (notifier) {
    util::MetricsWriter w;
    writeNotificationMetrics(w, *notifier);
    res.body += w.take();
  }
}

}  // namespace

void getMetrics(Server& s, http::Request&, http::Response& res) {
  // Shares the status run in flight with the console, as getStatus does. A
  // status that fails, or has not come when the time allowed runs out, is a
  // scrape that says the license server is not up.
  const notify::Notifier* notifier = s.installation().notifier;
  const std::chrono::duration<double> limit = rlm::kStatusTimeLimit;
  writeMetrics(res, nullptr, limit.count(), notifier);
  const http::LaterAnswer answer = res.later(rlm::kStatusTimeLimit);
  const auto began = std::chrono::steady_clock::now();
  s.rlm().statusRuns().get(
      [answer, began, notifier](const util::Result<rlm::RLMStatus>& status) {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
        http::Response out;
        writeMetrics(out, status ? &*status : nullptr, took.count(), notifier);
        answer(std::move(out));
      },
      answer.abandoned());
}

}  // namespace kivo::api
