// The store's doors: opening the file, and the writes and the query that
// touch more than one part of it. Each part (history_file, samples,
// checkouts, trail) keeps its own tables; state.hpp puts them together.
#include "store/store.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <utility>

#include "store/history_file.hpp"
#include "store/sqlite.hpp"
#include "store/state.hpp"

namespace kivo::store {

namespace {

std::int64_t unix(util::SysSeconds t) {
  return t.time_since_epoch().count();
}

}  // namespace

Store::Store(std::string path, std::int64_t trailRowsPerDay)
    : path_(std::move(path)), trailRowsPerDay_(trailRowsPerDay) {}

// Repeated events are counted in the trail's memory before they reach the file; this writes the
// last of them. A store that is closed has none to write.
Store::~Store() {
  std::lock_guard lock(mu_);
  if (st_) (void)st_->trail.writeCounts();
}

util::Error Store::open() {
  std::lock_guard lock(mu_);
  return ensureOpen();
}

// The caller holds mu_, which cannot be locked twice by one thread; that is why open() locks and
// this does not.
util::Error Store::ensureOpen() {
  if (st_) return {};
  util::Error e = openFile();
  if (e) failed(e);
  return e;
}

util::Error Store::openFile() {
  // This comes before Connection::open, which would create a missing file itself.
  createPrivately(path_);
  // The connection of a failed try is closed before its file is set aside.
  const auto load = [this]() -> util::Error {
    auto c = Connection::open(path_);
    if (!c) return c.error();
    if (util::Error e = prepareFile(*c)) return e;
    // The state is built in its final place before it loads, because its parts hold references to
    // its own db member.
    st_ = std::make_unique<State>(std::move(*c), trailRowsPerDay_);
    return st_->load();
  };
  // At most two tries: a damaged file is set aside and a second load made, while any other
  // failure, such as a full disk, returns at once and leaves the file where it is.
  for (int attempt = 0;; ++attempt) {
    util::Error e = load();
    if (!e) return {};
    // load() leaves st_ set when the state's own load fails; left there, ensureOpen() would take
    // it for an open store.
    st_.reset();
    if (!isDamage(e) || attempt > 0) return util::wrap("history database " + path_, e);
    if (util::Error moved = setAside(path_, e))
      return util::wrap("history database " + path_, moved);
  }
}

bool Store::failing() {
  std::lock_guard lock(mu_);
  return failing_;
}

void Store::failed(const util::Error& e) {
  // This comes before the early return, so damage drops the state even when the message is held
  // back as already reported.
  if (isDamage(e)) st_.reset();
  if (failing_) return;
  failing_ = true;
  std::fprintf(stderr, "history not recorded: %s (reported once; retried at the next sample)\n",
               e.message().c_str());
  std::fflush(stderr);
}

void Store::succeeded() {
  if (!failing_) return;
  failing_ = false;
  std::fprintf(stderr, "history recorded again in %s\n", path_.c_str());
  std::fflush(stderr);
}

util::Error Store::recordSample(util::SysSeconds now, const rlm::RLMStatus& status,
                                std::chrono::seconds maxSpan) {
  std::lock_guard lock(mu_);
  if (util::Error e = ensureOpen()) return e;
  util::Error e = writeSample(now, status, maxSpan);
  if (e) {
    // What memory says about the file may be ahead of it now; read it again.
    failed(e);
    st_.reset();
    return e;
  }
  succeeded();
  return {};
}

util::Error Store::writeSample(util::SysSeconds when, const rlm::RLMStatus& status,
                               std::chrono::seconds maxSpan) {
  State& st = *st_;
  const std::int64_t now = unix(when);
  const std::int64_t previous = st.samples.last();
  if (now <= previous) return {};
  // With maxSpan 300, a sample 60 seconds after the previous one stands for 60, and one 900
  // seconds after it for 300. When the stretch does not continue, the gap says nothing and the
  // full 300 is taken.
  const std::int64_t span = st.samples.continues()
                                ? std::min<std::int64_t>(now - previous, maxSpan.count())
                                : maxSpan.count();

  // Each early return below rolls everything back through the destructor of `tx`, so the file
  // never keeps a sample without its checkouts.
  auto tx = Transaction::begin(st.db);
  if (!tx) return tx.error();
  // Once an hour, with the roll-up, whatever outlived its retention goes.
  auto rolled = st.samples.rollUp(now);
  if (!rolled) return rolled.error();
  if (*rolled) {
    // The retention is 1096 days, so the cut lies 94,694,400 seconds before this sample. The trail
    // removes a bounded batch per call, so a long backlog takes several roll-ups.
    const std::int64_t cut = now - kLongRetention.count();
    if (util::Error e = st.checkouts.prune(cut)) return e;
    if (util::Error e = st.trail.prune(cut)) return e;
  }
  if (util::Error e = st.samples.add(now, span, status)) return e;
  if (util::Error e = st.checkouts.update(now, previous, status)) return e;
  return tx->commit();
}

void Store::serverStopped() {
  std::lock_guard lock(mu_);
  // A store that is not open is not opened for this, and a stretch already ended is not ended
  // twice.
  if (!st_ || !st_->samples.continues()) return;
  const auto end = [this]() -> util::Error {
    State& st = *st_;
    auto tx = Transaction::begin(st.db);
    if (!tx) return tx.error();
    if (util::Error e = st.checkouts.endAll(st.samples.last())) return e;
    return tx->commit();
  };
  if (util::Error e = end()) {
    failed(e);
    st_.reset();
    return;
  }
  succeeded();
  // Memory changes only after the commit, so it does not run ahead of the file.
  st_->samples.endStretch();
}

util::Result<UsageReport> Store::usage(util::SysSeconds fromTime, util::SysSeconds toTime,
                                       std::chrono::seconds stepLength, std::size_t maxCheckouts) {
  std::lock_guard lock(mu_);
  if (util::Error e = ensureOpen()) return e;
  State& st = *st_;
  const std::int64_t from = unix(fromTime), to = unix(toTime), step = stepLength.count();
  // An empty or reversed range, or a step of zero or less, gives an empty report rather than an
  // error.
  if (step <= 0 || to <= from) return UsageReport{};

  UsageReport report;
  auto series = st.samples.usage(from, to, step);
  if (!series) return series.error();
  report.series = std::move(*series);

  // Open checkouts end "now" as far as the store knows: at the last sample.
  const std::int64_t openEnd = st.samples.last() ? st.samples.last() : to;
  auto seatTime = st.checkouts.seatTime(from, to, openEnd);
  if (!seatTime) return seatTime.error();
  // Seat time comes by series number but the report by name, so this joins them. The pointers hold
  // because report.series is not resized while they are in use.
  std::unordered_map<std::int64_t, UsageSeries*> byNumber;
  for (UsageSeries& s : report.series) {
    // Looked up in ids() rather than through id(), which would give an unknown name a number
    // during a mere query.
    if (auto id = st.series.ids().find({s.product, s.version}); id != st.series.ids().end())
      byNumber[id->second] = &s;
  }
  for (HostSeatTime& h : *seatTime) {
    auto it = byNumber.find(h.series);
    // Seat time of a series that has no entry in the report is left out.
    if (it == byNumber.end()) continue;
    it->second->hosts.push_back({std::move(h.host), std::max<std::int64_t>(0, h.seconds)});
  }
  for (UsageSeries& s : report.series) {
    // Ties go by host name, so the cut below keeps the same hosts each time: 7200 seconds come
    // before 3600, and of two hosts with 3600 the alphabetically first wins.
    std::sort(s.hosts.begin(), s.hosts.end(), [](const HostShare& a, const HostShare& b) {
      return a.seatSeconds != b.seatSeconds ? a.seatSeconds > b.seatSeconds : a.host < b.host;
    });
    // The size check matters: resize() on a shorter list would pad it with nameless hosts.
    if (s.hosts.size() > kHostsPerSeries) s.hosts.resize(kHostsPerSeries);
  }

  // The same openEnd as for the seat time, so both parts of the report end open checkouts at one
  // moment.
  auto seen = st.checkouts.seen(from, to, openEnd, maxCheckouts, report.checkoutsTruncated);
  if (!seen) return seen.error();
  report.checkouts = std::move(*seen);
  return report;
}

}  // namespace kivo::store
