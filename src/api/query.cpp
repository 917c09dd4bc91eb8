/*
 * Picks a parameter out of a query and reads times and counts from text, reporting bad input
 * through the return value. queryValue splits the query first and decodes afterwards; parseRfc3339
 * and parseCount do no decoding, so they expect text that is already decoded.
 */
#include "api/query.hpp"

#include <chrono>

namespace kivo::api {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

util::Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" gives -1 here, which also keeps the next line
    // from reading past the end.
    const int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
    const int lo = hi >= 0 ? hexValue(s[i + 2]) : -1;
    if (lo < 0) return util::Error("bad escape in query");
    // "%2F" gives 2 * 16 + 15 = 47, a slash.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// `n` decimal digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& value) {
  // Checked before any read, so callers may pass a position near the end; `value` is meaningful
  // only on true.
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

util::Result<std::optional<std::string>> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    // Decoded after the split, so an escaped `&` or `=` stays part of its name or value. A bad
    // escape in a name met before the match fails the lookup, while the values of other names are
    // never decoded.
    auto key = percentDecode(pair.substr(0, eq));
    if (!key) return key.error();
    if (*key != name) continue;
    auto value =
        percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return value.error();
    // A name without `=` gives an empty string, which differs from the nullopt of an absent name.
    return std::optional<std::string>(std::move(*value));
  }
  return std::optional<std::string>();
}

std::optional<util::SysSeconds> parseRfc3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // The length test comes before the fixed positions are indexed, up to s[16]; the order of these
  // conditions matters.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec))
    return std::nullopt;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-' || s[pos] == ' ')) {
    // A `+` decoded as a blank by a form encoder is still a `+`.
    const int sign = s[pos] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Trailing text after the zone is refused.
  if (pos != s.size()) return std::nullopt;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  // A leap second (…:60) is read as the second after it.
  if (!date.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // The offset is subtracted to reach UTC: 10:30 at +01:00 has offset 3600 and becomes 09:30.
  return util::SysSeconds(sys_days(date)) + hours(h) + minutes(mi) + seconds(sec) - seconds(offset);
}

std::optional<std::int64_t> parseCount(std::string_view s) {
  // Eighteen nines still fit in 64 signed bits, so the loop cannot overflow. Leading zeros count
  // towards the limit.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace kivo::api
