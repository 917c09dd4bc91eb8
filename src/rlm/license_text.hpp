// Whether bytes offered as a license file can be one: text, with at least
// one license line. Nothing else is judged, so a license file whose fields
// kivo does not read is never turned away.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo::rlm {

// Fed a file's bytes in pieces of any size, then asked once for its verdict.
class LicenseTextCheck {
 public:
  void update(std::string_view chunk);
  // Why the bytes are no license file ("it is not text", "it holds no
  // license line"), or nothing when they may be one.
  std::optional<std::string_view> finish();

 private:
  void scanText(std::string_view bytes, bool last);
  void scanLines(std::string_view bytes);
  void endWord();

  bool notText_ = false;
  bool licenseLine_ = false;
  bool firstLine_ = true;
  std::string carry_;  // the start of a character cut by the chunk's end
  enum class Line { Blanks, Word, Rest } line_ = Line::Blanks;
  std::string word_;  // the line's first word, while it may still be a keyword
};

// The failure's code when a license draft refuses bytes that are no license
// file; its message is the reason alone, for the caller to put the file's
// name before.
inline constexpr int kNotALicense = 74;  // EBADMSG

// "<name> is not a license file: <reason>".
std::string notALicense(std::string_view name, std::string_view reason);

}  // namespace kivo::rlm
