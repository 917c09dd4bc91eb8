// The serve command: supervise the license server and answer HTTPS.
#pragma once

#include <cstdint>
#include <string>

namespace kivo::cmd {

struct ServeFlags {
  std::string bind;                  // --bind / -b
  std::int64_t port = 5050;          // --port / -p
  bool noPassword = false;           // --no-password
  std::int64_t sampleInterval = 60;  // --sample-interval, seconds; 0: no usage history
};

// The serve action. It only ends on failure, with the exit status to use (1).
int runServe(const ServeFlags& flags);

}  // namespace kivo::cmd
