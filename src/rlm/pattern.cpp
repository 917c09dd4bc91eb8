#include "rlm/pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

namespace kivo::rlm {

namespace {

// Backstops against runaway backtracking. Both limits count per start
// position of a search; the program's patterns need fewer than ten steps
// there (measured over 10 MB subjects), so a search that reaches one is
// treated as finding nothing more. JIT code ignores the depth limit; the
// heap limit (KiB) bounds the interpreter's backtracking memory where the
// machine refuses JIT.
constexpr std::uint32_t kMatchLimit = 100'000;
constexpr std::uint32_t kDepthLimit = 1'000;
constexpr std::uint32_t kHeapLimitKiB = 8 * 1024;

struct CompileContextFree {
  void operator()(pcre2_compile_context* p) const { pcre2_compile_context_free(p); }
};

[[noreturn]] void fatal(std::string_view what, std::string_view source, int code) {
  PCRE2_UCHAR text[256];
  pcre2_get_error_message(code, text, sizeof text);
  std::fprintf(stderr, "%.*s %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(source.size()), source.data(), reinterpret_cast<char*>(text));
  std::abort();
}

int callGuard(pcre2_callout_block* block, void* data) {
  auto* m = static_cast<std::pair<Matcher::Guard, void*>*>(data);
  return m->first(m->second, block->current_position) ? 0 : 1;
}

}  // namespace

void Pattern::CodeFree::operator()(pcre2_real_code_8* p) const {
  pcre2_code_free(p);
}
void Matcher::DataFree::operator()(pcre2_real_match_data_8* p) const {
  pcre2_match_data_free(p);
}
void Matcher::ContextFree::operator()(pcre2_real_match_context_8* p) const {
  pcre2_match_context_free(p);
}

Pattern::Pattern(std::string_view source, Jit jit) {
  std::unique_ptr<pcre2_compile_context, CompileContextFree> cctx(
      pcre2_compile_context_create(nullptr));
  if (!cctx) fatal("out of memory compiling", source, PCRE2_ERROR_NOMEMORY);
  pcre2_set_newline(cctx.get(), PCRE2_NEWLINE_LF);
  int code = 0;
  PCRE2_SIZE offset = 0;
  code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                            PCRE2_ALT_CIRCUMFLEX | PCRE2_NEVER_UTF | PCRE2_NEVER_UCP, &code,
                            &offset, cctx.get()));
  if (!code_) fatal("cannot compile pattern", source, code);
  pcre2_pattern_info(code_.get(), PCRE2_INFO_CAPTURECOUNT, &groups_);
  // The installed service runs with MemoryDenyWriteExecute=, which refuses
  // the writable executable memory the JIT needs: compiling then fails and
  // every search runs in the interpreter, with the same results.
  jit_ = jit == Jit::Use && pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE) == 0;
}

Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

Matcher::Matcher(const Pattern& pattern)
    : pattern_(pattern),
      data_(pcre2_match_data_create_from_pattern(pattern.code_.get(), nullptr)),
      context_(pcre2_match_context_create(nullptr)) {
  if (!data_ || !context_) {
    std::fputs("out of memory preparing a pattern search\n", stderr);
    std::abort();
  }
  pcre2_set_match_limit(context_.get(), kMatchLimit);
  pcre2_set_depth_limit(context_.get(), kDepthLimit);
  pcre2_set_heap_limit(context_.get(), kHeapLimitKiB);
  ovector_ = pcre2_get_ovector_pointer(data_.get());
}

Matcher::~Matcher() = default;

void Matcher::setGuard(Guard guard, void* data) {
  guard_ = {guard, data};
  pcre2_set_callout(context_.get(), guard ? callGuard : nullptr, &guard_);
}

bool Matcher::find(std::string_view subject, std::size_t from) {
  subject_ = subject;
  const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
  const int rc = pattern_.jit_ ? pcre2_jit_match(pattern_.code_.get(), s, subject.size(), from, 0,
                                                 data_.get(), context_.get())
                               : pcre2_match(pattern_.code_.get(), s, subject.size(), from, 0,
                                             data_.get(), context_.get());
  return rc > 0;
}

std::size_t Matcher::begin(std::uint32_t group) const {
  const std::size_t v = ovector_[2 * std::size_t{group}];
  return v == PCRE2_UNSET ? std::string_view::npos : v;
}

std::size_t Matcher::end(std::uint32_t group) const {
  const std::size_t v = ovector_[2 * std::size_t{group} + 1];
  return v == PCRE2_UNSET ? std::string_view::npos : v;
}

std::string_view Matcher::group(std::uint32_t i) const {
  const std::size_t b = begin(i);
  if (b == std::string_view::npos) return {};
  return subject_.substr(b, end(i) - b);
}

}  // namespace kivo::rlm
