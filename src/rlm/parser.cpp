// Placeholder until the status report parser lands.
#include "rlm/parser.hpp"

namespace kivo::rlm {

Error parseStatus(std::string_view, RLMStatus&) { return {}; }
void initPatterns() {}

}  // namespace kivo::rlm
