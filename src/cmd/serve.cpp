// Placeholder until the web service lands.
#include "cmd/serve.hpp"

namespace kivo::cmd {

int runServe(const ServeFlags&) { return 1; }

}  // namespace kivo::cmd
