#include "http/multipart.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/text.hpp"

namespace kivo::http {

namespace {

// The reader's buffer holds this much body beside a part's header block, so
// a file's content is handed on in pieces of about this size.
constexpr std::size_t kChunk = 128 << 10;
// A body read from a stream is fed in pieces of this size.
constexpr std::size_t kFeed = 64 << 10;

bool isSpace(char c) {
  return c == ' ' || c == '\t';
}

bool isTSpecial(char c) {
  return c != '\0' && std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr;
}

bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
}

std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  const auto token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A quoted string at the front of `s`. A backslash escapes only a special
// character: some browsers send Windows paths with bare backslashes, which
// then stay as they are.
bool takeQuoted(std::string_view& s, std::string& out) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\r' || c == '\n') return false;
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) ++i;
    out += s[i];
  }
  return false;
}

struct MediaValue {
  std::string type;                                         // lower case
  std::vector<std::pair<std::string, std::string>> params;  // names in lower case

  const std::string* param(std::string_view name) const {
    for (const auto& [k, v] : params)
      if (k == name) return &v;
    return nullptr;
  }
};

enum class MediaForm { TypeAndSubtype, TypeOnly };

// "type[/subtype] *(; name=value)", a value being a token or a quoted
// string. Any syntax error, a duplicate parameter included, fails.
std::optional<MediaValue> parseMediaValue(std::string_view s, MediaForm form) {
  MediaValue mv;
  skipSpace(s);
  const auto type = takeToken(s);
  if (type.empty()) return std::nullopt;
  mv.type = util::toLowerAscii(type);
  if (form == MediaForm::TypeAndSubtype) {
    if (s.empty() || s.front() != '/') return std::nullopt;
    s.remove_prefix(1);
    const auto sub = takeToken(s);
    if (sub.empty()) return std::nullopt;
    mv.type += '/';
    mv.type += util::toLowerAscii(sub);
  }
  for (;;) {
    skipSpace(s);
    if (s.empty()) break;
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    skipSpace(s);
    if (s.empty()) break;  // a trailing ";" is common and harmless
    const auto name = takeToken(s);
    if (name.empty()) return std::nullopt;
    skipSpace(s);
    if (s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    skipSpace(s);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      if (!takeQuoted(s, value)) return std::nullopt;
    } else {
      const auto token = takeToken(s);
      if (token.empty()) return std::nullopt;
      value.assign(token);
    }
    std::string key = util::toLowerAscii(name);
    if (mv.param(key)) return std::nullopt;
    mv.params.emplace_back(std::move(key), std::move(value));
  }
  return mv;
}

bool isBoundaryChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != '\0' && std::strchr("'()+_,-./:=? ", c) != nullptr);
}

util::Error parseHeaderBlock(std::string_view block, MultipartHeader& out) {
  while (!block.empty()) {
    const auto eol = block.find("\r\n");
    const auto line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    if (line.empty()) return util::Error("multipart: malformed part header");
    if (isSpace(line.front())) {
      // A folded line continues the field before it.
      if (out.fields.empty()) return util::Error("multipart: malformed part header");
      auto& value = out.fields.back().second;
      value += ' ';
      value += util::trimBlanks(line);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !std::all_of(line.begin(), line.begin() + colon, isTokenChar))
      return util::Error("multipart: malformed part header");
    out.fields.emplace_back(std::string(line.substr(0, colon)),
                            std::string(util::trimBlanks(line.substr(colon + 1))));
  }
  // A disposition that cannot be read names nothing: the part is dropped.
  const auto disposition = parseMediaValue(out.field("Content-Disposition"), MediaForm::TypeOnly);
  if (disposition && disposition->type == "form-data") {
    if (const auto* name = disposition->param("name")) out.formName = *name;
    if (const auto* filename = disposition->param("filename")) out.filename = *filename;
  }
  return {};
}

}  // namespace

util::Result<std::string> multipartBoundary(std::string_view contentType) {
  const auto mv = parseMediaValue(contentType, MediaForm::TypeAndSubtype);
  if (!mv || mv->type != "multipart/form-data")
    return util::Error("request Content-Type isn't multipart/form-data");
  const std::string* boundary = mv->param("boundary");
  if (!boundary) return util::Error("no multipart boundary param in Content-Type");
  if (boundary->empty() || boundary->size() > 70 || boundary->back() == ' ' ||
      !std::all_of(boundary->begin(), boundary->end(), isBoundaryChar))
    return util::Error("multipart: invalid boundary");
  return *boundary;
}

std::string_view MultipartHeader::field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (util::equalsIgnoreCase(k, name)) return v;
  return {};
}

MultipartReader::MultipartReader(std::string_view boundary, std::size_t maxHeaderBytes)
    : delimiter_(std::string("\r\n--").append(boundary)), maxHeaderBytes_(maxHeaderBytes) {
  capacity_ = std::max(kChunk, maxHeaderBytes + 4) + delimiter_.size() + 4;
  buf_ = std::make_unique_for_overwrite<char[]>(capacity_);
  // The first delimiter may open the body with no line break before it. A
  // line break put in front makes it look like every later one.
  buf_[0] = '\r';
  buf_[1] = '\n';
  end_ = 2;
}

MultipartReader::~MultipartReader() = default;

void MultipartReader::feed(std::string_view bytes) {
  input_ = bytes;
  starved_ = false;
}

util::Result<bool> MultipartReader::fill() {
  if (input_.empty()) {
    if (closed_) return false;
    starved_ = true;
    return util::Error("multipart: more input needed");
  }
  if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Callers never wait for more than the buffer holds, so there is room.
  const std::size_t n = std::min(capacity_ - end_, input_.size());
  std::memcpy(buf_.get() + end_, input_.data(), n);
  input_.remove_prefix(n);
  end_ += n;
  return n > 0;
}

util::Result<std::string_view> MultipartReader::scanContent() {
  const auto more = [this]() -> util::Error {
    auto got = fill();
    if (!got) return got.error();
    if (!*got)
      return util::Error(state_ == State::Preamble ? "multipart: NextPart: EOF"
                                                   : "multipart: unexpected EOF in part");
    return {};
  };
  // A tail this long may be the start of a delimiter and is held back.
  const std::size_t holdBack = delimiter_.size() - 1;
  for (;;) {
    const std::string_view data = available();
    const auto at = data.find(delimiter_);
    if (at == std::string_view::npos) {
      const std::size_t n = data.size() - std::min(data.size(), holdBack);
      if (n > 0) {
        begin_ += n;
        return data.substr(0, n);
      }
      if (auto err = more()) return err;
      continue;
    }
    if (at > 0) {
      begin_ += at;
      return data.substr(0, at);
    }
    // What follows the boundary decides: "--" closes the form, padding or a
    // line end starts a part, anything else is part of the content.
    const std::string_view rest = data.substr(delimiter_.size());
    if (rest.empty() || (rest.front() == '-' && rest.size() < 2)) {
      if (auto err = more()) return err;
      continue;
    }
    if (rest[0] == '-' && rest[1] == '-') {
      state_ = State::Done;  // the epilogue is never read
      begin_ = end_;
      return std::string_view{};
    }
    if (rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\r') {
      begin_ += delimiter_.size();
      state_ = State::Delimiter;
      return std::string_view{};
    }
    const auto next = data.find(delimiter_, 1);
    const std::size_t n = next != std::string_view::npos ? next : data.size() - holdBack;
    begin_ += n;
    return data.substr(0, n);
  }
}

util::Error MultipartReader::readDelimiterLine() {
  for (;;) {
    std::string_view data = available();
    std::size_t pad = 0;
    while (pad < data.size() && isSpace(data[pad])) ++pad;
    begin_ += pad;
    data.remove_prefix(pad);
    if (data.size() >= 2) {
      if (data[0] != '\r' || data[1] != '\n')
        return util::Error("multipart: malformed delimiter line");
      begin_ += 2;
      return {};
    }
    if (data.size() == 1 && data[0] != '\r')
      return util::Error("multipart: malformed delimiter line");
    auto got = fill();
    if (!got) return got.error();
    if (!*got) return util::Error("multipart: NextPart: EOF");
  }
}

util::Error MultipartReader::readHeaders(MultipartHeader& out) {
  for (;;) {
    const std::string_view data = available();
    if (data.starts_with("\r\n")) {
      begin_ += 2;
      out = MultipartHeader{};
      return parseHeaderBlock({}, out);
    }
    const auto at = data.find("\r\n\r\n");
    if (at != std::string_view::npos) {
      if (at + 4 > maxHeaderBytes_) return util::Error("multipart: part header too large");
      begin_ += at + 4;
      out = MultipartHeader{};
      return parseHeaderBlock(data.substr(0, at + 2), out);
    }
    if (data.size() >= maxHeaderBytes_) return util::Error("multipart: part header too large");
    auto got = fill();
    if (!got) return got.error();
    if (!*got) return util::Error("multipart: NextPart: EOF");
  }
}

util::Result<bool> MultipartReader::nextPart(MultipartHeader& out) {
  // Each step leaves its state behind once done, so a call that starved
  // resumes at the step it stopped in.
  while (state_ == State::Preamble || state_ == State::Content) {
    auto skipped = scanContent();
    if (!skipped) return skipped.error();
  }
  if (state_ == State::Done) return false;
  if (state_ == State::Delimiter) {
    if (auto err = readDelimiterLine()) return err;
    state_ = State::Headers;
  }
  if (auto err = readHeaders(out)) return err;
  state_ = State::Content;
  return true;
}

util::Result<std::string_view> MultipartReader::readSome() {
  if (state_ != State::Content) return std::string_view{};
  return scanContent();
}

MultipartFormReader::MultipartFormReader(std::string_view contentType, std::string_view fileField,
                                         FormFileTarget& target, const MultipartLimits& limits)
    : fileField_(fileField), target_(target), limits_(limits) {
  auto boundary = multipartBoundary(contentType);
  if (!boundary) {
    failed_ = boundary.error();
    return;
  }
  reader_.emplace(*boundary, limits.maxHeaderBytes);
}

util::Error MultipartFormReader::fail(util::Error e) {
  failed_ = e;
  reader_.reset();  // its buffer is no longer needed
  return e;
}

util::Error MultipartFormReader::feed(std::string_view bytes) {
  if (failed_) return failed_;
  if (done_) return {};
  reader_->feed(bytes);
  return run();
}

util::Result<MultipartForm> MultipartFormReader::finish() {
  if (failed_) return failed_;
  if (!done_) {
    reader_->close();
    if (auto err = run()) return err;
  }
  return std::move(form_);
}

// Goes through the parts as far as the input allows. The part being read
// and what is gathered of it live in members, so a run that starves goes on
// at the next feed from where it stopped.
util::Error MultipartFormReader::run() {
  const auto failure = [this](const util::Error& e) {
    return reader_->starved() ? util::Error() : fail(e);
  };
  while (!done_) {
    if (part_ == Part::None) {
      auto more = reader_->nextPart(header_);
      if (!more) return failure(more.error());
      if (!*more) {
        done_ = true;
        reader_.reset();
        break;
      }
      if (++parts_ > limits_.maxParts) return fail(util::Error("multipart: too many parts"));
      if (header_.formName.empty()) continue;  // unnamed parts are skipped unread
      if (!header_.filename || header_.filename->empty()) {
        part_ = Part::Value;
      } else if (form_.file || header_.formName != fileField_) {
        continue;
      } else {
        form_.file.emplace(FormFileInfo{*header_.filename, 0});
        if (auto err = target_.begin(form_.file->filename)) return fail(err);
        part_ = Part::File;
      }
    }
    auto piece = reader_->readSome();
    if (!piece) return failure(piece.error());
    if (piece->empty()) {
      if (part_ == Part::Value)
        form_.values.emplace_back(std::move(header_.formName), std::exchange(value_, {}));
      part_ = Part::None;
      continue;
    }
    if (part_ == Part::Value) {
      valueBytes_ += piece->size();
      if (valueBytes_ > limits_.maxValueBytes)
        return fail(util::Error("multipart: message too large"));
      value_ += *piece;
      continue;
    }
    FormFileInfo& file = *form_.file;
    if (piece->size() > limits_.maxFileBytes - file.size)
      return fail(util::Error("multipart: file too large", util::ErrorKind::Generic, EFBIG));
    if (auto err = target_.write(*piece)) return fail(err);
    file.size += piece->size();
  }
  return {};
}

util::Result<MultipartForm> readMultipartForm(util::ByteSource& body, std::string_view contentType,
                                              std::string_view fileField, FormFileTarget& target,
                                              const MultipartLimits& limits) {
  MultipartFormReader form(contentType, fileField, target, limits);
  std::vector<char> buf(kFeed);
  for (;;) {
    auto n = body.read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
    if (auto err = form.feed({buf.data(), *n})) return err;
  }
  return form.finish();
}

}  // namespace kivo::http
