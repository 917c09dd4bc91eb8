/*
 * Turns an errno value into an Error; an empty path also drops its blank, giving "wait: <reason>"
 * instead of "wait : <reason>".
 */
#include "util/result.hpp"

#include <cerrno>
#include <cstring>

namespace kivo::util {

Error Error::fromErrno(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += std::strerror(err);
  return Error(std::move(text), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic, err);
}

}  // namespace kivo::util
