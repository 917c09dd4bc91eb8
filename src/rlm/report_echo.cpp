#include "rlm/report_echo.hpp"

#include <algorithm>

#include "util/fd.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kivo::rlm {

namespace {

// Bytes of a report line printed at most: every line of a well-formed
// report, with names at their longest, fits.
constexpr std::size_t kEchoLineBytes = 1024;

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

// The report as printed: lines past kEchoLineBytes cut at a character
// boundary and marked, so a name that a license user made long costs the
// journal a line's worth, not its length, at every change.
std::string shown(std::string_view report) {
  std::string out;
  out.reserve(std::min(report.size(), std::size_t{1} << 20));
  while (!report.empty()) {
    const std::size_t end = std::min(report.find('\n'), report.size());
    const std::string_view line = report.substr(0, end);
    const std::string_view kept = util::utf8Prefix(line, kEchoLineBytes);
    out.append(kept);
    if (kept.size() < line.size())
      out.append(" [" + std::to_string(line.size() - kept.size()) + " more bytes not shown]");
    if (end < report.size()) out += '\n';
    report.remove_prefix(std::min(end + 1, report.size()));
  }
  return out;
}

}  // namespace

bool ReportEcho::print(std::string_view report) {
  std::string compared = withoutUpTimes(report);
  std::lock_guard lock(mu_);
  if (any_ && compared == last_) return false;
  if (util::writeStdout(util::escapeControls(shown(report), util::LineBreaks::Keep) + "\n"))
    return false;
  last_ = std::move(compared);
  any_ = true;
  return true;
}

}  // namespace kivo::rlm
