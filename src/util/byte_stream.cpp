/*
 * Reads bytes from a descriptor or from memory through the same read() call; readAll() gathers the
 * pieces into one string.
 */
#include "util/byte_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kivo::util {

Result<std::size_t> FdSource::read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = offset_ ? ::pread(fd_, buf.data(), buf.size(), *offset_)
                              : ::read(fd_, buf.data(), buf.size());
    if (n >= 0) {
      if (offset_) *offset_ += n;
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) return Error::fromErrno("read", name_, errno);
  }
}

Result<std::size_t> StringSource::read(std::span<char> buf) {
  const std::size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

Result<std::string> readAll(ByteSource& source, std::size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    // Never asks for more than the limit leaves, so later bytes stay in the source: with a limit
    // of 20000, a full first piece of 16384 leaves 3616.
    auto n = source.read(std::span<char>(buf, std::min(sizeof buf, limit - out.size())));
    if (!n) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace kivo::util
