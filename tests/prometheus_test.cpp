/*
 * Checks the text that the metrics writer produces, from single pieces up to a whole exposition.
 * The first two tests pass label values and numbers to the append functions, each into a fresh
 * string, and compare the exact bytes. The last drives a MetricsWriter in order: a family call
 * sets the name that the following samples print under, and take hands over the text.
 */
#include "util/prometheus.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kivo::util {
namespace {

TEST(Prometheus, LabelValuesAreEscapedAndKeptUtf8) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // Each byte that cannot be part of valid UTF-8 becomes its own U+FFFD (EF BF BD), so the
  // three-byte surrogate ED A0 80 gives three of them. The literal after \xFF is split because a
  // following b would be read as another hex digit.
  const Case cases[] = {
      {"plain", "widget-2.x_y", "widget-2.x_y"},
      {"double quote", R"(a"b)", R"(a\"b)"},
      {"backslash", R"(a\b)", R"(a\\b)"},
      {"backslash before n stays two characters", R"(\n)", R"(\\n)"},
      {"line feed", "a\nb", R"(a\nb)"},
      {"carriage return and tab need no escape", "a\r\tb", "a\r\tb"},
      {"valid multi-byte text", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91"},
      {"stray byte",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"truncated sequence at the end", "a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"everything at once", "\"\\\n\xFE", "\\\"\\\\\\n\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    std::string out;
    appendLabelValue(out, c.in);
    EXPECT_EQ(out, c.out) << c.what;
  }
}

TEST(Prometheus, Values) {
  struct Case {
    double in;
    const char* out;
  };
  const Case doubles[] = {
      {0.0, "0"},
      {0.25, "0.25"},
      {-1.5, "-1.5"},
      {1e-9, "1e-09"},
      {1.7e300, "1.7e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : doubles) {
    std::string out;
    appendValue(out, c.in);
    EXPECT_EQ(out, c.out);
    // NaN compares unequal even to itself, so only the other values are checked to parse back to
    // exactly the same double.
    if (!std::isnan(c.in)) {
      EXPECT_EQ(std::stod(out == "+Inf" ? "inf" : out), c.in) << out;
    }
  }
  std::string out;
  // The smallest 64-bit integer has no positive counterpart, so negating it before printing would
  // overflow.
  appendValue(out, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(out, "-9223372036854775808");
}

TEST(Prometheus, FamiliesGroupTheirSamples) {
  MetricsWriter w;
  w.family("kivo_things", MetricType::Gauge, "Things, with a \\ and a\nline end.");
  w.sample({}, std::int64_t{3});
  w.sample({{"product", "a\"b"}, {"version", "1"}}, 0.5);
  w.family("kivo_events_total", MetricType::Counter, "Events.");
  w.sample({{"product", ""}}, std::int64_t{-2});
  EXPECT_EQ(w.take(),
            "# HELP kivo_things Things, with a \\\\ and a\\nline end.\n"
            "# TYPE kivo_things gauge\n"
            "kivo_things 3\n"
            "kivo_things{product=\"a\\\"b\",version=\"1\"} 0.5\n"
            "# HELP kivo_events_total Events.\n"
            "# TYPE kivo_events_total counter\n"
            "kivo_events_total{product=\"\"} -2\n");
}

}  // namespace
}  // namespace kivo::util
