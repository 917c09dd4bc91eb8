// The trail of administrative actions: who did what to this appliance, when,
// and how it went.
#pragma once

#include <cstdint>
#include <string>

#include "util/json_writer.hpp"

namespace kivo::store {

// One action as its handler saw it.
struct Event {
  std::string address;  // the client's IP address
  std::string action;   // login, logout, password, startup, shutdown, reread, upload, ...
  std::string target;   // a file name, or empty
  std::string outcome;  // ok, refused, throttled, failed
  // The account that acted ("admin" for the shared password); empty when
  // the request had no session (a refused login, a stray logout), or for
  // the service's own rows (a notice sent), which have no address either.
  // Rows of requests without a session are counted per address, action and
  // minute, not stored one by one.
  std::string user{};
  // Why it was refused or failed, in the words the client was answered
  // with; empty when it went as asked.
  std::string reason{};
};

// One stored row of the trail. What requests without a session caused from
// one address within one minute shares a row, as does whatever came past the
// day's ceiling; `count` says how many it stands for.
struct EventRecord {
  std::int64_t id = 0;
  util::SysSeconds timestamp{};
  std::string address;
  std::string action;
  std::string target;
  std::string outcome;
  std::int64_t count = 1;
  std::string user{};
  std::string reason{};
};

// Which rows of the trail a reader asks for; an empty field matches all.
struct EventFilter {
  std::string action;
  std::string outcome;
};

// Where handlers report their actions. Recording never fails for the
// caller: a trail that cannot be written costs history, not the action.
class Activity {
 public:
  virtual ~Activity() = default;
  virtual void record(const Event& event) = 0;
};

}  // namespace kivo::store
