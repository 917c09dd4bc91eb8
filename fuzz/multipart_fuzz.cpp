// Raw bytes into the multipart form reader. The first byte picks the size of
// the body's reads, the first line after it is the Content-Type value, and
// the rest is the body. A small memory limit sends larger files through the
// temporary-file path.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/multipart.hpp"

namespace {

class Body : public kivo::util::ByteSource {
 public:
  Body(std::string_view data, std::size_t step) : data_(data), step_(step) {}
  kivo::util::Result<std::size_t> read(std::span<char> buf) override {
    const std::size_t n = std::min({buf.size(), data_.size(), step_});
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t step_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t step = data[0] == 0 ? SIZE_MAX : data[0];
  const auto eol = in.find('\n');
  if (eol == std::string_view::npos) return 0;
  Body body(in.substr(eol + 1), step);
  kivo::http::MultipartLimits limits;
  limits.maxMemory = 512;
  limits.maxValueBytes = 4096;
  limits.maxParts = 50;
  limits.maxHeaderBytes = 1024;
  auto form = kivo::http::readMultipartForm(body, in.substr(0, eol), "file", limits);
  if (form && form->file) {
    // What was received reads back whole.
    auto src = form->file->open();
    std::uint64_t total = 0;
    char buf[333];
    for (;;) {
      auto n = src->read(buf);
      if (!n) std::abort();
      if (*n == 0) break;
      total += *n;
    }
    if (total != form->file->size()) std::abort();
  }
  return 0;
}
