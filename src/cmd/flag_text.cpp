/*
 * Turns flag texts into integers and switches, and renders arbitrary bytes as readable quoted
 * text. For an integer, the sign comes off first, the magnitude is then read as unsigned in the
 * base its prefix names, and the signed range is checked last. A failed conversion passes the
 * offending text through the quoting code, which is where the two halves meet. Quoting decodes
 * UTF-8 one character at a time and decides for each whether to show or escape it. Calls share no
 * mutable state.
 */
#include "cmd/flag_text.hpp"

#include <array>
#include <limits>

#include "util/utf8.hpp"

namespace kivo::cmd {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Whether a code point shows as itself. Outside ASCII this is a close
// approximation without the full Unicode tables: control and format
// characters, spaces other than the blank, private use and non-characters
// are escaped; everything else is shown.
bool printable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xA0 || r == 0xAD || r == 0x1680 || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The last two code points of each plane, such as U+FFFE and U+1FFFF, are non-characters; the
  // mask ignores the plane and the lowest bit.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000) return false;
  return true;
}

// Writes exactly `digits` hex digits, highest first, so leading zeros stay: 0xA0 with 4 digits
// gives "00a0".
void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void appendEscaped(std::string& out, char32_t r, char quoteMark) {
  // Must come before the printable test, which would let the quote mark and the backslash through
  // bare. Only the mark in use is escaped: an apostrophe inside double quotes stays as it is.
  if (r == static_cast<char32_t>(quoteMark) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (printable(r)) {
    util::appendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

util::Error numberError(std::string_view func, std::string_view text, std::string_view reason) {
  std::string message = "strconv.";
  message += func;
  message += ": parsing ";
  message += quote(text);
  message += ": ";
  message += reason;
  return util::Error(std::move(message));
}

// Setting bit 0x20 folds ASCII capitals to small letters. It changes some other characters too, so
// the result is only good for comparing with letters.
char lower(char c) {
  return static_cast<char>(c | 0x20);
}

// Underscores may only stand between digits, or between a base prefix and a
// digit.
bool underscoresFit(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // The prefix counts as a digit, so an underscore may follow it directly: "0x_1F" passes, while
  // "_1", "1__2" and "1_" fail.
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class Parsed { Ok, Syntax, Range };

// The magnitude of an unsigned number in the base its prefix names.
Parsed parseMagnitude(std::string_view s, std::uint64_t& n) {
  n = 0;
  if (s.empty()) return Parsed::Syntax;
  // Kept with its prefix, because the underscore check at the end has to see it.
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      // A lone "0" leaves no digits and yields 0; "010" yields 8. A prefix without digits, such as
      // "0x", also lands here and fails on the 'x', which is no octal digit.
      base = 8, s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The smallest value that overflows when multiplied by the base. In base 10 it is
  // 1844674407370955162, as ten times that exceeds 18446744073709551615.
  const std::uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  for (const char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return Parsed::Syntax;
    }
    // Letters count up from 10, so this one test rejects both 'g' in hexadecimal and '8' in octal.
    if (digit >= base) return Parsed::Syntax;
    if (n >= cutoff) {
      n = kMax;
      return Parsed::Range;
    }
    n *= base;
    const std::uint64_t next = n + digit;
    // The product fitted, but adding the digit may still wrap: 18446744073709551610 + 6 becomes 0,
    // which is less than before.
    if (next < n) {
      n = kMax;
      return Parsed::Range;
    }
    n = next;
  }
  if (underscores && !underscoresFit(whole)) return Parsed::Syntax;
  return Parsed::Ok;
}

}  // namespace

// The sign is removed here, so a second one, as in "+-5", reaches the digit loop and is a syntax
// error. Errors quote the whole text, sign included.
util::Result<std::int64_t> parseInteger(std::string_view text) {
  if (text.empty()) return numberError("ParseInt", text, "invalid syntax");
  std::string_view s = text;
  bool negative = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  const Parsed parsed = parseMagnitude(s, magnitude);
  if (parsed == Parsed::Syntax) return numberError("ParseInt", text, "invalid syntax");
  // 2^63 itself is in range only with a minus sign, as the lowest signed 64-bit value.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (parsed == Parsed::Range || (!negative && magnitude >= kLimit) ||
      (negative && magnitude > kLimit)) {
    return numberError("ParseInt", text, "value out of range");
  }
  // Negated while still unsigned, because 2^63 has no positive signed counterpart to negate.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

util::Result<bool> parseSwitch(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  // Words match exactly, so mixed spellings such as "tRUE" are errors.
  for (const auto word : kTrue) {
    if (text == word) return true;
  }
  for (const auto word : kFalse) {
    if (text == word) return false;
  }
  return numberError("ParseBool", text, "invalid syntax");
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const util::Utf8Char c = util::utf8Decode(text, i);
    // Length 0 marks a byte that does not decode. It is escaped alone and skipped by one, so the
    // loop moves on and decoding resumes at the next byte.
    if (c.length == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      ++i;
    } else {
      appendEscaped(out, c.codePoint, '"');
      i += c.length;
    }
  }
  out += '"';
  return out;
}

std::string backquote(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const util::Utf8Char c = util::utf8Decode(text, i);
    if (c.length == 0) return quote(text);
    i += c.length;
    if (c.length > 1) {
      if (c.codePoint == 0xFEFF) return quote(text);
      continue;
    }
    if ((c.codePoint < 0x20 && c.codePoint != '\t') || c.codePoint == '`' || c.codePoint == 0x7F) {
      return quote(text);
    }
  }
  std::string out = "`";
  out += text;
  out += '`';
  return out;
}

std::string quoteChar(unsigned char c) {
  std::string out = "'";
  appendEscaped(out, c, '\'');
  out += '\'';
  return out;
}

}  // namespace kivo::cmd
