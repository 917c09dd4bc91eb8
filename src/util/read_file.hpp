// Whole files into memory.
#pragma once

#include <sys/stat.h>

#include <string>

#include "util/result.hpp"

namespace kivo::util {

// The whole content of the file at `path`, read to its end (so /proc files,
// which report no size, read whole too). `info`, when given, receives the
// status of the very file that was read. Fails with "open <path>: <reason>"
// or "read <path>: <reason>".
Result<std::string> readFile(const std::string& path, struct stat* info = nullptr);

}  // namespace kivo::util
