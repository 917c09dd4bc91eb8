// The Prometheus text exposition format (version 0.0.4), written by hand:
// families with their HELP and TYPE lines, samples with escaped label values.
//
//   util::MetricsWriter w;
//   w.family("kivo_license_seats", util::MetricType::Gauge, "Seats of a counted license.");
//   w.sample({{"product", "widget"}, {"version", "202406.30"}}, std::int64_t{5});
//   std::string text = w.take();
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace kivo::util {

// The Content-Type of an exposition answer.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType { Gauge, Counter };

struct MetricLabel {
  std::string_view name;   // a valid label name: the caller's own constant
  std::string_view value;  // any bytes; escaped when written
};

class MetricsWriter {
 public:
  // Starts a family: its HELP and TYPE lines. Every sample written after it,
  // up to the next family, belongs to it and carries its name. Names are the
  // caller's own constants and are written as given.
  void family(std::string_view name, MetricType type, std::string_view help);

  // One sample of the current family; `{}` for no labels.
  void sample(std::initializer_list<MetricLabel> labels, std::int64_t value);
  void sample(std::initializer_list<MetricLabel> labels, double value);

  // One sample of the current family with labels made by appendLabels().
  void sampleWith(std::string_view labelText, std::int64_t value);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  void reserve(std::size_t n) { out_.reserve(n); }

 private:
  void head(std::initializer_list<MetricLabel> labels);

  std::string out_;
  std::string name_;
};

// Appends `value` as a label value in the format's escaping: backslash,
// double quote and line feed as \\, \" and \n; bytes that are not valid
// UTF-8 as U+FFFD, since readers refuse label values that are not UTF-8.
void appendLabelValue(std::string& out, std::string_view value);

// Appends the label part of a sample, {name="value",...} (nothing for no
// labels), so that samples of several families can share one escaping.
void appendLabels(std::string& out, std::initializer_list<MetricLabel> labels);

// Appends a sample value: integers exactly, other numbers in the shortest
// form that reads back the same, and NaN, +Inf, -Inf as the format spells them.
void appendValue(std::string& out, double value);
void appendValue(std::string& out, std::int64_t value);

}  // namespace kivo::util
