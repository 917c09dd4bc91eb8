// The status report echoed on standard output for the journal.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace kivo::rlm {

// Echoes each status report that differs from the one echoed last, with
// control characters escaped and each line at most 1 KiB. The sampler asks for a report every
// minute and a quiet server answers the same one each time; only a change is news. The server's
// up-time, which every report advances, is not a change.
class ReportEcho {
 public:
  // Prints `report` (and a line end) unless it is the last one printed;
  // whether it printed. A failed write is forgotten: the next report tries
  // again.
  bool print(std::string_view report);

 private:
  std::mutex mu_;
  std::string last_;  // the last report printed, its up-times left out
  bool any_ = false;
};

}  // namespace kivo::rlm
