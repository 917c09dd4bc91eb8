// Placeholder until the status JSON form lands.
#include "rlm/status.hpp"

namespace kivo::rlm {

void writeMembers(json::Writer&, const RLMStatus&) {}
std::string toJson(const RLMStatus&) { return "{}"; }

}  // namespace kivo::rlm
