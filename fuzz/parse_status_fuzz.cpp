// Raw bytes as a status report: parsing must never crash or hang, and the
// JSON form of whatever was read must always be valid JSON.
#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rlm/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kivo::rlm::RLMStatus status;
  // A year without 29 February, so that date's roll-over runs too.
  kivo::rlm::parseStatus({reinterpret_cast<const char*>(data), size}, status, 2023);
  boost::system::error_code ec;
  boost::json::parse(kivo::rlm::toJson(status), ec);
  if (ec) __builtin_trap();
  return 0;
}
