// JSON request bodies: the first JSON value of the body, members matched to
// fields regardless of letter case, unknown members ignored.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "util/result.hpp"

namespace kivo::http {

// Decoded object members, looked up without regard to letter case.
class JsonObject {
 public:
  // Parses the first JSON value of `text`; the rest is ignored. An empty text,
  // a syntax error or a value that is neither an object nor null fails.
  static util::Result<JsonObject> parse(std::string_view text);
  // Reads the body (bounded) and parses it.
  static util::Result<JsonObject> fromBody(util::ByteSource& body);

  // The member's string value. Missing or null leaves `out` unchanged; any
  // other type is a decoding failure.
  util::Error getString(std::string_view field, std::string& out) const;
  util::Error getBool(std::string_view field, bool& out) const;
  // The same, telling a missing or null member (nullopt) from an empty one.
  util::Error getString(std::string_view field, std::optional<std::string>& out) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace kivo::http
