#include "rlm/report_echo.hpp"

#include "util/fd.hpp"
#include "util/text.hpp"

namespace kivo::rlm {

namespace {

// The report as compared: every "), up <days>d hh:mm:ss" of the server
// lines left out, the rest as it is.
std::string withoutUpTimes(std::string_view report) {
  constexpr std::string_view kUp = "), up ";
  std::string out;
  out.reserve(report.size());
  std::size_t from = 0;
  for (std::size_t at = report.find(kUp); at != std::string_view::npos;
       at = report.find(kUp, from)) {
    std::size_t end = at + kUp.size();
    while (end < report.size() && report[end] != '\n') ++end;
    out.append(report.substr(from, at + kUp.size() - from));
    from = end;
  }
  out.append(report.substr(from));
  return out;
}

}  // namespace

bool ReportEcho::print(std::string_view report) {
  std::string compared = withoutUpTimes(report);
  std::lock_guard lock(mu_);
  if (any_ && compared == last_) return false;
  if (util::writeStdout(util::escapeControls(report, util::LineBreaks::Keep) + "\n")) return false;
  last_ = std::move(compared);
  any_ = true;
  return true;
}

}  // namespace kivo::rlm
