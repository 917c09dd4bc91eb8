// Text helpers shared across the program. Case folding is ASCII only and
// never consults the locale: header names, media types and schemes are
// ASCII words, and a process locale must not change how they compare.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::util {

inline char toLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string toLowerAscii(std::string_view s);

bool equalsIgnoreCase(std::string_view a, std::string_view b);

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix);

// `s` without spaces and tabs at either end.
std::string_view trimBlanks(std::string_view s);

// "Sun, 06 Nov 1994 08:49:37 GMT" for a time in seconds since 1970, the
// same in every locale.
std::string httpDate(std::int64_t unixSeconds);

// A field of a CSV file (RFC 4180): quoted when it holds a separator, a
// quote or a line end, and kept from being read as a formula by a
// spreadsheet (a leading =, +, - or @ gets a ' before it).
std::string csvField(std::string_view s);

// A table of the bytes for which `marked(byte)` holds, built at compile time.
template <typename Marked>
constexpr std::array<bool, 256> byteTable(Marked marked) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[static_cast<std::size_t>(c)] = marked(static_cast<unsigned char>(c));
  return t;
}

// Appends `s` to `out`, copying runs of unmarked bytes in one go (plain
// text is the common case); at each marked byte calls
// escapeAt(out, s, i), which appends what stands for the bytes there and
// returns how many it took (at least one).
template <typename EscapeAt>
void appendEscaped(std::string& out, std::string_view s, const std::array<bool, 256>& marked,
                   EscapeAt&& escapeAt) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && !marked[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i < s.size()) i += escapeAt(out, s, i);
  }
}

}  // namespace kivo::util
