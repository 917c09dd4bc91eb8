/*
 * Builds JSON text in out_ piece by piece, and formats times in RFC 3339 form. Every key, value
 * and opening bracket first calls separate(), which decides on a comma from two pieces of state:
 * afterKey_, set by key(), and hasItems_, a stack with one flag for each open bracket. The caller
 * must match each open() with a close() and follow each key() with a value.
 */
#include "util/json_writer.hpp"

#include <charconv>
#include <cstdio>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kivo::util {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that end a run of plain ASCII: controls, non-ASCII, the quote, the
// backslash and the three HTML-sensitive characters.
constexpr auto kSpecial = byteTable([](unsigned char c) {
  return c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
});

void appendU(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// Appends the JSON form of the character at s[i] and returns how many input bytes it used: at
// least 1, so a caller that steps by it advances.
std::size_t escapeJsonAt(std::string& out, std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        appendU(out, c);
        break;  // other controls and < > &
    }
    return 1;
  }
  const std::size_t n = utf8ValidLength(s, i);
  // Only one byte of a malformed sequence is replaced; the byte after it is examined afresh and
  // may start a valid character.
  if (n == 0) {
    out += "\\ufffd";
    return 1;
  }
  // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
  if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
    // Older JavaScript ends a string literal at these two line separators. The last byte's low bit
    // picks between them: A8 gives 2028, A9 gives 2029.
    appendU(out, 0x2028 + (static_cast<unsigned char>(s[i + 2]) & 1));
  } else {
    out.append(s.data() + i, n);
  }
  return n;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  appendEscaped(out, s, kSpecial, escapeJsonAt);
  out += '"';
}

// In {"a":1,"b":2} the key "a" finds the flag false and sets it, the 1 only clears afterKey_, and
// the key "b" finds the flag true and puts the comma.
void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasItems_.empty()) {
    if (hasItems_.back()) out_ += ',';
    hasItems_.back() = true;
  }
}

JsonWriter& JsonWriter::open(char bracket) {
  separate();
  out_ += bracket;
  hasItems_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
  out_ += bracket;
  // The enclosing level's flag was already set when this bracket opened, so the next item there
  // gets its comma.
  hasItems_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  appendJsonString(out_, k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  separate();
  appendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::number(std::int64_t n) {
  separate();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

// `json` goes in unescaped and unchecked, so it must be one complete JSON value.
JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

// Prints the local time at the given offset: t = 0 with 19800 seconds gives
// 1970-01-01T05:30:00+05:30.
std::string rfc3339(SysSeconds t, std::int32_t nanos, std::int32_t offsetSeconds) {
  using namespace std::chrono;
  const auto local = t + seconds(offsetSeconds);
  // floor rounds towards the past, so one second before 1970 falls on 1969-12-31 at 23:59:59
  // instead of giving a negative time of day.
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> tod(local - day);
  char buf[64];
  int len;
  const int y = static_cast<int>(ymd.year());
  if (y >= 0 && y <= 9999) {
    // The common case, written by hand: status answers hold thousands of times.
    auto two = [](char* p, unsigned v) {
      p[0] = static_cast<char>('0' + v / 10);
      p[1] = static_cast<char>('0' + v % 10);
    };
    two(buf, static_cast<unsigned>(y / 100));
    two(buf + 2, static_cast<unsigned>(y % 100));
    buf[4] = '-';
    two(buf + 5, static_cast<unsigned>(ymd.month()));
    buf[7] = '-';
    two(buf + 8, static_cast<unsigned>(ymd.day()));
    buf[10] = 'T';
    two(buf + 11, static_cast<unsigned>(tod.hours().count()));
    buf[13] = ':';
    two(buf + 14, static_cast<unsigned>(tod.minutes().count()));
    buf[16] = ':';
    two(buf + 17, static_cast<unsigned>(tod.seconds().count()));
    len = 19;
  } else {
    len = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", y,
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<long long>(tod.hours().count()),
                        static_cast<long long>(tod.minutes().count()),
                        static_cast<long long>(tod.seconds().count()));
  }
  std::string out(buf, static_cast<std::size_t>(len));
  // 500000000 prints as ".500000000" and is cut to ".5". As nanos is above zero, some digit is not
  // '0' and stops the cut before the point.
  if (nanos > 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", nanos);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    // The sign is written apart, so hours and minutes come from a positive number: -12600 gives
    // "-03:30".
    const int off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    len = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offsetSeconds < 0 ? '-' : '+', off / 3600,
                        (off / 60) % 60);
    out.append(buf, static_cast<std::size_t>(len));
  }
  return out;
}

}  // namespace kivo::util
