// multipart/form-data request bodies, read as they arrive: the body is
// handed over in pieces of any size, and the kept file's content goes to
// its target piece by piece, so a file is never held whole in memory.
//
// Limits of one form (MultipartLimits below): the kept file may be capped as
// a whole; plain field values may take 10 MiB in all; a form has at most
// 1000 parts; the header block of one part may take 16 KiB. Only one file is
// kept per form (the first of the asked-for field); every other part is
// parsed through and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/byte_stream.hpp"
#include "util/result.hpp"

namespace kivo::http {

struct MultipartLimits {
  // The kept file as a whole; a larger one fails the form with code() EFBIG
  // as soon as its content goes beyond, without reading further.
  std::uint64_t maxFileBytes = UINT64_MAX;
  // Bytes of all plain (non-file) field values together.
  std::size_t maxValueBytes = std::size_t{10} << 20;
  // Parts of any kind, including those dropped.
  std::size_t maxParts = 1000;
  // The header block of one part.
  std::size_t maxHeaderBytes = std::size_t{16} << 10;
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

// Splits a multipart body into parts while it arrives. It holds one buffer
// of body bytes at a time, whatever the size of the parts. Its input is
// handed over with feed(); a call that needs bytes not yet handed over fails
// with starved() set, and may be repeated once more input has come: the
// reader resumes where it stopped.
class MultipartReader {
 public:
  explicit MultipartReader(std::string_view boundary, std::size_t maxHeaderBytes = 16 << 10);
  ~MultipartReader();
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next bytes of the body. The reader copies what it needs from them
  // before it starves again, so they need only last until then.
  void feed(std::string_view bytes);
  // The body has ended: a call that needs more fails as a truncated form.
  void close() {
    closed_ = true;
    starved_ = false;
  }
  // The last failure was for want of input, not a fault of the form.
  bool starved() const { return starved_; }

  // Moves to the next part, skipping what is left of the current one. False
  // once the closing delimiter has been read.
  util::Result<bool> nextPart(MultipartHeader& out);
  // The next piece of the current part's content; empty at its end. The view
  // stays valid until the next call.
  util::Result<std::string_view> readSome();

 private:
  enum class State { Preamble, Content, Delimiter, Headers, Done };
  util::Result<bool> fill();
  util::Result<std::string_view> scanContent();
  util::Error readDelimiterLine();
  util::Error readHeaders(MultipartHeader& out);
  std::string_view available() const { return {buf_.get() + begin_, end_ - begin_}; }

  std::string delimiter_;  // CRLF "--" boundary
  std::size_t maxHeaderBytes_;
  std::unique_ptr<char[]> buf_;  // not zero-filled: only [begin_, end_) is ever read
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0, end_ = 0;
  std::string_view input_;  // fed, not yet copied into buf_
  bool closed_ = false;
  bool starved_ = false;
  State state_ = State::Preamble;
};

// Where the kept file's content goes while the form is read: each piece in
// order, as soon as it has been told apart from the boundary.
class FormFileTarget {
 public:
  virtual ~FormFileTarget() = default;
  // The kept file part begins; `filename` as the client sent it.
  virtual util::Error begin(const std::string& filename) = 0;
  virtual util::Error write(std::string_view piece) = 0;
};

// The kept file as the form named it; its content went to the target.
struct FormFileInfo {
  std::string filename;  // as sent
  std::uint64_t size = 0;
};

struct MultipartForm {
  std::vector<std::pair<std::string, std::string>> values;  // plain fields, in order
  std::optional<FormFileInfo> file;  // the first file part of the asked-for field
};

// Reads a multipart/form-data body handed over piece by piece, keeping the
// plain fields and sending the first file of `fileField` to `target`. A
// failure is final: later calls give it again, and nothing more reaches the
// target. A failure of the target comes back as it was.
class MultipartFormReader {
 public:
  MultipartFormReader(std::string_view contentType, std::string_view fileField,
                      FormFileTarget& target, const MultipartLimits& limits = {});

  // The next bytes of the body, in order. Bytes after the closing delimiter
  // are not looked at.
  util::Error feed(std::string_view bytes);
  // The body has ended: the form, or why it is not a whole one.
  util::Result<MultipartForm> finish();

 private:
  util::Error run();
  util::Error fail(util::Error e);

  enum class Part { None, Value, File };
  std::optional<MultipartReader> reader_;
  std::string fileField_;
  FormFileTarget& target_;
  MultipartLimits limits_;
  util::Error failed_;
  bool done_ = false;
  MultipartForm form_;
  MultipartHeader header_;
  Part part_ = Part::None;
  std::string value_;
  std::size_t parts_ = 0, valueBytes_ = 0;
};

// Reads a whole multipart/form-data body from `body` through a
// MultipartFormReader.
util::Result<MultipartForm> readMultipartForm(util::ByteSource& body, std::string_view contentType,
                                              std::string_view fileField, FormFileTarget& target,
                                              const MultipartLimits& limits = {});

}  // namespace kivo::http
