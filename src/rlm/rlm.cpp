#include "rlm/rlm.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include "rlm/duplicates.hpp"
#include "rlm/license_dir.hpp"
#include "rlm/parser.hpp"
#include "rlm/report_echo.hpp"
#include "util/fd.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"

namespace kivo::rlm {

// ---- output log -------------------------------------------------------------

void OutputLog::append(std::string_view chunk) {
  std::lock_guard lk(mu_);
  if (chunk.empty()) return;
  snapshot_.reset();
  if (chunk.size() >= kMaxBytes) {
    // Only its tail can stay: the ring starts over with it.
    dropped_ += ring_.size() + chunk.size() - kMaxBytes;
    ring_.assign(chunk.substr(chunk.size() - kMaxBytes));
    start_ = 0;
    return;
  }
  if (ring_.size() < kMaxBytes) {
    const std::size_t take = std::min(chunk.size(), kMaxBytes - ring_.size());
    // Grown by doubling as usual, but never past the bound.
    if (ring_.capacity() < ring_.size() + take)
      ring_.reserve(std::min(kMaxBytes, std::max(ring_.size() + take, 2 * ring_.capacity())));
    ring_.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
  }
  // Full: the newest bytes overwrite the oldest.
  while (!chunk.empty()) {
    const std::size_t n = std::min(chunk.size(), kMaxBytes - start_);
    std::memcpy(ring_.data() + start_, chunk.data(), n);
    start_ = (start_ + n) % kMaxBytes;
    dropped_ += n;
    chunk.remove_prefix(n);
  }
}

void OutputLog::appendLine(std::string_view line) {
  bool midLine = false;
  {
    std::lock_guard lk(mu_);
    if (!ring_.empty()) {
      const std::size_t last =
          ring_.size() < kMaxBytes ? ring_.size() - 1 : (start_ + kMaxBytes - 1) % kMaxBytes;
      midLine = ring_[last] != '\n';
    }
  }
  std::string text;
  text.reserve(line.size() + 2);
  if (midLine) text += '\n';
  text.append(line);
  text += '\n';
  append(text);
}

void OutputLog::clear() {
  std::lock_guard lk(mu_);
  std::string().swap(ring_);
  start_ = 0;
  dropped_ = 0;
  snapshot_.reset();
}

std::shared_ptr<const std::string> OutputLog::snapshot() const {
  std::lock_guard lk(mu_);
  if (snapshot_) return snapshot_;
  const std::string_view older = std::string_view(ring_).substr(start_);
  const std::string_view newer = std::string_view(ring_).substr(0, start_);
  auto text = std::make_shared<std::string>();
  std::uint64_t dropped = dropped_;
  std::size_t skip = 0;
  if (dropped > 0) {
    // The cut falls inside a line; the rest of that line goes too, so the
    // text goes on with a whole line.
    const auto eol = older.find('\n');
    skip = eol == std::string_view::npos ? 0 : eol + 1;
    dropped += skip;
    *text = "[" + std::to_string(dropped) + " bytes of earlier output dropped]\n";
  }
  text->reserve(text->size() + ring_.size() - skip);
  text->append(older.substr(skip));
  text->append(newer);
  snapshot_ = std::move(text);
  return snapshot_;
}

// ---- the supervisor ---------------------------------------------------------

namespace {

// One started license server and the tasks that copy its two output streams.
struct Started {
  util::Child child;
  util::Wakeup quit;  // ends the copying early when the Service goes away
  std::thread outCopy, errCopy;
};

// Copies one output stream of the license server to our standard output and
// then to the log. Once our standard output fails, the stream is still read
// to its end (and thrown away) so the server never blocks on a full pipe.
// The server's lines name the users and hosts of checkouts, which whoever
// checks a license out chooses: on standard output their control
// characters are escaped; the log keeps them as they came (it is answered
// only to a signed-in administrator, as the server's own text).
void copyOutput(util::UniqueFd from, int quitFd, OutputLog& log) {
  bool tee = true;
  util::readUntilStopped(from.get(), quitFd, [&](std::string_view chunk) {
    if (!tee) return;
    if (util::writeStdout(util::escapeControls(chunk, util::LineBreaks::Keep))) {
      tee = false;
      return;
    }
    log.append(chunk);
  });
}

}  // namespace

struct Service::Impl {
  std::mutex mu;  // the Service lock: guards c, running, startedAt and lastExit
  std::unique_ptr<Started> c;
  bool running = false;
  std::optional<std::chrono::system_clock::time_point> startedAt;
  std::optional<ExitRecord> lastExit;
  std::thread waiter;  // the wait task of the most recent start
  ReportEcho echo;     // status reports for the journal
};

Service::Service(Paths paths)
    : paths_(std::move(paths)),
      impl_(std::make_unique<Impl>()),
      runs_(std::make_unique<StatusRuns>(*this)) {}

Service::~Service() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->running && impl_->c) {
      impl_->c->child.kill();
      // Output still held open by something the server started must not keep
      // us waiting.
      impl_->c->quit.notify();
    }
  }
  if (impl_->waiter.joinable()) impl_->waiter.join();
}

util::Result<std::unique_ptr<Service>> Service::New(const std::stop_token& stop, Paths paths) {
  auto id = Hostid(stop, paths);
  if (!id) return id.error();
  if (id->empty()) return util::Error("unable to compute Host-ID");
  std::unique_ptr<Service> s(new Service(std::move(paths)));
  s->hostID_ = std::move(*id);
  return s;
}

util::Error Service::Start(EndHook onEnd) {
  std::lock_guard lk(impl_->mu);
  if (impl_->running) return util::Error("RLM is already running");
  // The previous wait task has already cleared `running`; it only has to
  // return.
  if (impl_->waiter.joinable()) impl_->waiter.join();
  impl_->c.reset();

  auto quit = util::Wakeup::make();
  if (!quit)
    return util::Error(util::wrap("fork/exec " + paths_.rlm, quit.error()).message(),
                       util::ErrorKind::Start);
  auto child = util::Child::spawn(paths_.rlm, {"-iai", "-noudp", "-nows", "-c", paths_.licenseDir},
                                  util::ChildOutput::Pipe, util::ChildOutput::Pipe);
  if (!child) return child.error();

  // The output of earlier runs stays (the reason a server stopped is often
  // its last line); each run starts under a line with its time, written
  // before the copying starts so it comes before the new server's output.
  const auto now = std::chrono::system_clock::now();
  log_.appendLine("---- license server started " +
                  util::rfc3339(std::chrono::floor<std::chrono::seconds>(now)) + " ----");

  auto c = std::make_unique<Started>();
  c->child = std::move(*child);
  c->quit = std::move(*quit);
  Started& s = *c;
  try {
    s.outCopy = std::thread(copyOutput, s.child.takeStdout(), s.quit.fd(), std::ref(log_));
    s.errCopy = std::thread(copyOutput, s.child.takeStderr(), s.quit.fd(), std::ref(log_));
    impl_->waiter = std::thread([this, &s, now, onEnd = std::move(onEnd)] {
      s.outCopy.join();
      s.errCopy.join();
      const auto ws = s.child.wait();
      std::optional<ExitRecord> end;
      {
        std::lock_guard wlk(impl_->mu);
        impl_->running = false;
        if (ws) impl_->lastExit = end = ExitRecord{*ws, std::chrono::system_clock::now()};
      }
      runs_->changed();
      if (end && onEnd) onEnd(*end, now);
    });
  } catch (const std::system_error& e) {
    s.child.kill();
    s.quit.notify();
    if (s.outCopy.joinable()) s.outCopy.join();
    if (s.errCopy.joinable()) s.errCopy.join();
    return util::Error(std::string("start output copying: ") + e.what());
  }
  impl_->c = std::move(c);
  impl_->running = true;
  impl_->startedAt = now;
  runs_->changed();
  return {};
}

void Service::Close() {
  std::lock_guard lk(impl_->mu);
  if (impl_->running && impl_->c) impl_->c->child.kill();
}

util::Error statusTimedOut() {
  return util::Error(
      "the license server did not answer within " + std::to_string(kStatusTimeLimit.count()) + " s",
      util::ErrorKind::TimedOut);
}

util::Result<RLMStatus> Service::Status(const std::stop_token& stop) {
  RLMStatus status;
  status.HostID = hostID_;
  // The lock is not held across the child: /api/server, a start or a stop
  // must not wait for a slow utility. A server that ends meanwhile makes
  // the utility fail, which the report shows.
  if (!running()) return status;

  util::RunResult r =
      util::run(paths_.rlmutil, {"rlmstat", "-c", kServerAddress, "-a"}, stop, kStatusTimeLimit);
  (void)impl_->echo.print(r.output);
  if (r.error.kind() == util::ErrorKind::Start) return r.error;
  if (r.error.kind() == util::ErrorKind::TimedOut) return statusTimedOut();
  (void)parseStatus(r.output, status);
  countDuplicatesOnce(status, findDuplicateLicenses(paths_.licenseDir));
  return status;
}

util::Error Service::Shutdown(const std::stop_token& stop) {
  if (!running()) return {};
  util::Error e =
      util::run(paths_.rlmutil, {"rlmdown", "RLM", "-c", kServerAddress, "RLM", "-q"}, stop).error;
  runs_->changed();
  return e;
}

void Service::Lock() {
  impl_->mu.lock();
}
void Service::Unlock() {
  impl_->mu.unlock();
}

bool Service::running() {
  std::lock_guard lk(impl_->mu);
  return impl_->running;
}

ServerState Service::state() {
  std::lock_guard lk(impl_->mu);
  return {impl_->running, impl_->startedAt, impl_->lastExit};
}

// ---- free functions ---------------------------------------------------------

util::Result<std::string> Hostid(const std::stop_token& stop, const Paths& paths) {
  util::RunResult r = util::run(paths.rlmutil, {"rlmhostid", "-q", "-ether"}, stop);
  if (r.error) return r.error;
  // Only the first blank ends the ID; a line end stays part of it.
  return r.output.substr(0, r.output.find(' '));
}

util::RunResult Reread(const std::stop_token& stop, const Paths& paths) {
  return util::run(paths.rlmutil, {"rlmreread", "-c", kServerAddress}, stop);
}

util::Result<std::string> AddLicense(const std::stop_token& stop, util::ByteSource& source,
                                     const Paths& paths, Duplicates duplicates) {
  auto draft = LicenseDraft::create(paths.licenseDir, Content::License);
  if (!draft) return draft.error();
  if (util::Error e = (*draft)->writeFrom(source)) return e;
  return AddLicense(stop, **draft, duplicates);
}

util::Result<std::string> AddLicense(const std::stop_token&, LicenseDraft& draft,
                                     Duplicates duplicates) {
  auto path = draft.store(std::time(nullptr), duplicates);
  if (!path) return path;
  (void)util::writeStdout("Wrote file out to disk as " + *path + "\n");
  return path;
}

}  // namespace kivo::rlm
