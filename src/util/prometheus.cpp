/*
 * Builds metrics text by appending to one string. family() keeps the name that the following
 * samples repeat, so it has to be called before them. Label values are escaped through a byte
 * table and escapeLabelAt(), while HELP texts take a simpler path. Text from appendLabels() can be
 * handed to sampleWith() many times, which saves escaping the same values again.
 */
#include "util/prometheus.hpp"

#include <charconv>
#include <cmath>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kivo::util {

namespace {

// Bytes that end a run copied as it is: the three escaped ones and every
// non-ASCII byte, which must be checked for UTF-8.
constexpr auto kSpecial =
    byteTable([](unsigned char c) { return c >= 0x80 || c == '"' || c == '\\' || c == '\n'; });

// Writes the replacement for the byte at `i` and returns how many input bytes that covers. An
// invalid byte covers only itself, so two stray 0xFF bytes become two U+FFFD.
std::size_t escapeLabelAt(std::string& out, std::string_view s, std::size_t i) {
  switch (s[i]) {
    case '"':
      out += "\\\"";
      return 1;
    case '\\':
      out += "\\\\";
      return 1;
    case '\n':
      out += "\\n";
      return 1;
    default:
      break;
  }
  const std::size_t n = utf8ValidLength(s, i);
  if (n == 0) {
    out += "\xEF\xBF\xBD";  // U+FFFD
    return 1;
  }
  out.append(s.data() + i, n);
  return n;
}

// HELP texts escape only the backslash and the line feed.
void appendHelp(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

}  // namespace

void appendLabelValue(std::string& out, std::string_view s) {
  // Product names are plain ASCII almost always.
  appendEscaped(out, s, kSpecial, escapeLabelAt);
}

void appendValue(std::string& out, std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void appendValue(std::string& out, double value) {
  // to_chars() would spell these "nan" and "inf", so they are handled before it.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    // The shortest form of a double needs at most 24 characters, as in -2.2250738585072014e-308.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
  }
}

void MetricsWriter::family(std::string_view name, MetricType type, std::string_view help) {
  name_.assign(name);
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendHelp(out_, help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += type == MetricType::Counter ? " counter\n" : " gauge\n";
}

void appendLabels(std::string& out, std::initializer_list<MetricLabel> labels) {
  // The first label is preceded by the brace and later ones by a comma: {a="1",b="2"}. Without
  // labels neither brace is written.
  char sep = '{';
  for (const MetricLabel& l : labels) {
    out += sep;
    out += l.name;
    out += "=\"";
    appendLabelValue(out, l.value);
    out += '"';
    sep = ',';
  }
  if (labels.size() != 0) out += '}';
}

void MetricsWriter::head(std::initializer_list<MetricLabel> labels) {
  out_ += name_;
  appendLabels(out_, labels);
  out_ += ' ';
}

// The label text is copied unescaped; an empty one gives just the name, a blank and the value.
void MetricsWriter::sampleWith(std::string_view labelText, std::int64_t value) {
  out_ += name_;
  out_ += labelText;
  out_ += ' ';
  appendValue(out_, value);
  out_ += '\n';
}

void MetricsWriter::sample(std::initializer_list<MetricLabel> labels, std::int64_t value) {
  head(labels);
  appendValue(out_, value);
  out_ += '\n';
}

void MetricsWriter::sample(std::initializer_list<MetricLabel> labels, double value) {
  head(labels);
  appendValue(out_, value);
  out_ += '\n';
}

}  // namespace kivo::util
