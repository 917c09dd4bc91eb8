// Perl-style patterns over raw bytes (PCRE2, JIT-compiled where the machine
// allows), and the Go/Perl way of walking all matches of one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "util/utf8.hpp"

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;
struct pcre2_real_match_context_8;

namespace kivo::rlm {

// A compiled pattern. It is immutable after construction and may be shared by
// any number of threads; searching needs a Matcher per thread.
//
// The subject is matched byte by byte, not as UTF-8: the report is outside
// input and may hold any bytes. For patterns whose delimiters are all ASCII
// this finds the same matches as a UTF-8 matcher on valid text (a multi-byte
// character never contains an ASCII byte), while each byte of an invalid
// sequence counts as one character that every negated class accepts, and
// nothing is ever rejected as malformed. "\w", "\d" and "\s" are ASCII only.
class Pattern {
 public:
  enum class Jit { Use, Off };

  // Compiles `source` with line feed as the only line end and "^" in
  // multi-line mode also matching after a final line feed. The program's
  // patterns are constants, so a malformed one is a programming error and
  // ends the process with a message. Jit::Off keeps to the interpreter, as
  // on a machine without executable memory.
  explicit Pattern(std::string_view source, Jit jit = Jit::Use);
  ~Pattern();
  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;

  // Number of capture groups.
  std::uint32_t groups() const { return groups_; }
  // Whether matching runs JIT-compiled code (false where the machine refuses
  // executable memory; matching then runs in the interpreter).
  bool jitted() const { return jit_; }

 private:
  friend class Matcher;
  struct CodeFree {
    void operator()(pcre2_real_code_8* p) const;
  };
  std::unique_ptr<pcre2_real_code_8, CodeFree> code_;
  std::uint32_t groups_ = 0;
  bool jit_ = false;
};

// Searches with one Pattern and holds the scratch memory of one search, so
// it belongs to one thread at a time. Reusing it across searches saves the
// allocation.
class Matcher {
 public:
  // Called at every callout "(?C<n>)" of the pattern with the subject offset
  // reached there; returning false makes the match fail at that point, which
  // lets a caller cut off attempts it already knows to be hopeless.
  using Guard = bool (*)(void* data, std::size_t position);

  explicit Matcher(const Pattern& pattern);
  ~Matcher();
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  void setGuard(Guard guard, void* data);

  // Finds the leftmost match that starts at or after `from`. The whole
  // subject is always given, so "^" still looks at the byte before `from`.
  // False when there is none (a search that runs into a backtracking limit
  // also ends with false; the program's patterns never come near one).
  bool find(std::string_view subject, std::size_t from);

  // Offsets of the last match (group 0 is the whole match); npos for a
  // group that did not take part.
  std::size_t begin(std::uint32_t group = 0) const;
  std::size_t end(std::uint32_t group = 0) const;
  // The text of a group of the last match, empty when it did not take part.
  std::string_view group(std::uint32_t i) const;

 private:
  struct DataFree {
    void operator()(pcre2_real_match_data_8* p) const;
  };
  struct ContextFree {
    void operator()(pcre2_real_match_context_8* p) const;
  };
  const Pattern& pattern_;
  std::unique_ptr<pcre2_real_match_data_8, DataFree> data_;
  std::unique_ptr<pcre2_real_match_context_8, ContextFree> context_;
  const std::size_t* ovector_ = nullptr;
  std::string_view subject_;
  std::pair<Guard, void*> guard_{nullptr, nullptr};
};

// Calls onMatch(matcher) for each match of the matcher's pattern in
// `subject`, left to right and without overlap, each search starting where
// the previous match ended. An empty match moves the search on by one
// character and is skipped when it touches the end of the previous match, as
// Perl and Go global matching do. onMatch returns false to stop early.
template <class F>
void forEachMatch(Matcher& m, std::string_view subject, F&& onMatch) {
  std::size_t pos = 0;
  std::size_t prevEnd = std::string_view::npos;
  while (pos <= subject.size() && m.find(subject, pos)) {
    bool accept = true;
    if (m.end() == pos) {  // empty match at pos
      accept = m.begin() != prevEnd;
      pos += pos < subject.size() ? util::utf8StepLength(subject, pos) : 1;
    } else {
      pos = m.end();
    }
    prevEnd = m.end();
    if (accept && !onMatch(m)) return;
  }
}

}  // namespace kivo::rlm
