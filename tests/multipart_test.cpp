/*
 * Runs the multipart/form-data reader over hand-built bodies and compares the fields, the file
 * content and the error texts with what is expected. ScriptedBody is the source the reader pulls
 * from and KeptFile the target it pushes the file into, so a test can steer and observe both ends.
 * Tests of whole forms go through readMultipartForm, and one also feeds MultipartFormReader by
 * hand so that it can go on after an error. The bodies use the boundary XyZ, which must stay the
 * one announced in kType, or no delimiter would be found.
 */
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo::http {
namespace {

// Hands out a body in reads of at most `step` bytes, or the cut points given,
// and fails once `failAt` bytes have gone out.
class ScriptedBody : public util::ByteSource {
 public:
  // Without a step, a read is bounded just by the caller's buffer and by what is left of the data.
  explicit ScriptedBody(std::string data, std::size_t step = SIZE_MAX)
      : data_(std::move(data)), step_(step) {}
  std::vector<std::size_t> cuts;  // read boundaries, overriding `step`
  std::optional<std::size_t> failAt;

  util::Result<std::size_t> read(std::span<char> buf) override {
    // Checked before anything is copied, so the bytes up to failAt still go out first: with failAt
    // 10 and a step of 64, the first read gives 10 bytes and the second one fails.
    if (failAt && pos_ >= *failAt) return util::Error("client went away");
    // Once the data is used up the middle term is 0, and the read returns 0 bytes without an
    // error, which is the end of the body.
    std::size_t n = std::min({buf.size(), data_.size() - pos_, step_});
    // The cuts must be in ascending order, because the first one past pos_ ends the search. With a
    // cut at 5, the first read gives at most 5 bytes; from pos_ 5 on the cut no longer counts.
    for (std::size_t c : cuts)
      if (c > pos_) {
        n = std::min(n, c - pos_);
        break;
      }
    // The subtraction can't wrap around: a pos_ at or past failAt has already returned above.
    if (failAt) n = std::min(n, *failAt - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

constexpr const char* kType = "multipart/form-data; boundary=XyZ";

// The disposition goes in as given, so a test can pass a malformed one. The line break after the
// content belongs to the delimiter that follows, not to the content, so parts can be joined
// directly and closed with --XyZ--.
std::string part(const std::string& disposition, const std::string& content) {
  return "--XyZ\r\nContent-Disposition: " + disposition + "\r\nContent-Type: text/plain\r\n\r\n" +
         content + "\r\n";
}

// Keeps the file's content in memory; fails a write once `failAfter` bytes
// have come.
struct KeptFile : FormFileTarget {
  std::string content;
  int begun = 0;
  // A limit on the whole content, not on one piece; unset, no write fails.
  std::optional<std::size_t> failAfter;
  std::size_t pieces = 0;

  util::Error begin(const std::string&) override {
    ++begun;
    return {};
  }
  util::Error write(std::string_view piece) override {
    // Counted before the limit is checked, so a refused write shows in pieces as well.
    ++pieces;
    // A refused piece is not kept in part: with failAfter 3000, 2900 bytes held and a piece of
    // 200, the content stays at 2900.
    if (failAfter && content.size() + piece.size() > *failAfter) return util::Error("disk full");
    content += piece;
    return {};
  }
};

// A file and a plain field in one text, with a preamble and an epilogue, and
// content that holds near-boundaries.
const std::string kTricky = "preamble line\r\n--XyZ-not-it\r\n" +
                            part(R"(form-data; name="note")", "hello") +
                            part(R"(form-data; name="file"; filename="dir/a.lic")",
                                 "LICENSE x\r\n--XyZabc\r\n--XyZ-y\r\n\r\n--Xy\r") +
                            "--XyZ--  \r\nepilogue --XyZ\r\n";

// The result must not depend on where a read ends, so the same body is read in small fixed steps
// and then once for each place it can be cut in two.
TEST(MultipartTest, SplitsAtEveryReadBoundary) {
  // An ASSERT inside the lambda leaves just this one check, and the loops below go on with the
  // next split. The label tells which split failed.
  const auto check = [](ScriptedBody& body, const std::string& label) {
    KeptFile kept;
    auto form = readMultipartForm(body, kType, "file", kept);
    ASSERT_TRUE(form.ok()) << label << ": " << form.error().message();
    ASSERT_EQ(form->values.size(), 1u) << label;
    EXPECT_EQ(form->values[0].first, "note");
    EXPECT_EQ(form->values[0].second, "hello") << label;
    ASSERT_TRUE(form->file) << label;
    EXPECT_EQ(form->file->filename, "dir/a.lic");
    // Inside the content, --XyZabc and --XyZ-y begin like a delimiter but don't go on like one, so
    // they stay content. So does the last carriage return: the body has two in a row there, and
    // just the second belongs to the delimiter's line break.
    EXPECT_EQ(kept.content, "LICENSE x\r\n--XyZabc\r\n--XyZ-y\r\n\r\n--Xy\r") << label;
    EXPECT_EQ(form->file->size, kept.content.size());
    EXPECT_EQ(kept.begun, 1) << label;
  };
  // A step of 1 lets no two bytes of a delimiter or header arrive together, while 64 brings
  // several lines in one read.
  for (std::size_t step : {1, 2, 3, 5, 8, 64}) {
    ScriptedBody body(kTricky, step);
    check(body, "step " + std::to_string(step));
  }
  // Starts at 1 and stops before the size, since a cut at either end would split nothing.
  for (std::size_t cut = 1; cut < kTricky.size(); ++cut) {
    ScriptedBody body(kTricky);
    body.cuts = {cut};
    check(body, "cut at " + std::to_string(cut));
  }
}

TEST(MultipartTest, FormsAndTheirOutcome) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: the form reads
    // Without a value the form must still read, but hold no file.
    std::optional<std::string> filename;
    std::string content;
  };
  const std::string fileDisp = R"(form-data; name="file"; filename="x.lic")";
  const Case cases[] = {
      {"plain", part(fileDisp, "abc") + "--XyZ--", "", "x.lic", "abc"},
      {"no preamble line break, padding after delimiters",
       "--XyZ \t\r\nContent-Disposition: " + fileDisp + "\r\n\r\nabc\r\n--XyZ--", "", "x.lic",
       "abc"},
      {"empty file", part(fileDisp, "") + "--XyZ--", "", "x.lic", ""},
      {"no headers part first", "--XyZ\r\n\r\nignored\r\n" + part(fileDisp, "abc") + "--XyZ--", "",
       "x.lic", "abc"},
      {"first of two files", part(fileDisp, "one") + part(fileDisp, "two") + "--XyZ--", "", "x.lic",
       "one"},
      {"other field", part(R"(form-data; name="upload"; filename="x.lic")", "abc") + "--XyZ--", "",
       std::nullopt, ""},
      {"plain field named file", part(R"(form-data; name="file")", "abc") + "--XyZ--", "",
       std::nullopt, ""},
      {"empty file name is no file",
       part(R"(form-data; name="file"; filename="")", "a") + "--XyZ--", "", std::nullopt, ""},
      {"not form-data", part(R"(attachment; name="file"; filename="x.lic")", "a") + "--XyZ--", "",
       std::nullopt, ""},
      {"bad disposition is skipped",
       part(R"(form-data; name="file"; filename="x)", "a") + "--XyZ--", "", std::nullopt, ""},
      {"names and escapes",
       part(R"(FORM-DATA; NAME=file; FileName="C:\d\a\"b\\c.lic")", "z") + "--XyZ--", "",
       R"(C:\d\a"b\c.lic)", "z"},
      {"folded header",
       "--XyZ\r\nContent-Disposition: form-data;\r\n name=\"file\"; filename=\"f\"\r\n\r\nq\r\n"
       "--XyZ--",
       "", "f", "q"},
      {"only the closing delimiter", "--XyZ--\r\n", "", std::nullopt, ""},
      {"nothing", "", "multipart: NextPart: EOF", std::nullopt, ""},
      {"no delimiter", "just text\r\n--XyZZ\r\n", "multipart: NextPart: EOF", std::nullopt, ""},
      {"missing closing delimiter", part(fileDisp, "abc"), "multipart: unexpected EOF in part",
       std::nullopt, ""},
      {"body ends in content", "--XyZ\r\nContent-Disposition: " + fileDisp + "\r\n\r\nabc",
       "multipart: unexpected EOF in part", std::nullopt, ""},
      {"body ends in headers", "--XyZ\r\nContent-Disposition: ", "multipart: NextPart: EOF",
       std::nullopt, ""},
      {"junk after delimiter", part(fileDisp, "abc") + "--XyZ x\r\n",
       "multipart: malformed delimiter line", std::nullopt, ""},
      {"bare line feed after delimiter", "--XyZ\n\r\n", "multipart: NextPart: EOF", std::nullopt,
       ""},
      {"header without colon", "--XyZ\r\nContent-Disposition form-data\r\n\r\nx\r\n--XyZ--",
       "multipart: malformed part header", std::nullopt, ""},
      {"header too large", "--XyZ\r\nX: " + std::string(20000, 'a') + "\r\n\r\nx\r\n--XyZ--",
       "multipart: part header too large", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Three bytes are fewer than the five of --XyZ, so in this table no delimiter arrives within
    // one read.
    ScriptedBody body(c.body, 3);
    KeptFile kept;
    auto form = readMultipartForm(body, kType, "file", kept);
    if (!c.error.empty()) {
      ASSERT_FALSE(form.ok()) << c.name;
      EXPECT_EQ(form.error().message(), c.error) << c.name;
      // What the target received before the error is left unchecked, as content may have been
      // written by then.
      continue;
    }
    ASSERT_TRUE(form.ok()) << c.name << ": " << form.error().message();
    // Has to be an ASSERT, because the file is dereferenced below when a name is expected.
    ASSERT_EQ(form->file.has_value(), c.filename.has_value()) << c.name;
    // The target is begun for the one file that is kept, and not at all for parts that are
    // skipped. In the case with two files it is still 1.
    EXPECT_EQ(kept.begun, c.filename ? 1 : 0) << c.name;
    if (c.filename) {
      EXPECT_EQ(form->file->filename, *c.filename) << c.name;
      EXPECT_EQ(kept.content, c.content) << c.name;
    }
  }
}

TEST(MultipartTest, BoundaryFromContentType) {
  struct Case {
    std::string contentType;
    std::string boundary;  // empty: fails with `error`
    std::string error;
  };
  // The length limit is tried on both sides: 70 characters pass and 71 don't. A space inside a
  // quoted boundary is accepted but one at its end is not. An unquoted empty value fails as a bad
  // Content-Type, whereas a quoted empty one gets as far as the check of the boundary itself.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc", ""},
      {"Multipart/Form-Data ; Boundary = \"a b:c\" ;", "a b:c", ""},
      {"multipart/form-data; charset=utf-8; boundary=\"----WebKitFormBoundary7MA4YWxk\"",
       "----WebKitFormBoundary7MA4YWxk", ""},
      {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b'), ""},
      {"", "", "request Content-Type isn't multipart/form-data"},
      {"text/plain; boundary=abc", "", "request Content-Type isn't multipart/form-data"},
      {"multipart/mixed; boundary=abc", "", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data; boundary=", "", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data; boundary=a; boundary=b", "",
       "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=\"\"", "", "multipart: invalid boundary"},
      {"multipart/form-data; boundary=\"a@b\"", "", "multipart: invalid boundary"},
      {"multipart/form-data; boundary=\"ab \"", "", "multipart: invalid boundary"},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), "", "multipart: invalid boundary"},
  };
  for (const auto& c : cases) {
    auto b = multipartBoundary(c.contentType);
    if (c.boundary.empty()) {
      ASSERT_FALSE(b.ok()) << c.contentType;
      EXPECT_EQ(b.error().message(), c.error) << c.contentType;
    } else {
      ASSERT_TRUE(b.ok()) << c.contentType << ": " << b.error().message();
      EXPECT_EQ(*b, c.boundary);
    }
  }
}

// The kept file reaches its target in pieces as the body arrives, never
// gathered whole; a second, larger file after it is parsed through and
// dropped; the cap on the kept file fails the form as soon as it is passed.
TEST(MultipartTest, LargeFileStreamsToItsTargetWithinItsCap) {
  // Counting numbers make each stretch of the text differ from the next, so a lost, repeated or
  // swapped piece changes the content. The loop stops just past 3 MiB (3145728 bytes).
  std::string big;
  for (int i = 0; big.size() < (3 << 20); ++i) big += std::to_string(i) + ",";
  const std::string disp = R"(form-data; name="file"; filename="big.lic")";
  // The second file has the same field name and twice the size. With the cap at big.size() the
  // form must still read, which shows that the cap is not applied to the file that is dropped.
  const std::string body = part(disp, big) + part(disp, big + big) + "--XyZ--";
  struct Case {
    const char* name;
    std::uint64_t cap;
    bool fits;
  };
  const Case cases[] = {
      {"no cap", UINT64_MAX, true},
      {"at the cap", big.size(), true},
      {"one byte over", big.size() - 1, false},
  };
  for (const auto& c : cases) {
    MultipartLimits limits;
    limits.maxFileBytes = c.cap;
    ScriptedBody reader(body, 4096);
    KeptFile kept;
    auto form = readMultipartForm(reader, kType, "file", kept, limits);
    if (!c.fits) {
      ASSERT_FALSE(form.ok()) << c.name;
      EXPECT_EQ(form.error().code(), EFBIG) << c.name;
      // The cap holds for what was already written too: the excess must not reach the target
      // before the form fails.
      EXPECT_LE(kept.content.size(), c.cap) << c.name;
      continue;
    }
    ASSERT_TRUE(form.ok()) << c.name << ": " << form.error().message();
    EXPECT_EQ(form->file->size, big.size()) << c.name;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts of 3 MiB on a mismatch.
    EXPECT_TRUE(kept.content == big) << c.name;
    // Pieces are bounded by the reader's buffer, whatever the file's size.
    EXPECT_GE(kept.pieces, big.size() / (256 << 10)) << c.name;
  }
}

// A failure ends the form for good: a read failure of the body and a
// failure of the target come back as they were, and nothing more reaches
// the target after it.
TEST(MultipartTest, FailuresEndTheForm) {
  const std::string content(10000, 'q');
  const std::string body = part(R"(form-data; name="file"; filename="f")", content) + "--XyZ--";
  // The client goes away before, inside and after the file's content.
  for (std::size_t at : {std::size_t{10}, std::size_t{150}, std::size_t{5000}, body.size() - 3}) {
    ScriptedBody reader(body, 64);
    // The delimiter and headers take 94 bytes, so 10 falls in the headers and 150 and 5000 in the
    // content. The content ends at 10094 and the body at 10103, so size - 3 stops after the --Xy
    // of the closing delimiter.
    reader.failAt = at;
    KeptFile kept;
    auto form = readMultipartForm(reader, kType, "file", kept);
    ASSERT_FALSE(form.ok()) << at;
    EXPECT_EQ(form.error().message(), "client went away");
  }
  KeptFile kept;
  kept.failAfter = 3000;
  // Fed by hand, because the test has to offer more data after the first error.
  MultipartFormReader reader(kType, "file", kept);
  util::Error first;
  // Three blocks hold at most 3000 - 94 = 2906 bytes of content, which is under failAfter; the
  // fourth can take it to 3906 and past the limit. The loop ends at the first error.
  for (std::size_t at = 0; at < body.size() && !first; at += 1000)
    first = reader.feed(std::string_view(body).substr(at, 1000));
  EXPECT_EQ(first.message(), "disk full");
  // Taken after the refused write. As KeptFile counts refused writes too, even an attempt to write
  // from here on would change the number.
  const std::size_t pieces = kept.pieces;
  // The reader keeps its first error and gives it again, both to further data and to finish().
  EXPECT_EQ(reader.feed(std::string_view(body).substr(4000)).message(), "disk full");
  auto form = reader.finish();
  ASSERT_FALSE(form.ok());
  EXPECT_EQ(form.error().message(), "disk full");
  EXPECT_EQ(kept.pieces, pieces);
}

TEST(MultipartTest, LimitsOnPlainFieldsAndParts) {
  MultipartLimits limits;
  // The limit covers the plain fields together, counting their values and not their names: 5 + 5
  // bytes pass and 5 + 6 fail.
  limits.maxValueBytes = 10;
  limits.maxParts = 3;
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // The parts with the disposition x: y give no field, yet they count as parts: one field and two
  // of them make the three allowed, and a third one is too many.
  const Case cases[] = {
      {"values within",
       part("form-data; name=a", "12345") + part("form-data; name=b", "12345") + "--XyZ--", ""},
      {"values over",
       part("form-data; name=a", "12345") + part("form-data; name=b", "123456") + "--XyZ--",
       "multipart: message too large"},
      {"parts within",
       part("form-data; name=a", "") + part("x: y", "") + part("x: y", "") + "--XyZ--", ""},
      {"parts over",
       part("form-data; name=a", "") + part("x: y", "") + part("x: y", "") + part("x: y", "") +
           "--XyZ--",
       "multipart: too many parts"},
  };
  for (const auto& c : cases) {
    ScriptedBody body(c.body);
    KeptFile kept;
    auto form = readMultipartForm(body, kType, "file", kept, limits);
    // A form that reads gives an empty text, so one comparison serves both outcomes.
    EXPECT_EQ(form.ok() ? "" : form.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace kivo::http
