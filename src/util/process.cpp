// Placeholder until utility runs land.
#include "util/process.hpp"

namespace kivo::proc {

RunResult run(const std::string& path, const std::vector<std::string>&, std::stop_token) {
  return {{}, Error("fork/exec " + path + ": not implemented", ErrorKind::Start)};
}
Error exitError(int) { return Error("not implemented"); }

}  // namespace kivo::proc
