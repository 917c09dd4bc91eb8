/*
 * Pins down text helpers with tables of inputs and expected results: ASCII case folding, UTF-8
 * decoding and cutting, escaping of control characters, and HTTP dates. The tests share no data
 * and can run in any order. The last one switches the LC_TIME locale of the whole process, so it
 * has to set it back before it ends.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <regex>
#include <string>

#include "http/http_answer.hpp"
#include "util/utf8.hpp"

namespace kivo::util {
namespace {

// The punctuation rows sit right at the edges of the letter ranges: '@' (0x40) comes just before
// 'A', '[' (0x5B) just after 'Z'. Folding that clears bit 0x20 without a range check would call
// them equal to their partners.
TEST(Text, CaseIsFoldedForAsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-LENGTH", true},
      {"", "", true},
      {"Date", "Dates", false},
      {"[", "{", false},  // 0x5B and 0x7B differ only in the bit that folds letters
      {"@", "`", false},
      {"\xC9", "\xE9", false},  // É and é in Latin-1: left as they are
      {"100-Continue", "100-continue", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
    // With a tail added, the same table serves for prefixes: "Date tail" does not start with
    // "Dates", as its fifth byte is a space.
    EXPECT_EQ(startsWithIgnoreCase(std::string(c.a) + " tail", c.b), c.equal) << c.a;
  }
  // A text shorter than the prefix is no match, even though all its bytes agree.
  EXPECT_FALSE(startsWithIgnoreCase("Bear", "Bearer"));
  EXPECT_EQ(toLowerAscii("Text/HTML; Charset=\xC9"), "text/html; charset=\xC9");
}

// Length 0 marks invalid input. For the euro sign, E2 82 AC gives 0x2000 + 0x80 + 0x2C = 0x20AC.
TEST(Text, Utf8DecodingGivesCodePointAndLength) {
  struct Case {
    std::string_view in;
    char32_t codePoint;
    std::size_t length;
  } cases[] = {
      {"A", 'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xF4\x90\x80\x80", kReplacementChar, 0},  // beyond U+10FFFF
      {"\xC0\xAF", kReplacementChar, 0},          // overlong
      {"\xE0\x9F\xBF", kReplacementChar, 0},      // overlong
      {"\xED\xA0\x80", kReplacementChar, 0},      // surrogate
      {"\xE2\x82", kReplacementChar, 0},          // truncated
      {"\x80", kReplacementChar, 0},              // stray continuation byte
  };
  for (const auto& c : cases) {
    const Utf8Char got = utf8Decode(c.in, 0);
    EXPECT_EQ(got.codePoint, c.codePoint) << testing::PrintToString(c.in);
    EXPECT_EQ(got.length, c.length) << testing::PrintToString(c.in);
    // Invalid input still steps by one byte, so a loop over the text moves on instead of standing
    // still.
    EXPECT_EQ(utf8StepLength(c.in, 0), c.length == 0 ? 1 : c.length);
    // Only valid input can make the round trip; the replacement character would encode to other
    // bytes.
    if (c.length != 0) {
      std::string back;
      appendUtf8(back, got.codePoint);
      EXPECT_EQ(back, c.in);
    }
  }
}

// A limit inside a character drops all of it: "a" plus the three-byte euro sign cut at 3 leaves 1
// byte, while a limit of 4 keeps everything. Stray continuation bytes belong to no character, so
// there the cut uses the full limit.
TEST(Text, CutsNeverSplitACharacter) {
  const struct {
    std::string_view in;
    std::size_t max;
    std::string_view out;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"ab\xC3\xA9", 3, "ab"},    // é would be split
      {"a\xE2\x82\xAC", 3, "a"},  // € would be split after two bytes
      {"a\xE2\x82\xAC", 4, "a\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80x", 3, ""},             // the whole character goes
      {"ab\x80\x80\x80\x80\x80", 3, "ab\x80"},  // no UTF-8: cut at the byte
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf8Prefix(c.in, c.max), c.out) << testing::PrintToString(c.in) << " " << c.max;
}

// Keep leaves tab and newline alone, Escape turns them into \x09 and \x0a; a carriage return is
// escaped in both.
TEST(Text, ControlCharactersAreEscapedForPrinting) {
  // The NUL row gives its length, 8, because a view made from a plain literal would stop at the
  // NUL. The C1 literal is split so that the digits of "31m" don't join the \x9B escape.
  const struct {
    std::string_view in;
    std::string_view report;   // LineBreaks::Keep
    std::string_view oneLine;  // LineBreaks::Escape
  } cases[] = {
      {"plain text, caf\xC3\xA9 \xE2\x82\xAC", "plain text, caf\xC3\xA9 \xE2\x82\xAC",
       "plain text, caf\xC3\xA9 \xE2\x82\xAC"},
      {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
      {"a\tb\nc\r", "a\tb\nc\\x0d", "a\\x09b\\x0ac\\x0d"},
      {std::string_view("nul\0del\x7f", 8), "nul\\x00del\\x7f", "nul\\x00del\\x7f"},
      // C1 controls as UTF-8 (CSI is U+009B); invalid bytes pass as they are.
      {"\xC2\x9B"
       "31m \xC2\xA0 \x9B",
       "\\u009b31m \xC2\xA0 \x9B", "\\u009b31m \xC2\xA0 \x9B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControls(c.in, LineBreaks::Keep), c.report) << testing::PrintToString(c.in);
    EXPECT_EQ(escapeControls(c.in, LineBreaks::Escape), c.oneLine) << testing::PrintToString(c.in);
  }
}

// Answer heads and cookie expiry dates must read the same whatever locale
// the process runs under.
TEST(Text, HttpDatesAreEnglishInEveryLocale) {
  struct Case {
    std::int64_t seconds;
    std::string_view text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
  };
  // First pass in the locale the test starts with, so a failure here has nothing to do with the
  // switch below.
  for (const auto& c : cases) EXPECT_EQ(httpDate(c.seconds), c.text);

  const char* chosen = nullptr;
  // A successful setlocale already switches the process; a null result leaves the locale as it
  // was, so the skip below has nothing to restore.
  for (const char* name :
       {"de_DE.UTF-8", "fr_FR.UTF-8", "es_ES.UTF-8", "ru_RU.UTF-8", "de_DE.utf8", "fr_FR.utf8"}) {
    if (std::setlocale(LC_TIME, name)) {
      chosen = name;
      break;
    }
  }
  if (!chosen) GTEST_SKIP() << "no locale with other day and month names is installed";
  for (const auto& c : cases) EXPECT_EQ(httpDate(c.seconds), c.text) << chosen;
  std::string head;
  http::Response res;
  // Must run before the locale is set back, or the Date line would prove nothing.
  http::formatAnswer(head, res, http::KeepAlive::No, http::RequestVersion::Http11);
  std::setlocale(LC_TIME, "C");
  // formatAnswer is given no time, so the test checks the shape and the English names rather than
  // an exact date.
  const std::regex date(
      "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9:]{8} GMT\r\n");
  EXPECT_TRUE(std::regex_search(head, date)) << head;
}

}  // namespace
}  // namespace kivo::util
