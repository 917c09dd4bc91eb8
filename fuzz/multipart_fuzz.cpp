// Raw bytes into the streaming multipart form reader. The first byte picks
// the size of the pieces the body is fed in, the first line after it is the
// Content-Type value, and the rest is the body. The form is read twice, fed
// whole and fed in those pieces: where the body is cut must never change
// what the form says, since a body arrives cut wherever the network cut it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/multipart.hpp"

namespace {

struct Kept : kivo::http::FormFileTarget {
  std::string content;
  int begun = 0;
  kivo::util::Error begin(const std::string&) override {
    ++begun;
    return {};
  }
  kivo::util::Error write(std::string_view piece) override {
    content += piece;
    return {};
  }
};

struct Outcome {
  bool ok = false;
  std::string error;
  kivo::http::MultipartForm form;
  Kept kept;
};

void readForm(std::string_view type, std::string_view body, std::size_t step, Outcome& out) {
  kivo::http::MultipartLimits limits;
  limits.maxFileBytes = 4096;
  limits.maxValueBytes = 4096;
  limits.maxParts = 50;
  limits.maxHeaderBytes = 1024;
  kivo::http::MultipartFormReader reader(type, "file", out.kept, limits);
  for (std::size_t at = 0; at < body.size(); at += step) {
    if (auto err = reader.feed(body.substr(at, step))) {
      // A failure is final, and the same at the end.
      if (reader.feed("--").message() != err.message()) std::abort();
      break;
    }
  }
  auto form = reader.finish();
  out.ok = form.ok();
  if (form)
    out.form = std::move(*form);
  else
    out.error = form.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t step = data[0] == 0 ? 1 : data[0];
  const auto eol = in.find('\n');
  if (eol == std::string_view::npos) return 0;
  const std::string_view type = in.substr(0, eol), body = in.substr(eol + 1);
  Outcome whole, cut;
  readForm(type, body, std::max<std::size_t>(body.size(), 1), whole);
  readForm(type, body, step, cut);
  if (whole.ok != cut.ok || whole.error != cut.error) std::abort();
  if (whole.kept.begun != cut.kept.begun) std::abort();
  // How much of a file went out before a failure depends on the pieces.
  if (!whole.ok) return 0;
  if (whole.kept.content != cut.kept.content) std::abort();
  if (whole.form.values != cut.form.values) std::abort();
  if (whole.form.file.has_value() != cut.form.file.has_value()) std::abort();
  if (whole.form.file) {
    // What was kept is what the form says it was.
    if (whole.form.file->filename != cut.form.file->filename) std::abort();
    if (whole.form.file->size != whole.kept.content.size()) std::abort();
  }
  return 0;
}
