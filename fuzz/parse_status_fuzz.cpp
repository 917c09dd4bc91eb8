// Raw bytes as a status report: parsing must never crash or hang, the JSON
// form of whatever was read must always be valid JSON, and its metrics text
// must be UTF-8 with every line ended and no series twice.
#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "api/metrics.hpp"
#include "rlm/parser.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kivo::rlm::RLMStatus status;
  // A year without 29 February, so that date's roll-over runs too.
  kivo::rlm::parseStatus({reinterpret_cast<const char*>(data), size}, status, 2023);
  boost::system::error_code ec;
  boost::json::parse(kivo::rlm::toJson(status), ec);
  if (ec) __builtin_trap();

  const std::string metrics = kivo::api::metricsText(&status, 0, nullptr);
  for (std::size_t i = 0; i < metrics.size();) {
    const std::size_t n = kivo::util::utf8ValidLength(metrics, i);
    if (n == 0) __builtin_trap();
    i += n;
  }
  std::unordered_set<std::string_view> series;
  for (std::string_view rest = metrics; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) __builtin_trap();
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (line.starts_with('#')) continue;
    if (!series.insert(line.substr(0, line.rfind(' '))).second) __builtin_trap();
  }
  return 0;
}
