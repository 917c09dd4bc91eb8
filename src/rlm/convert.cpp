#include "rlm/convert.hpp"

#include <ctime>
#include <limits>
#include <string>

#include "util/utf8.hpp"

namespace kivo::rlm {

namespace {

using namespace std::chrono;

bool isAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the Unicode space character that starts at s[i], or 0.
std::size_t unicodeSpaceAt(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  if (left >= 2 && at(0) == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (left < 3) return 0;
  const unsigned b0 = at(0), b1 = at(1), b2 = at(2);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80 &&
      ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
    return 3;                                            // U+2000-200A, 2028, 2029, 202F
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the space character that ends s, or 0. A lead byte is never a
// continuation byte, so a matching suffix is always a whole character.
std::size_t spaceAtEnd(std::string_view s) {
  const std::size_t n = s.size();
  if (isAsciiSpace(static_cast<unsigned char>(s[n - 1]))) return 1;
  if (n >= 2 && unicodeSpaceAt(s, n - 2) == 2) return 2;
  if (n >= 3 && unicodeSpaceAt(s, n - 3) == 3) return 3;
  return 0;
}

std::string quoted(std::string_view s) {
  std::string q;
  q.reserve(s.size() + 2);
  q += '"';
  q += s;
  q += '"';
  return q;
}

bool isDigit(std::string_view s, std::size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Reads exactly n digits at s[pos], moving pos past them.
bool fixedDigits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  out = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (!isDigit(s, pos + k)) return false;
    out = out * 10 + (s[pos + k] - '0');
  }
  pos += n;
  return true;
}

bool literal(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// "<what> "<s>"<tail>", the form of every reading failure.
util::Error readingError(std::string_view what, std::string_view s, std::string_view tail) {
  std::string text(what);
  text += ' ';
  text += quoted(s);
  text += tail;
  return util::Error(std::move(text));
}

util::Error badLayout(std::string_view what, std::string_view s, std::string_view layout) {
  return readingError(what, s, ", want " + std::string(layout));
}

util::Error outOfRange(std::string_view what, std::string_view s, std::string_view field) {
  return readingError(what, s, ": " + std::string(field) + " out of range");
}

// The calendar date y-m-d at midnight UTC, or an error naming the field that
// does not fit.
util::Result<TimePoint> calendarDate(std::string_view s, int y, int m, int d) {
  if (m < 1 || m > 12) return outOfRange("invalid date", s, "month");
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (d < 1 || !ymd.ok()) return outOfRange("invalid date", s, "day");
  return TimePoint{sys_days{ymd}};
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = isAsciiSpace(static_cast<unsigned char>(s[0])) ? 1 : unicodeSpaceAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const std::size_t n = spaceAtEnd(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

util::Result<std::int64_t> parseInt(std::string_view s) {
  std::size_t i = 0;
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) i = 1;
  if (i == s.size()) return util::Error("invalid integer " + quoted(s));
  for (std::size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return util::Error("invalid integer " + quoted(s));
  }
  // Accumulate the magnitude unsigned so the most negative value fits.
  constexpr std::uint64_t kMaxMagnitude =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  const std::uint64_t limit = negative ? kMaxMagnitude : kMaxMagnitude - 1;
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    const auto d = static_cast<std::uint64_t>(s[i] - '0');
    if (v > (limit - d) / 10) return util::Error("integer out of range " + quoted(s));
    v = v * 10 + d;
  }
  if (negative) return static_cast<std::int64_t>(0 - v);  // wraps to the negative value
  return static_cast<std::int64_t>(v);
}

util::Result<TimePoint> readSupportDate(std::string_view s) {
  std::size_t pos = 0;
  int y = 0, m = 0, d = 0;
  if (!fixedDigits(s, pos, 4, y) || !fixedDigits(s, pos, 2, m) || !literal(s, pos, '.') ||
      !fixedDigits(s, pos, 2, d) || pos != s.size())
    return badLayout("invalid date", s, "YYYYMM.DD");
  return calendarDate(s, y, m, d);
}

util::Result<TimePoint> readDate(std::string_view s) {
  std::size_t pos = 0;
  int y = 0, m = 0, d = 0;
  if (!fixedDigits(s, pos, 4, y) || !literal(s, pos, '-') || !fixedDigits(s, pos, 2, m) ||
      !literal(s, pos, '-') || !fixedDigits(s, pos, 2, d) || pos != s.size())
    return badLayout("invalid date", s, "YYYY-MM-DD");
  return calendarDate(s, y, m, d);
}

util::Result<TimePoint> readCheckoutTime(std::string_view s, int currentYear) {
  std::size_t pos = 0;
  int m = 0, d = 0, h = 0, min = 0;
  bool ok = fixedDigits(s, pos, 2, m) && literal(s, pos, '/') && fixedDigits(s, pos, 2, d) &&
            literal(s, pos, ' ');
  while (ok && pos < s.size() && s[pos] == ' ') ++pos;
  ok = ok && fixedDigits(s, pos, isDigit(s, pos + 1) ? 2 : 1, h) && literal(s, pos, ':') &&
       fixedDigits(s, pos, 2, min) && pos == s.size();
  if (!ok) return badLayout("invalid time", s, "MM/DD hh:mm");
  if (m < 1 || m > 12) return outOfRange("invalid time", s, "month");
  // Year 0 is a leap year, so only days that exist in no year are refused.
  const year_month_day inYear0{year{0}, month{static_cast<unsigned>(m)},
                               day{static_cast<unsigned>(d)}};
  if (d < 1 || !inYear0.ok()) return outOfRange("invalid time", s, "day");
  if (h > 23) return outOfRange("invalid time", s, "hour");
  if (min > 59) return outOfRange("invalid time", s, "minute");
  // Moving the date into the current year keeps month and day and lets a
  // 29 February that the year lacks run over into 1 March.
  const sys_days date =
      sys_days{year{currentYear} / month{static_cast<unsigned>(m)} / 1} + days{d - 1};
  return TimePoint{date + hours{h} + minutes{min}};
}

std::string boundedName(std::string_view name, std::string_view what, ErrorList& errors) {
  const std::string_view kept = util::utf8Prefix(name, kMaxNameBytes);
  if (kept.size() < name.size())
    errors.emplace_back(std::string(what) + " of " + std::to_string(name.size()) +
                        " bytes cut to its first " + std::to_string(kept.size()) + ": " +
                        std::string(kept));
  return std::string(kept);
}

int currentLocalYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr) return local.tm_year + 1900;
  // No zone information at all: the UTC year is the best remaining guess.
  return static_cast<int>(year_month_day{floor<days>(system_clock::now())}.year());
}

}  // namespace kivo::rlm
