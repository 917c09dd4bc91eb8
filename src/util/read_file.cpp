/*
 * Opens the path once and reads that descriptor to its end.
 */
#include "util/read_file.hpp"

#include <fcntl.h>

#include <cerrno>

#include "util/byte_stream.hpp"
#include "util/fd.hpp"

namespace kivo::util {

Result<std::string> readFile(const std::string& path, struct stat* info) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::fromErrno("open", path, errno);
  // Asking the descriptor, not the path, keeps status and content from the same file even if the
  // path is replaced meanwhile.
  if (info && ::fstat(fd.get(), info) != 0) return Error::fromErrno("stat", path, errno);
  FdSource source(fd.get(), path);
  return readAll(source);
}

}  // namespace kivo::util
