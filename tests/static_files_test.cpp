#include "api/static_files.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "assets/assets.hpp"
#include "support/https_client.hpp"
#include "support/test_server.hpp"

namespace kivo::test {
namespace {

const assets::File* embedded(std::string_view name) {
  for (const auto& f : assets::files())
    if (f.name == name) return &f;
  return nullptr;
}

// The tag of one form of a file: the file's tag with the coding before the
// closing quote.
std::string tagOf(const assets::File& f, std::string_view coding) {
  if (coding.empty()) return std::string(f.etag);
  std::string t(f.etag.substr(0, f.etag.size() - 1));
  t += coding == "gzip" ? "-gz\"" : "-br\"";
  return t;
}

std::string_view bytesOf(const assets::File& f, std::string_view coding) {
  return coding == "gzip" ? f.gzip : coding == "br" ? f.brotli : f.data;
}

// The interface's page has both encoded forms once the interface is built
// (the placeholder page that stands in before that has none).
const assets::File* encodedIndex() {
  const assets::File* index = embedded("index.html");
  if (index == nullptr || index->gzip.empty() || index->brotli.empty()) return nullptr;
  return index;
}

TEST(StaticEncoding, SmallestFormTheRequestAccepts) {
  const assets::File* index = encodedIndex();
  if (index == nullptr) GTEST_SKIP() << "the embedded interface has no encoded forms";
  ASSERT_LT(index->brotli.size(), index->gzip.size());
  TestServer srv({.requireAuth = false});
  Client c = srv.client();
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, ""},
      {"", ""},
      {"gzip", "gzip"},
      {"x-gzip", "gzip"},
      {"GZip;Q=0.5", "gzip"},
      {"gzip, deflate, br", "br"},
      {"br;q=0, gzip", "gzip"},
      {"br;q=0.000, gzip;q=0.001", "gzip"},
      {"gzip;q=0", ""},
      {"gzip;q=0.", ""},
      {"deflate, identity", ""},
      {"*", "br"},
      {"*;q=0", ""},
      {"*, br;q=0", "gzip"},
      {"identity;q=0", ""},
      // A weight that does not read as one enables nothing.
      {"br;q=1.5, gzip;q=high", ""},
      {" , ,br ; q=1 ,", "br"},
  };
  for (const auto& [accept, coding] : cases) {
    SCOPED_TRACE(accept ? accept : "(no Accept-Encoding)");
    Headers h;
    if (accept) h.emplace_back("Accept-Encoding", accept);
    // The page itself and the single-page fallback answer the same.
    for (const char* target : {"/", "/history"}) {
      const HttpResult r = c.request("GET", target, "", h);
      EXPECT_EQ(r.status, 200u);
      EXPECT_EQ(r.header("Content-Encoding"), coding);
      EXPECT_EQ(r.body, bytesOf(*index, coding));
      EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
      EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
      EXPECT_EQ(r.header("ETag"), tagOf(*index, coding));
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    }
  }
}

TEST(StaticEncoding, NotModifiedForAMatchingTag) {
  const assets::File* index = encodedIndex();
  if (index == nullptr) GTEST_SKIP() << "the embedded interface has no encoded forms";
  TestServer srv({.requireAuth = false});
  Client c = srv.client();
  const std::string plain = tagOf(*index, ""), gz = tagOf(*index, "gzip");
  struct Case {
    std::string accept, ifNoneMatch;
    unsigned status;
  };
  const Case cases[] = {
      {"", plain, 304},
      {"", "W/" + plain, 304},
      {"", "\"other\", " + plain, 304},
      {"", "*", 304},
      {"", "\"other\"", 200},
      {"", plain.substr(0, plain.size() - 2) + "\"", 200},
      // A tag of another form is another representation.
      {"", gz, 200},
      {"gzip", gz, 304},
      {"gzip", plain, 200},
      {"gzip, br", gz, 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.accept + " / " + k.ifNoneMatch);
    Headers h{{"If-None-Match", k.ifNoneMatch}};
    if (!k.accept.empty()) h.emplace_back("Accept-Encoding", k.accept);
    const HttpResult r = c.request("GET", "/", "", h);
    EXPECT_EQ(r.status, k.status);
    EXPECT_FALSE(r.header("ETag").empty());
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
    if (k.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("Content-Length"), "");
    }
  }
}

// Every embedded file: a tag of its own, its encoded forms when it has
// them, and the plain bytes for a client that takes none; formats that are
// compressed already have no encoded forms at all.
TEST(StaticEncoding, EveryEmbeddedFile) {
  TestServer srv({.requireAuth = false});
  Client c = srv.client();
  std::set<std::string_view> tags;
  for (const auto& f : assets::files()) {
    SCOPED_TRACE(std::string(f.name));
    ASSERT_EQ(f.etag.size(), 34u);
    EXPECT_TRUE(tags.insert(f.etag).second) << "tags of different files differ";
    const bool packed = f.name.ends_with(".woff2") || f.name.ends_with(".png");
    if (packed) {
      EXPECT_TRUE(f.gzip.empty());
      EXPECT_TRUE(f.brotli.empty());
    }
    if (f.name == "index.html") continue;  // answered by a redirect under its own name
    const std::string target = "/" + std::string(f.name);
    const HttpResult plain = c.request("GET", target);
    EXPECT_EQ(plain.status, 200u);
    EXPECT_EQ(plain.body, f.data);
    EXPECT_EQ(plain.header("Content-Encoding"), "");
    EXPECT_EQ(plain.header("ETag"), f.etag);
    const bool encodable = !f.gzip.empty() || !f.brotli.empty();
    EXPECT_EQ(plain.header("Vary"), encodable ? "Accept-Encoding" : "");

    const HttpResult any = c.request("GET", target, "", {{"Accept-Encoding", "gzip, br"}});
    const std::string_view coding = !f.brotli.empty() ? "br" : !f.gzip.empty() ? "gzip" : "";
    EXPECT_EQ(any.header("Content-Encoding"), coding);
    EXPECT_EQ(any.body, bytesOf(f, coding));
    EXPECT_EQ(any.header("Content-Type"), plain.header("Content-Type"));
    EXPECT_EQ(any.header("Cache-Control"), plain.header("Cache-Control"));

    const HttpResult again =
        c.request("GET", target, "",
                  {{"Accept-Encoding", "gzip, br"}, {"If-None-Match", any.header("ETag")}});
    EXPECT_EQ(again.status, 304u);
    EXPECT_EQ(again.body, "");
  }
}

}  // namespace
}  // namespace kivo::test
