// Failures as values. An Error carries its full text: a wrapping error puts
// its own message first, then ": " and the cause's text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kivo::util {

// What kind of failure an Error is, for the few callers that must tell
// failures apart (a missing file, a utility's exit status, a start failure).
enum class ErrorKind {
  None,
  Generic,
  NotFound,    // ENOENT from the file system
  ExitStatus,  // a child exited non-zero or was ended by a signal
  Start,       // a child could not be run at all
  TimedOut,    // a child was killed for running past its time limit
};

class Error {
 public:
  Error() = default;  // success
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic, int code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}

  // "<op> <path>: <strerror>", kind NotFound for ENOENT.
  static Error fromErrno(std::string_view op, std::string_view path, int err);

  explicit operator bool() const { return kind_ != ErrorKind::None; }
  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // errno for file-system failures; the exit code for ExitStatus (-1 after a signal).
  int code() const { return code_; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::None;
  int code_ = 0;
};

// "<message>: <cause>", keeping the cause's kind and code so callers can still
// tell a missing file from other failures.
inline Error wrap(std::string_view message, const Error& cause) {
  std::string text(message);
  text += ": ";
  text += cause.message();
  return Error(std::move(text), cause.kind(), cause.code());
}

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit on purpose
  Result(Error error) : v_(std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace kivo::util
