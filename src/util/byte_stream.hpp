// Readable byte streams: a request body, a file, bytes held in memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace kivo::util {

// Reads may block the calling thread.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to buf.size() bytes; 0 means the end of the stream.
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
};

// Reads an open descriptor that stays owned by the caller. `name` only
// appears in failure texts ("read <name>: <reason>"). Given a start offset,
// it reads from there with pread and leaves the descriptor's own position
// alone, so several readers can go through one descriptor at once.
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd, std::string name = {}, std::optional<off_t> start = std::nullopt)
      : fd_(fd), name_(std::move(name)), offset_(start) {}
  Result<std::size_t> read(std::span<char> buf) override;

 private:
  int fd_;
  std::string name_;
  std::optional<off_t> offset_;
};

// Reads bytes held in memory; the caller keeps them alive.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  Result<std::size_t> read(std::span<char> buf) override;

 private:
  std::string_view data_;
};

// Everything `source` reads up to its end, or its first `limit` bytes.
Result<std::string> readAll(ByteSource& source, std::size_t limit = SIZE_MAX);

}  // namespace kivo::util
