/*
 * Pins the exact text produced by the JSON string escaper, the chained writer and the timestamp
 * formatter. Whole strings are compared, so a change in spacing, hex case or trailing zeros fails
 * a test.
 */
#include "util/json_writer.hpp"

#include <gtest/gtest.h>

namespace kivo::util {
namespace {

TEST(JsonWriter, EscapesPerConventions) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\r\\", R"("tab\tnl\ncr\r\\")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"\xc3", R"("\ufffd")"},                      // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonWriter, CompactWithCommas) {
  JsonWriter w;
  w.beginObject().key("a").number(-5).key("b").beginArray().endArray().key("c");
  // The array begun here is the value for key "c", left pending by the previous statement.
  w.beginArray().boolean(true).null().string("x").beginObject().endObject().endArray().endObject();
  EXPECT_EQ(w.str(), R"({"a":-5,"b":[],"c":[true,null,"x",{}]})");
}

TEST(JsonWriter, Rfc3339) {
  using namespace std::chrono;
  const SysSeconds t = sys_days{year{2024} / 6 / 30} + hours(9) + minutes(26);
  EXPECT_EQ(rfc3339(t), "2024-06-30T09:26:00Z");
  EXPECT_EQ(rfc3339(SysSeconds{sys_days{year{1} / 1 / 1}}), "0001-01-01T00:00:00Z");
  // The fraction is in nanoseconds: 120000000 is 0.12 s, printed without trailing zeros.
  EXPECT_EQ(rfc3339(t, 120000000), "2024-06-30T09:26:00.12Z");
  EXPECT_EQ(rfc3339(t, 0, 3600), "2024-06-30T10:26:00+01:00");
  // The offset is in seconds and shifts the printed clock, not the instant: 09:26 minus 5:30 is
  // 03:56.
  EXPECT_EQ(rfc3339(t, 0, -(5 * 3600 + 1800)), "2024-06-30T03:56:00-05:30");
}

}  // namespace
}  // namespace kivo::util
