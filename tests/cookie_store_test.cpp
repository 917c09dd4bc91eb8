#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "api/auth.hpp"
#include "util/base64.hpp"

namespace kivo::api {
namespace {

constexpr std::int64_t kNow = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

std::unique_ptr<CookieStore> newStore() {
  auto store = CookieStore::New();
  EXPECT_TRUE(store.ok()) << store.error().message();
  return std::move(*store);
}

TEST(CookieStoreTest, AcceptsItsOwnValuesUpToTheLifetime) {
  auto store = newStore();
  ASSERT_FALSE(store->decode(store->encode()));

  struct Case {
    std::int64_t age;
    bool accepted;
  };
  for (const Case c :
       {Case{0, true}, Case{1, true}, Case{sessionLifetime - 1, true}, Case{sessionLifetime, true},
        Case{sessionLifetime + 1, false}, Case{10 * sessionLifetime, false},
        // Made "in the future": the clock was set back meanwhile.
        Case{-3600, true}}) {
    auto value = store->encodeAt(kNow);
    ASSERT_TRUE(value.ok());
    const util::Error err = store->decodeAt(*value, kNow + c.age);
    EXPECT_EQ(!err, c.accepted) << "age " << c.age << ": " << err.message();
    if (!c.accepted) {
      EXPECT_EQ(err.message(), "the value has expired");
    }
  }
}

TEST(CookieStoreTest, EveryValueIsFresh) {
  auto store = newStore();
  auto a = store->encodeAt(kNow);
  auto b = store->encodeAt(kNow);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
}

TEST(CookieStoreTest, RejectsAlteredForeignAndUndecodableValues) {
  auto store = newStore();
  auto other = newStore();
  const std::string good = store->encode();
  ASSERT_FALSE(good.empty());
  EXPECT_EQ(
      good.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);

  // Any single changed character, anywhere: in the iv, the ciphertext or
  // the tag. The last character carries spare bits, so it is changed to one
  // that alters real bits too.
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string altered = good;
    altered[i] = altered[i] == 'A' ? 'B' : 'A';
    if (i + 1 == good.size()) altered[i] = good[i] == 'Q' ? 'g' : 'Q';
    EXPECT_TRUE(store->decode(altered)) << "position " << i;
  }

  struct Case {
    const char* name;
    std::string value;
    const char* reason;
  };
  const Case cases[] = {
      {"other keys", other->encode(), "the value is not authentic"},
      {"empty", "", "the value is not valid"},
      {"garbage", "not a cookie!", "the value is not valid"},
      {"standard alphabet", std::string(good).replace(0, 2, "+/"), "the value is not valid"},
      {"padding", good + "=", "the value is not valid"},
      {"truncated", good.substr(0, good.size() - 4), "the value is not valid"},
      {"extended", good + "AAAA", "the value is not valid"},
  };
  for (const auto& c : cases) {
    const util::Error err = store->decode(c.value);
    EXPECT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.reason) << c.name;
  }
}

TEST(CookieStoreTest, CookieHeaders) {
  auto store = newStore();
  auto issue = store->issueCookieAt(kNow);
  auto deletion = store->deletionCookieAt(kNow);
  ASSERT_TRUE(issue.ok() && deletion.ok());

  const std::regex issueForm(
      "kivo-session=([A-Za-z0-9_-]+); Path=/; Expires=Wed, 15 Nov 2023 22:13:20 GMT; "
      "Max-Age=86400; HttpOnly; Secure; SameSite=Strict");
  // Empty: a deletion must never hand out a value the store accepts.
  const std::regex deletionForm(
      "kivo-session=(); Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; "
      "Max-Age=0; HttpOnly; Secure; SameSite=Strict");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*issue, m, issueForm)) << *issue;
  EXPECT_FALSE(store->decodeAt(m[1].str(), kNow));
  ASSERT_TRUE(std::regex_match(*deletion, m, deletionForm)) << *deletion;
  EXPECT_TRUE(store->decodeAt(m[1].str(), kNow));

  // The clock-reading forms build the same headers.
  EXPECT_TRUE(
      std::regex_match(store->issueCookie(),
                       std::regex("kivo-session=[A-Za-z0-9_-]+; Path=/; Expires=[A-Z][a-z]{2}, "
                                  "\\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT; "
                                  "Max-Age=86400; HttpOnly; Secure; SameSite=Strict")));
  EXPECT_TRUE(std::regex_match(store->deletionCookie(), deletionForm));
}

TEST(Base64UrlTest, EncodesAndDecodes) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::base64UrlEncode(c.bytes), c.text);
    auto back = util::base64UrlDecode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
  for (const char* bad : {"Z", "Zg=", "Zm9v=", "Zh", "+/8", "Zm 9", "Zm9vY"})
    EXPECT_FALSE(util::base64UrlDecode(bad).has_value()) << bad;
}

}  // namespace
}  // namespace kivo::api
