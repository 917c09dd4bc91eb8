#include "cmd/installed_paths.hpp"

#ifndef KIVO_ROOT
#error "KIVO_ROOT must be defined by the build"
#endif

namespace kivo::cmd {

rlm::Paths installedPaths() {
  return rlm::Paths::underRoot(KIVO_ROOT);
}

}  // namespace kivo::cmd
