// The one UTF-8 decoder: the text writers (JSON, metrics exposition), the
// pattern search and the command line's quoting all read UTF-8 through it,
// so they agree on what is valid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::util {

// Length of the valid UTF-8 sequence starting at s[i] (1 to 4), or 0 when the
// byte there does not start one: a stray continuation byte, a truncated or
// overlong sequence, a surrogate, or a code point beyond U+10FFFF.
inline std::size_t utf8ValidLength(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) { return (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// One decoded character: its code point and the bytes it took. A byte that
// starts no valid sequence has length 0 and code point U+FFFD.
struct Utf8Char {
  char32_t codePoint;
  std::size_t length;
};

inline constexpr char32_t kReplacementChar = 0xFFFD;

inline Utf8Char utf8Decode(std::string_view s, std::size_t i) {
  const std::size_t n = utf8ValidLength(s, i);
  if (n == 0) return {kReplacementChar, 0};
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (n == 1) return {b0, 1};
  // The lead byte keeps 5, 4 or 3 value bits; each continuation byte 6.
  char32_t cp = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

// The length of the character at s[i] when stepping through text that may
// not be UTF-8: a byte that starts no valid sequence counts as one character.
inline std::size_t utf8StepLength(std::string_view s, std::size_t i) {
  const std::size_t n = utf8ValidLength(s, i);
  return n == 0 ? 1 : n;
}

// The longest start of `s` of at most `maxBytes` bytes that does not end
// inside a character: a cut never leaves half a character behind.
inline std::string_view utf8Prefix(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  std::size_t n = maxBytes;
  for (int back = 0; n > 0 && back < 3 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++back)
    --n;
  // No lead byte within three bytes before: the text is no UTF-8 there, and
  // a byte cut is as good as any.
  if (static_cast<unsigned char>(s[n]) < 0xC0) n = maxBytes;
  return s.substr(0, n);
}

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void appendUtf8(std::string& out, char32_t cp);

}  // namespace kivo::util
