// The supervisor of the license server process and the utility invocations.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "rlm/license_dir.hpp"
#include "rlm/paths.hpp"
#include "rlm/status.hpp"
#include "rlm/status_runs.hpp"
#include "util/byte_stream.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

namespace kivo::rlm {

// What the current (or last) license server process wrote, in order: the
// last kMaxBytes of it, after one line telling how many bytes came before
// and were dropped.
class OutputLog {
 public:
  // Enough for hours of a normal server's lines; a server that prints
  // without end cannot take the process's memory with it.
  static constexpr std::size_t kMaxBytes = std::size_t{4} << 20;

  void append(std::string_view chunk);
  // Appends `line` and a line end, on a line of its own even when the output
  // before it stopped inside a line.
  void appendLine(std::string_view line);
  void clear();
  // The text as it is now, shared and never changed afterwards: readers
  // that ask while nothing new was written get the same one, without a copy.
  std::shared_ptr<const std::string> snapshot() const;
  std::string read() const { return *snapshot(); }

 private:
  mutable std::mutex mu_;
  std::string ring_;       // up to kMaxBytes; circular once full
  std::size_t start_ = 0;  // oldest byte of a full ring
  std::uint64_t dropped_ = 0;
  mutable std::shared_ptr<const std::string> snapshot_;  // null once stale
};

// A status report comes back within a second or two even from a busy
// license server; a utility still running after this long is stuck, and the
// administrator is better told so than kept waiting. The web interface waits
// this long for a status too.
inline constexpr std::chrono::seconds kStatusTimeLimit{15};
// "the license server did not answer within 15 s", as ErrorKind::TimedOut.
util::Error statusTimedOut();

// How a license server process ended: its wait status and when.
struct ExitRecord {
  int waitStatus = 0;
  std::chrono::system_clock::time_point at;
};

// What the supervisor knows of the license server.
struct ServerState {
  bool running = false;
  std::optional<std::chrono::system_clock::time_point> startedAt;  // the latest start
  std::optional<ExitRecord> lastExit;  // the latest end since this process started
};

class Service {
 public:
  // Obtains the host ID once; fails when the utility fails or prints an
  // empty host ID ("unable to compute Host-ID").
  static util::Result<std::unique_ptr<Service>> New(const std::stop_token& stop, Paths paths = {});
  ~Service();  // kills a still running license server and waits for its tasks

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Told how a started license server ended and when it had started, on
  // the task that waited for it, once the Service knows it is no longer
  // running; a later Start waits for it to return. It must not call the
  // Service.
  using EndHook =
      std::function<void(const ExitRecord& end, std::chrono::system_clock::time_point startedAt)>;

  // Each start keeps the earlier output in the log and adds one line with
  // its time before the new server's output.
  util::Error Start(EndHook onEnd = {});
  void Close();
  // One utility run of its own, for this caller alone; the web service asks
  // statusRuns() instead, which shares one run among everyone asking. Fails
  // as ErrorKind::TimedOut when the utility runs past kStatusTimeLimit. No
  // lock is held while the utility runs.
  util::Result<RLMStatus> Status(const std::stop_token& stop);
  StatusRuns& statusRuns() { return *runs_; }
  // No lock is held while the utility runs.
  util::Error Shutdown(const std::stop_token& stop);

  void Lock();
  void Unlock();

  OutputLog& Log() { return log_; }
  const std::string& hostID() const { return hostID_; }
  bool running();       // takes the Service lock
  ServerState state();  // takes the Service lock
  const Paths& paths() const { return paths_; }

 private:
  explicit Service(Paths paths);
  struct Impl;
  Paths paths_;
  std::string hostID_;
  OutputLog log_;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<StatusRuns> runs_;
};

// The host ID: the utility's output up to its first blank, untrimmed.
util::Result<std::string> Hostid(const std::stop_token& stop, const Paths& paths = {});
// The reread utility's whole output together with its outcome.
util::RunResult Reread(const std::stop_token& stop, const Paths& paths = {});
// Stores the stream as <unix seconds>.lic in the license directory and prints
// "Wrote file out to disk as <path>". Returns the stored path. Bytes that are
// no license file are refused (code() kNotALicense, see license_text.hpp).
// The web service refuses a copy of a file already there (see LicenseDraft::store);
// the shell command stores what it is given.
util::Result<std::string> AddLicense(const std::stop_token& stop, util::ByteSource& source,
                                     const Paths& paths = {},
                                     Duplicates duplicates = Duplicates::Store);
// The same for a draft already written in the license directory (an upload
// received straight into it).
util::Result<std::string> AddLicense(const std::stop_token& stop, LicenseDraft& draft,
                                     Duplicates duplicates = Duplicates::Store);

}  // namespace kivo::rlm
