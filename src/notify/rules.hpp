// The conditions worth telling an administrator about, judged at each usage
// sample: which started, which still hold, which ended. Pure: the caller
// hands in what it saw and when, and keeps the state between calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rlm/status.hpp"
#include "util/json_writer.hpp"
#include "util/result.hpp"

namespace kivo::notify {

// Each rule's threshold; 0 (or false) turns the rule off.
struct RuleSettings {
  std::int64_t expiryDays = 30;
  std::int64_t supportDays = 60;
  std::int64_t atLimitMinutes = 15;
  std::int64_t serverDownMinutes = 1;
  bool reportProblems = true;
  bool historyFailing = true;
  bool guessing = true;
  // A condition that lasts is told again this often; 0: only once.
  std::int64_t repeatHours = 24;
};

// What one sample showed.
struct Observation {
  util::SysSeconds at{};
  rlm::RLMStatus status;  // with no server line when the license server is not running
  bool serverRunning = true;
  // How the license server last ended: a wait status, when it has ended
  // since kivo started.
  std::optional<int> lastExitStatus;
  // The server was stopped by an administrator and not started since.
  bool stoppedByAdministrator = false;
  bool historyFailing = false;
  bool guessing = false;  // unknown clients are all made to wait
};

enum class NoticeState { Firing, Resolved };

// One message for the channels.
struct Notice {
  std::string event;  // the rule's name, "license-expiring", ... or "test"
  NoticeState state = NoticeState::Firing;
  util::SysSeconds at{};
  std::string summary;
  // Name and value pairs, in the order they are best read.
  std::vector<std::pair<std::string, std::string>> details;
};

const char* stateName(NoticeState s);

// What each condition has been doing, by a key naming its rule and its
// subject ("license-expiring\x1fproduct\x1fversion").
class RuleState {
 public:
  struct Entry {
    std::string event;
    util::SysSeconds since{};                  // the condition was first seen
    std::optional<util::SysSeconds> lastSent;  // set once it fired
    std::string summary;                       // as last told
    std::vector<std::pair<std::string, std::string>> details;
    bool operator==(const Entry&) const = default;
  };

  // The notices due at `o.at`; the state moves on with them.
  std::vector<Notice> evaluate(const Observation& o, const RuleSettings& rules);

  // The conditions that have fired and not ended, oldest first.
  std::vector<Entry> firing() const;

  // The state as JSON text and back (kept across restarts).
  std::string toJson() const;
  static util::Result<RuleState> fromJson(std::string_view text);

  bool operator==(const RuleState&) const = default;

 private:
  std::map<std::string, Entry> entries_;
};

}  // namespace kivo::notify
