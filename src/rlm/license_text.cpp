#include "rlm/license_text.hpp"

#include <cerrno>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kivo::rlm {

static_assert(kNotALicense == EBADMSG);

namespace {

// The words that begin a license in the license server's files; its other
// lines (HOST, ISV, comments) describe the server or nothing.
constexpr std::string_view kLicenseWords[] = {"LICENSE", "UPGRADE"};
// Long enough for either word after a byte order mark.
constexpr std::size_t kWordLimit = 16;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

void LicenseTextCheck::update(std::string_view chunk) {
  scanLines(chunk);
  if (notText_) return;
  if (carry_.empty()) {
    scanText(chunk, false);
    return;
  }
  // A character cut by the last chunk's end is judged whole.
  std::string joined = std::move(carry_);
  carry_.clear();
  joined.append(chunk);
  scanText(joined, false);
}

void LicenseTextCheck::scanText(std::string_view bytes, bool last) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] == '\0') {
      notText_ = true;
      return;
    }
    const std::size_t n = util::utf8ValidLength(bytes, i);
    if (n == 0) {
      // Up to three bytes at the end may be a character that the next
      // chunk completes.
      if (!last && bytes.size() - i < 4) {
        carry_ = bytes.substr(i);
        return;
      }
      notText_ = true;
      return;
    }
    i += n;
  }
}

void LicenseTextCheck::scanLines(std::string_view bytes) {
  if (licenseLine_) return;
  for (const char c : bytes) {
    if (c == '\n') {
      endWord();
      line_ = Line::Blanks;
      firstLine_ = false;
      continue;
    }
    switch (line_) {
      case Line::Blanks:
        if (isBlank(c)) break;
        line_ = Line::Word;
        word_.assign(1, c);
        break;
      case Line::Word:
        if (isBlank(c)) {
          endWord();
          line_ = Line::Rest;
        } else if (word_.size() < kWordLimit) {
          word_ += c;
        } else {
          line_ = Line::Rest;  // longer than any keyword
        }
        break;
      case Line::Rest:
        break;
    }
    if (licenseLine_) return;
  }
}

void LicenseTextCheck::endWord() {
  if (line_ != Line::Word) return;
  std::string_view word = word_;
  if (firstLine_ && word.starts_with(kByteOrderMark)) word.remove_prefix(kByteOrderMark.size());
  // The license server reads its keywords in either case.
  for (const std::string_view k : kLicenseWords)
    if (util::equalsIgnoreCase(word, k)) licenseLine_ = true;
}

std::optional<std::string_view> LicenseTextCheck::finish() {
  endWord();
  line_ = Line::Rest;
  if (!notText_ && !carry_.empty()) {
    const std::string rest = std::move(carry_);
    carry_.clear();
    scanText(rest, true);
  }
  if (notText_) return "it is not text";
  if (!licenseLine_) return "it holds no license line";
  return std::nullopt;
}

std::string notALicense(std::string_view name, std::string_view reason) {
  std::string text(name);
  text += " is not a license file: ";
  text += reason;
  return text;
}

}  // namespace kivo::rlm
