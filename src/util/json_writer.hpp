// Compact JSON output shared by every answer of the program.
//
// Strings are escaped so the text is safe to embed in HTML: "<", ">" and "&"
// become \u003c, \u003e and \u0026, U+2028/U+2029 are escaped, and every byte
// that is not part of valid UTF-8 becomes \ufffd.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::util {

// Appends `s` to `out` as a quoted, escaped JSON string.
void appendJsonString(std::string& out, std::string_view s);

class JsonWriter {
 public:
  JsonWriter& beginObject() { return open('{'); }
  JsonWriter& endObject() { return close('}'); }
  JsonWriter& beginArray() { return open('['); }
  JsonWriter& endArray() { return close(']'); }
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& number(std::int64_t n);
  JsonWriter& boolean(bool b);
  JsonWriter& null();
  // A value that is already valid JSON text.
  JsonWriter& raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  void reserve(std::size_t n) { out_.reserve(n); }

 private:
  void separate();
  JsonWriter& open(char bracket);
  JsonWriter& close(char bracket);

  std::string out_;
  // One flag per open container: true once it holds a member/element.
  std::vector<bool> hasItems_;
  bool afterKey_ = false;
};

using SysSeconds = std::chrono::sys_time<std::chrono::seconds>;

// RFC 3339 date-time of a UTC time point: 2024-06-30T00:00:00Z. The fraction
// is written only when non-zero (trailing zeros dropped). `offsetSeconds`
// gives the zone of the text: 0 writes "Z", anything else "+hh:mm"/"-hh:mm"
// and the clock reading shifted into that zone.
std::string rfc3339(SysSeconds t, std::int32_t nanos = 0, std::int32_t offsetSeconds = 0);

}  // namespace kivo::util
