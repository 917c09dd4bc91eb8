#include "http/multipart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/text.hpp"

namespace kivo::http {

namespace {

// Body bytes are pulled in pieces of this size.
constexpr std::size_t kChunk = 128 << 10;
// A fill gathers at least this much unless the body ends first.
constexpr std::size_t kGather = 64 << 10;
// Kept file content is held in blocks of about this size, so it never has to
// be copied to grow.
constexpr std::size_t kBlock = 1 << 20;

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

class MemorySource : public util::ByteSource {
 public:
  explicit MemorySource(const std::vector<std::string>& blocks) : blocks_(blocks) {}
  util::Result<std::size_t> read(std::span<char> buf) override {
    std::size_t n = 0;
    while (n < buf.size() && block_ < blocks_.size()) {
      const std::string& b = blocks_[block_];
      const std::size_t take = std::min(buf.size() - n, b.size() - offset_);
      std::memcpy(buf.data() + n, b.data() + offset_, take);
      n += take;
      offset_ += take;
      if (offset_ == b.size()) {
        ++block_;
        offset_ = 0;
      }
    }
    return n;
  }

 private:
  const std::vector<std::string>& blocks_;
  std::size_t block_ = 0, offset_ = 0;
};

util::Result<FormFile> receiveFile(MultipartReader& reader, std::string filename,
                                   const MultipartLimits& limits) {
  std::vector<std::string> blocks;
  TempFile temp;
  std::uint64_t size = 0;
  for (;;) {
    auto piece = reader.readSome();
    if (!piece) return piece.error();
    if (piece->empty()) break;
    if (piece->size() > limits.maxFileBytes - size)
      return util::Error("multipart: file too large", util::ErrorKind::Generic, EFBIG);
    if (!temp && size + piece->size() > limits.maxMemory) {
      auto created = TempFile::create(limits.tempDir);
      if (!created) return created.error();
      temp = std::move(*created);
      for (const auto& b : blocks)
        if (auto err = temp.write(b)) return err;
      std::vector<std::string>().swap(blocks);
    }
    if (temp) {
      if (auto err = temp.write(*piece)) return err;
    } else {
      if (blocks.empty() || blocks.back().size() + piece->size() > kBlock) {
        blocks.emplace_back();
        if (blocks.size() > 1) blocks.back().reserve(kBlock);
      }
      blocks.back() += *piece;
    }
    size += piece->size();
  }
  if (temp) return FormFile(std::move(filename), std::move(temp), size);
  return FormFile(std::move(filename), std::move(blocks), size);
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

MultipartReader::MultipartReader(util::ByteSource& body, std::string_view boundary,
                                 std::size_t maxHeaderBytes)
    : body_(body),
      delimiter_(std::string("\r\n--").append(boundary)),
      maxHeaderBytes_(maxHeaderBytes) {
  capacity_ = std::max(kChunk, maxHeaderBytes + 4) + delimiter_.size() + 4;
  buf_ = std::make_unique_for_overwrite<char[]>(capacity_);
  // The first delimiter may open the body with no line break before it. A
  // line break put in front makes it look like every later one.
  buf_[0] = '\r';
  buf_[1] = '\n';
  end_ = 2;
}

MultipartReader::~MultipartReader() = default;

util::Result<bool> MultipartReader::fill() {
  if (pending_) return std::exchange(pending_, util::Error());
  if (eof_) return false;
  if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Network reads can be small; they are gathered into larger pieces so that
  // whoever takes the content (a disk write per piece) does not pay per read.
  // Callers never wait for more than the buffer holds, so there is room.
  const std::size_t start = end_;
  const std::size_t want = std::min(capacity_ - end_, kGather);
  while (end_ - start < want) {
    auto n = body_.read(std::span<char>(buf_.get() + end_, capacity_ - end_));
    if (!n) {
      if (end_ == start) return n.error();
      pending_ = n.error();  // what arrived before the failure goes first
      break;
    }
    if (*n == 0) {
      eof_ = true;
      break;
    }
    end_ += *n;
  }
  return end_ > start;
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
      return parseHeaderBlock({}, out);
    }
    const auto at = data.find("\r\n\r\n");
    if (at != std::string_view::npos) {
      if (at + 4 > maxHeaderBytes_) return util::Error("multipart: part header too large");
      begin_ += at + 4;
      return parseHeaderBlock(data.substr(0, at + 2), out);
    }
    if (data.size() >= maxHeaderBytes_) return util::Error("multipart: part header too large");
    auto got = fill();
    if (!got) return got.error();
    if (!*got) return util::Error("multipart: NextPart: EOF");
  }
}

util::Result<bool> MultipartReader::nextPart(MultipartHeader& out) {
  while (state_ == State::Preamble || state_ == State::Content) {
    auto skipped = scanContent();
    if (!skipped) return skipped.error();
  }
  if (state_ == State::Done) return false;
  if (auto err = readDelimiterLine()) return err;
  out = MultipartHeader{};
  if (auto err = readHeaders(out)) return err;
  state_ = State::Content;
  return true;
}

util::Result<std::string_view> MultipartReader::readSome() {
  if (state_ != State::Content) return std::string_view{};
  return scanContent();
}

util::Result<TempFile> TempFile::create(const std::string& folder) {
  std::string dir = folder;
  if (dir.empty()) {
    const char* env = std::getenv("TMPDIR");
    dir = env && *env ? env : "/tmp";
  }
  TempFile t;
  t.fd_.reset(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!t.fd_ && (errno == EOPNOTSUPP || errno == EISDIR)) {
    // No unnamed files here: the name lives only between these two calls.
    std::string path = dir + "/kivo-upload-XXXXXX";
    t.fd_.reset(::mkostemp(path.data(), O_CLOEXEC));
    if (t.fd_) ::unlink(path.c_str());
  }
  if (!t.fd_) return util::wrap("multipart", util::Error::fromErrno("open", dir, errno));
  t.dir_ = dir;
  t.name_ = dir + " (temporary file)";
  return t;
}

util::Error TempFile::write(std::string_view data) {
  if (auto err = util::writeAll(fd_.get(), data, name_)) return util::wrap("multipart", err);
  return {};
}

FormFile::FormFile(std::string filename, std::vector<std::string> blocks, std::uint64_t size)
    : filename_(std::move(filename)), blocks_(std::move(blocks)), size_(size) {}

FormFile::FormFile(std::string filename, TempFile file, std::uint64_t size)
    : filename_(std::move(filename)), temp_(std::move(file)), size_(size) {}

std::unique_ptr<util::ByteSource> FormFile::open() const {
  // Read by position: each reader starts at the beginning, whatever others
  // have read.
  if (temp_) return std::make_unique<util::FdSource>(temp_.fd(), temp_.name(), 0);
  return std::make_unique<MemorySource>(blocks_);
}

util::Result<MultipartForm> readMultipartForm(util::ByteSource& body, std::string_view contentType,
                                              std::string_view fileField,
                                              const MultipartLimits& limits) {
  auto boundary = multipartBoundary(contentType);
  if (!boundary) return boundary.error();
  MultipartReader reader(body, *boundary, limits.maxHeaderBytes);
  MultipartForm form;
  std::size_t parts = 0, valueBytes = 0;
  MultipartHeader part;
  for (;;) {
    auto more = reader.nextPart(part);
    if (!more) return more.error();
    if (!*more) break;
    if (++parts > limits.maxParts) return util::Error("multipart: too many parts");
    if (part.formName.empty()) continue;  // unnamed parts are skipped unread
    if (!part.filename || part.filename->empty()) {
      std::string value;
      for (;;) {
        auto piece = reader.readSome();
        if (!piece) return piece.error();
        if (piece->empty()) break;
        valueBytes += piece->size();
        if (valueBytes > limits.maxValueBytes) return util::Error("multipart: message too large");
        value += *piece;
      }
      form.values.emplace_back(std::move(part.formName), std::move(value));
      continue;
    }
    if (form.file || part.formName != fileField) continue;
    auto file = receiveFile(reader, std::move(*part.filename), limits);
    if (!file) return file.error();
    form.file.emplace(std::move(*file));
  }
  return form;
}

}  // namespace kivo::http
