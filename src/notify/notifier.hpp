// Notices from the rules to the channels: the rules' state and its file,
// the settings and their file, and a bounded queue sent by one thread of its
// own, retried with back-off on a timer of that thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "notify/channels.hpp"
#include "notify/rules.hpp"
#include "notify/settings.hpp"
#include "util/result.hpp"

namespace kivo::notify {

// One attempt to hand a notice to a channel, as the console and the trail
// show it.
struct Delivery {
  std::string channel;  // "email" or "webhook"
  std::string target;   // the recipients, or the webhook's host (its path may be a secret)
  std::string event;
  std::string state;  // firing, resolved
  util::SysSeconds at{};
  std::int64_t attempt = 1;
  std::string outcome;  // ok, failed
  std::string reason;   // why it failed; "" when it went
  bool final = true;    // no retry follows
};

struct NotifierOptions {
  std::string settingsPath = kSettingsFile;
  std::string statePath = kStateFile;
  // The notices not yet delivered, kept across restarts; "" keeps them in
  // memory only (the shell's test notice must not take over the service's
  // queue).
  std::string queuePath;
  Appliance appliance;
  // One send's limit, connection and answer included.
  std::chrono::seconds timeLimit{30};
  // Back-off of a failed send: the first wait, doubling up to the longest,
  // until the notice is this old.
  std::chrono::seconds firstRetry{60};
  std::chrono::seconds longestRetry{3600};
  std::chrono::seconds giveUpAfter{24 * 3600};
  // Notices waiting at once; past it the oldest is dropped.
  std::size_t maxQueued = 256;
  // Told every attempt, on the sending thread (the trail, standard output).
  std::function<void(const Delivery&)> attempted;
};

class Notifier {
 public:
  // Reads the settings, the rules' state and the kept queue (a damaged
  // state file is reported on standard error and started afresh; a damaged
  // queue file is reported and set aside) and starts the sender.
  static util::Result<std::unique_ptr<Notifier>> New(NotifierOptions options);
  ~Notifier();  // ends a send in progress and the sender thread, keeps the queue
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Judges one sample and queues what it gives. Never sends itself.
  void observe(Observation o);

  Settings settings() const;
  // Saved first; the new settings apply only once they are on disk.
  util::Error replaceSettings(Settings s);

  // A test notice to every channel now, on the caller's thread, one
  // channel after another; empty when no channel is set. Fails when another
  // test is running.
  util::Result<std::vector<Delivery>> sendTest(const std::stop_token& stop);

  std::vector<RuleState::Entry> firing() const;
  // The latest attempts, newest first.
  std::vector<Delivery> recent() const;

  struct Counts {
    std::map<std::string, std::uint64_t> sent, failed;  // by channel
    std::uint64_t dropped = 0;
    std::size_t queued = 0;
  };
  Counts counts() const;

  // An administrator stopped the license server (true) or started it.
  void administratorStopped(bool stopped);
  bool stoppedByAdministrator() const;

  // The recent list's length.
  static constexpr std::size_t kRecent = 50;

 private:
  struct Pending {
    Notice notice;
    std::string channel;  // "email", or "webhook" with `url`
    std::string url;
    std::int64_t attempts = 0;
    std::chrono::steady_clock::time_point firstTry{};
    std::chrono::steady_clock::time_point nextTry{};
    // The same two moments by the wall clock, as the queue file keeps them:
    // the steady clock starts again with the machine.
    util::SysSeconds firstAt{};
    util::SysSeconds nextAt{};
  };

  explicit Notifier(NotifierOptions options);
  void enqueue(const Notice& n);
  void pump();
  // One send of `p` with the settings held now; false when its channel is
  // gone. Counts and reports the attempt.
  Delivery attempt(const Pending& p, const std::stop_token& stop, bool& channelGone);
  void remember(const Delivery& d);
  void saveState();
  // The queue and the notice being sent, written when they differ from what
  // the file holds. The file is written outside mu_.
  void saveQueue();
  std::string queueJson() const;  // under mu_
  void loadQueue();

  NotifierOptions options_;

  mutable std::mutex mu_;  // guards settings_, queue_, recent_, counts_, adminStopped_
  Settings settings_;
  std::deque<Pending> queue_;
  // Out of the queue while it is sent, still kept in the file: a process
  // killed meanwhile sends it again rather than never.
  std::optional<Pending> sending_;
  std::deque<Delivery> recent_;
  Counts counts_;
  bool adminStopped_ = false;

  mutable std::mutex rulesMu_;  // guards rules_, savedState_
  RuleState rules_;
  std::string savedState_;
  std::mutex saveMu_;  // held by the one save of the state file

  std::mutex queueSaveMu_;  // held by the one save of the queue file, guards savedQueue_
  std::string savedQueue_;

  std::mutex testMu_;  // held by the one test running

  std::stop_source stop_;
  boost::asio::io_context sender_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::steady_timer retry_;
  std::thread thread_;
};

}  // namespace kivo::notify
