#include "cmd/root.hpp"

namespace kivo::cmd {

int Execute(int, char**) { return 0; }

}  // namespace kivo::cmd
