#include "rlm/parser.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "rlm/convert.hpp"
#include "rlm/pattern.hpp"

namespace kivo::rlm {

namespace {

constexpr auto kNpos = std::string_view::npos;

// The report grammar. "\s" is written out as [\t\n\f\r ] because PCRE2's
// "\s" also holds the vertical tab, which this grammar counts as a printable
// character. The usage pattern carries a callout right before its version
// group for the colon guard below; it does not change what matches.
struct Patterns {
  // Section separator: 24 hyphens, a line feed and an empty line.
  Pattern sect{"------------------------\n\n"};
  Pattern rlmStatus{R"((?m)^\trlm status on (\w+) \(port (\d+)\).*$)"};
  Pattern isvStatus{R"((?m)^\tbrivex ISV server status on (\w+) \(port (\d+)\),)"};
  // Start of a license entry: one tab at the start of a line and one
  // character that is not a tab.
  Pattern poolSplit{R"((?m)^\t[^\t])"};
  Pattern fields{"[,\n]"};
  Pattern usageProd{
      R"((?m)^\t([^\t\n\f\r ]+) v(?C1)([^:]+): ([^\t\n\f\r ]+) (\d+)\/\d+ at ([^\(]+))"};
};

const Patterns& patterns() {
  static const Patterns kPatterns;
  return kPatterns;
}

std::string concat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string s;
  s.reserve(a.size() + b.size() + c.size());
  s.append(a).append(b).append(c);
  return s;
}

// Splits at every match: n matches give n+1 pieces. At most `limit`
// matches are used; the rest of the text then forms the last piece.
void splitOn(Matcher& m, std::string_view text, std::vector<std::string_view>& out,
             std::size_t limit = kNpos) {
  out.clear();
  std::size_t start = 0;
  std::size_t used = 0;
  forEachMatch(m, text, [&](const Matcher& match) {
    out.push_back(text.substr(start, match.begin() - start));
    start = match.end();
    return ++used < limit;
  });
  out.push_back(text.substr(start));
}

// The usage version group "[^:]+" may run on over following lines up to the
// next colon. When the rest of the entry does not match after that colon,
// every later start position before it reaches the same colon and fails the
// same way, so a long stretch of tab lines without a colon would cost time
// quadratic in its length. Called at the start of the version group, the
// guard remembers the colon that the last attempt ran to and cuts short each
// later attempt that would run to it again. A successful attempt ends the
// search past its colon, so only failed attempts are remembered.
struct ColonGuard {
  std::string_view subject;
  std::size_t from = kNpos;   // start of the version group of the last attempt
  std::size_t colon = kNpos;  // first colon at or after `from`, subject.size() if none

  static bool proceed(void* self, std::size_t pos) {
    auto& g = *static_cast<ColonGuard*>(self);
    if (g.from != kNpos && pos >= g.from && pos <= g.colon) return false;
    const void* c = pos < g.subject.size()
                        ? std::memchr(g.subject.data() + pos, ':', g.subject.size() - pos)
                        : nullptr;
    g.from = pos;
    g.colon = c ? static_cast<std::size_t>(static_cast<const char*>(c) - g.subject.data())
                : g.subject.size();
    return c != nullptr;
  }
};

// Unread lines of the in-use section named one by one, and how much of
// each: enough to recognise the line, while a report of junk stays small.
constexpr std::size_t kUnreadLinesNamed = 20;
constexpr std::size_t kUnreadLineBytes = 200;

// Room for the usage entries of a section without regrowing: entries start
// at tab lines, one at most per line. The bound by size keeps a section of
// short junk lines from reserving far more than the text itself.
std::size_t usageCapacity(std::string_view section) {
  std::size_t tabLines = !section.empty() && section[0] == '\t';
  for (std::size_t nl = section.find('\n'); nl != kNpos; nl = section.find('\n', nl + 1)) {
    if (nl + 1 < section.size() && section[nl + 1] == '\t') ++tabLines;
  }
  return std::min(tabLines, section.size() / 32);
}

util::Error setMSA(License& lic, std::string_view version) {
  auto date = readSupportDate(version);
  if (!date) return date.error();
  lic.MSA = *date;
  return {};
}

util::Error setExp(License& lic, std::string_view text) {
  const std::string_view value = trimSpace(text);
  if (value == "permanent") {
    lic.Permanent = true;
    return {};
  }
  auto date = readDate(value);
  if (!date) return date.error();
  lic.Expiration = *date;
  return {};
}

util::Error setCheckoutTime(Usage& u, std::string_view text, int currentYear) {
  auto t = readCheckoutTime(trimSpace(text), currentYear);
  if (!t) return t.error();
  u.CheckoutTime = *t;
  return {};
}

// One parse: the matchers and scratch lists of a single report, so parses on
// different threads share nothing but the compiled patterns.
class Reader {
 public:
  explicit Reader(int currentYear)
      : year_(currentYear),
        sect_(patterns().sect),
        rlmStatus_(patterns().rlmStatus),
        isvStatus_(patterns().isvStatus),
        poolSplit_(patterns().poolSplit),
        fields_(patterns().fields),
        usageProd_(patterns().usageProd) {}

  void parseStatus(std::string_view output, RLMStatus& status) {
    // Sections from the fifth on are never read, so four separators suffice.
    std::vector<std::string_view> sections;
    splitOn(sect_, output, sections, 4);

    if (auto info = parseRLMInfo(sections[0])) {
      status.RLMHost = boundedName(info->first, "server host name", status.Errors);
      status.RLMPort = info->second;
    } else {
      status.Errors.push_back(info.error());
    }
    if (sections.size() < 2) return;
    if (auto port = parseISVInfo(sections[1])) {
      status.ISVPort = *port;
    } else {
      status.Errors.push_back(port.error());
    }
    if (sections.size() < 3) return;
    parseLicensePool(sections[2], status);
    if (sections.size() < 4) return;
    status.Usage = parseUsagePool(sections[3], status.Errors);
  }

 private:
  util::Result<std::pair<std::string, std::int64_t>> parseRLMInfo(std::string_view section) {
    if (!rlmStatus_.find(section, 0))
      return util::Error(concat("unalbe to parse RLM status from ", section));
    auto port = parseInt(rlmStatus_.group(2));
    if (!port) return util::Error(concat("unable to parse RLM port from ", section));
    return std::pair{std::string(trimSpace(rlmStatus_.group(1))), *port};
  }

  util::Result<std::int64_t> parseISVInfo(std::string_view section) {
    if (!isvStatus_.find(section, 0))
      return util::Error(concat("unable to parse ISV status from ", section, "."));
    auto port = parseInt(isvStatus_.group(2));
    if (!port) return util::wrap("unable to parse ISV port", port.error());
    return *port;
  }

  void parseLicensePool(std::string_view section, RLMStatus& status) {
    // Everything after the heading line; a section of one line has no entries.
    const std::size_t nl = section.find('\n');
    if (nl == kNpos) return;
    const std::vector<std::string_view> pieces = splitBefore(section.substr(nl + 1), poolSplit_);
    status.Pool.reserve(status.Pool.size() + pieces.size());
    for (std::string_view piece : pieces) {
      if (trimSpace(piece).empty()) continue;
      auto lic = parseLicenseProduct(piece);
      if (lic) {
        status.Pool.push_back(std::move(*lic));
      } else {
        status.Errors.push_back(lic.error());
      }
    }
  }

  // Cuts the text one byte before the end of every match. With the entry
  // pattern that is right after the tab that starts an entry's line.
  std::vector<std::string_view> splitBefore(std::string_view text, Matcher& m) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    forEachMatch(m, text, [&](const Matcher& match) {
      // An empty match cannot be cut before; it leaves the piece whole.
      if (match.end() == match.begin()) return true;
      pieces.push_back(text.substr(start, match.end() - 1 - start));
      start = match.end() - 1;
      return true;
    });
    pieces.push_back(text.substr(start));
    return pieces;
  }

  util::Result<License> parseLicenseProduct(std::string_view piece) {
    splitOn(fields_, piece, fieldList_);
    if (fieldList_.size() < 2)
      return util::Error(concat("license line does not have enough fields to parse: ", piece));

    const std::string_view productLine = trimSpace(fieldList_[0]);
    const std::size_t blank = productLine.find(' ');
    if (blank == kNpos || productLine.find(' ', blank + 1) != kNpos)
      return util::Error(concat("license product line missing version: ", fieldList_[0]));

    License lic;
    lic.Product = boundedName(productLine.substr(0, blank), "product name", lic.Errors);
    lic.Version = boundedName(productLine.substr(blank + 1), "version", lic.Errors);
    if (const std::size_t v = lic.Version.find('v'); v != std::string::npos)
      lic.Version.erase(v, 1);
    if (setMSA(lic, lic.Version))
      return util::Error(concat("unable to parse MSA date from version: ", lic.Version));

    for (std::size_t i = 1; i < fieldList_.size(); ++i) readItem(lic, trimSpace(fieldList_[i]));
    return lic;
  }

  // One "key: value" item of a license entry. Items split at every ": ";
  // the value is the second part.
  void readItem(License& lic, std::string_view item) {
    const std::size_t sep = item.find(": ");
    const std::string_view key = item.substr(0, sep);
    std::string_view value;
    bool twoParts = false;
    if (sep != kNpos) {
      const std::size_t next = item.find(": ", sep + 2);
      value = item.substr(sep + 2, next == kNpos ? kNpos : next - (sep + 2));
      twoParts = next == kNpos;
    }
    auto fail = [&](const util::Error& cause) {
      lic.Errors.push_back(util::wrap(concat("unable to parse license pool line: ", key), cause));
    };

    if (key == "hostid") {
      if (twoParts) lic.HostID = boundedName(value, "host ID", lic.Errors);
      return;
    }
    if (key == "UNCOUNTED") {
      lic.Uncounted = true;
      return;
    }
    std::int64_t* number = key == "count"             ? &lic.Count
                           : key == "inuse"           ? &lic.InUse
                           : key == "total checkouts" ? &lic.TotalCheckouts
                                                      : nullptr;
    if (number == nullptr && key != "exp") return;  // an item this reader does not know
    // A known key without a value is reported rather than read as empty.
    if (sep == kNpos) return fail(util::Error("missing value"));
    if (number == nullptr) {
      if (util::Error e = setExp(lic, value)) fail(e);
      return;
    }
    if (auto n = parseInt(value)) {
      *number = *n;
    } else {
      fail(n.error());
    }
  }

  // The checkouts of the in-use section. An entry line (one tab, then a
  // character that is not one) that no checkout was read from is named in
  // `problems`, so a checkout is never left out unsaid.
  UsagePool parseUsagePool(std::string_view section, ErrorList& problems) {
    UsagePool pool;
    pool.reserve(usageCapacity(section));
    ColonGuard guard{section};
    usageProd_.setGuard(&ColonGuard::proceed, &guard);
    std::size_t readUpTo = 0;  // the end of the last checkout read
    std::size_t unread = 0;
    const auto passedOver = [&](std::size_t from, std::size_t to) {
      for (std::size_t at = from; at < to;) {
        const std::size_t eol = std::min(section.find('\n', at), to);
        if (section.size() > at + 1 && section[at] == '\t' && section[at + 1] != '\t' &&
            section[at + 1] != '\n' && unread++ < kUnreadLinesNamed) {
          problems.emplace_back(concat(
              "unable to parse usage pool line: ",
              section.substr(at + 1, std::min<std::size_t>(eol - at - 1, kUnreadLineBytes))));
        }
        at = eol + 1;
      }
    };
    forEachMatch(usageProd_, section, [&](const Matcher& m) {
      passedOver(readUpTo, m.begin());
      // The rest of the match's last line is part of it.
      readUpTo = std::min(section.find('\n', m.end()), section.size());
      Usage& u = pool.emplace_back();
      u.Product = boundedName(m.group(1), "product name", u.Errors);
      u.Version = boundedName(m.group(2), "version", u.Errors);
      u.Host = boundedName(m.group(3), "host name", u.Errors);
      if (auto count = parseInt(m.group(4))) {
        u.Count = *count;
      } else {
        u.Errors.push_back(util::wrap(concat("unable to parse count from usage pool: ", m.group(0)),
                                      count.error()));
      }
      if (util::Error e = setCheckoutTime(u, m.group(5), year_)) {
        u.Errors.push_back(
            util::wrap(concat("unable to parse checkout time from usage pool: ", m.group(0)), e));
      }
      return true;
    });
    passedOver(readUpTo, section.size());
    if (unread > kUnreadLinesNamed)
      problems.emplace_back("unable to parse " + std::to_string(unread - kUnreadLinesNamed) +
                            " more usage pool lines");
    usageProd_.setGuard(nullptr, nullptr);
    return pool;
  }

  int year_;
  Matcher sect_, rlmStatus_, isvStatus_, poolSplit_, fields_, usageProd_;
  std::vector<std::string_view> fieldList_;
};

}  // namespace

void initPatterns() {
  patterns();
}

util::Error parseStatus(std::string_view output, RLMStatus& status) {
  return parseStatus(output, status, currentLocalYear());
}

util::Error parseStatus(std::string_view output, RLMStatus& status, int currentYear) {
  Reader(currentYear).parseStatus(output, status);
  return {};
}

}  // namespace kivo::rlm
