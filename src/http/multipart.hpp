// multipart/form-data request bodies, read as a stream.
//
// Limits of one form (MultipartLimits below): file content kept in memory is capped at
// 1 MiB, beyond which the kept file goes to an unnamed temporary file; the kept
// file may be capped as a whole; plain field values may take 10 MiB in all; a
// form has at most 1000 parts; the header block of one part may take 16 KiB.
// Only one file is kept per form (the first of the asked-for field); every
// other part is parsed through and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.hpp"
#include "util/byte_stream.hpp"
#include "util/fd.hpp"
#include "util/result.hpp"

namespace kivo::http {

struct MultipartLimits {
  // File content kept in memory; a file that would go beyond it is written
  // to a temporary file instead.
  std::uint64_t maxMemory = std::uint64_t{1} << 20;
  // The kept file as a whole; a larger one fails the form with code() EFBIG
  // as soon as its content goes beyond, without reading further.
  std::uint64_t maxFileBytes = UINT64_MAX;
  // Bytes of all plain (non-file) field values together.
  std::size_t maxValueBytes = std::size_t{10} << 20;
  // Parts of any kind, including those dropped.
  std::size_t maxParts = 1000;
  // The header block of one part.
  std::size_t maxHeaderBytes = std::size_t{16} << 10;
  // Folder for temporary files; empty means $TMPDIR, or /tmp when unset.
  // The file there has no name, so nothing is left behind by a crash.
  std::string tempDir;
};

// The boundary of a multipart/form-data Content-Type value, checked against
// the characters and length that a boundary may have.
util::Result<std::string> multipartBoundary(std::string_view contentType);

// What the header block of one part says.
struct MultipartHeader {
  std::vector<std::pair<std::string, std::string>> fields;
  // The name parameter of a form-data disposition; empty when there is none.
  std::string formName;
  // The filename parameter, present only when the disposition carries one.
  std::optional<std::string> filename;

  // The first field of that name (case-insensitive), or "".
  std::string_view field(std::string_view name) const;
};

// Splits a multipart body into parts while it is being read. It holds one
// buffer of body bytes at a time, whatever the size of the parts.
class MultipartReader {
 public:
  MultipartReader(util::ByteSource& body, std::string_view boundary,
                  std::size_t maxHeaderBytes = 16 << 10);
  ~MultipartReader();
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // Moves to the next part, skipping what is left of the current one. False
  // once the closing delimiter has been read.
  util::Result<bool> nextPart(MultipartHeader& out);
  // The next piece of the current part's content; empty at its end. The view
  // stays valid until the next call.
  util::Result<std::string_view> readSome();

 private:
  enum class State { Preamble, Content, Delimiter, Done };
  util::Result<bool> fill();
  util::Result<std::string_view> scanContent();
  util::Error readDelimiterLine();
  util::Error readHeaders(MultipartHeader& out);
  std::string_view available() const { return {buf_.get() + begin_, end_ - begin_}; }

  util::ByteSource& body_;
  std::string delimiter_;  // CRLF "--" boundary
  std::size_t maxHeaderBytes_;
  std::unique_ptr<char[]> buf_;  // not zero-filled: only [begin_, end_) is ever read
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
  util::Error pending_;  // a read failure held back until the bytes before it are used
  State state_ = State::Preamble;
};

// A temporary file without a name in a folder (O_TMPFILE): its space goes
// back when it is closed, also when the process is killed. Where the file
// system cannot make one, a named file is removed right after creation.
class TempFile {
 public:
  TempFile() = default;
  // In `dir`; "" for $TMPDIR or /tmp.
  static util::Result<TempFile> create(const std::string& dir);

  explicit operator bool() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  // The folder the file lives in.
  const std::string& dir() const { return dir_; }
  // The file as failure texts name it.
  const std::string& name() const { return name_; }
  util::Error write(std::string_view data);

 private:
  util::UniqueFd fd_;
  std::string dir_;
  std::string name_;
};

// An uploaded file: its content in memory or in a temporary file.
class FormFile {
 public:
  FormFile(std::string filename, std::vector<std::string> blocks, std::uint64_t size);
  FormFile(std::string filename, TempFile file, std::uint64_t size);

  // The name the client gave, as sent.
  const std::string& filename() const { return filename_; }
  std::uint64_t size() const { return size_; }
  // The folder of the temporary file holding the content; "" when it is
  // held in memory.
  const std::string& spillDir() const { return temp_.dir(); }
  // A reader over the whole content from its start; it must not outlive
  // the FormFile.
  std::unique_ptr<util::ByteSource> open() const;

 private:
  std::string filename_;
  std::vector<std::string> blocks_;
  TempFile temp_;
  std::uint64_t size_ = 0;
};

struct MultipartForm {
  std::vector<std::pair<std::string, std::string>> values;  // plain fields, in order
  std::optional<FormFile> file;  // the first file part of the asked-for field
};

// Reads a whole multipart/form-data body, keeping the plain fields and the
// first file of `fileField`. Temporary files go when the MultipartForm goes.
util::Result<MultipartForm> readMultipartForm(util::ByteSource& body, std::string_view contentType,
                                              std::string_view fileField,
                                              const MultipartLimits& limits = {});

}  // namespace kivo::http
