#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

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

// Logout ends one session; a password change ends all made before it; the
// memory of revoked sessions stays bounded by ending older ones at once.
TEST(CookieStoreTest, SessionsEndOnTheServer) {
  auto store = newStore();
  const auto make = [&](std::int64_t at) {
    auto v = store->encodeAt(at);
    EXPECT_TRUE(v.ok());
    return v ? *v : std::string();
  };
  const std::string a = make(kNow);
  const std::string b = make(kNow);
  auto session = store->openAt(a, kNow);
  ASSERT_TRUE(session.ok()) << session.error().message();
  store->revoke(*session, kNow);
  EXPECT_EQ(store->decodeAt(a, kNow).message(), "the session has ended");
  EXPECT_FALSE(store->decodeAt(b, kNow)) << "only that one";

  store->endAll();
  const std::string c = make(kNow);
  EXPECT_EQ(store->decodeAt(b, kNow).message(), "the session has ended");
  EXPECT_FALSE(store->decodeAt(c, kNow)) << "made after the change";
  EXPECT_EQ(store->revokedCount(), 0u);

  // Revocations are forgotten once their values would have expired anyway.
  store->revoke(*store->openAt(c, kNow), kNow);
  EXPECT_EQ(store->revokedCount(), 1u);
  const std::string d = make(kNow + sessionLifetime);
  store->revoke(*store->openAt(d, kNow + sessionLifetime), kNow + sessionLifetime + 1);
  EXPECT_EQ(store->revokedCount(), 1u);

  // Logging out more sessions than the bound: the count never passes it,
  // and every revoked session stays ended.
  std::vector<std::string> revoked;
  for (std::size_t i = 0; i < CookieStore::kMaxRevoked + 10; ++i) {
    revoked.push_back(make(kNow + sessionLifetime));
    store->revoke(*store->openAt(revoked.back(), kNow + sessionLifetime), kNow + sessionLifetime);
    ASSERT_LE(store->revokedCount(), CookieStore::kMaxRevoked);
  }
  const std::string fresh = make(kNow + sessionLifetime);
  for (const std::string& v : revoked)
    ASSERT_TRUE(store->decodeAt(v, kNow + sessionLifetime)) << "a revoked session came back";
  EXPECT_FALSE(store->decodeAt(fresh, kNow + sessionLifetime));
}

TEST(CookieStoreTest, DeviceCookiesNameTheirBrowser) {
  auto store = newStore();
  auto other = newStore();
  const std::regex form(
      "kivo-device=([A-Za-z0-9_-]+); Path=/; Expires=([^;]+); Max-Age=34560000; HttpOnly; Secure; "
      "SameSite=Strict");
  const auto valueOf = [&](const util::Result<std::string>& cookie) {
    std::smatch m;
    EXPECT_TRUE(cookie.ok());
    if (!cookie || !std::regex_match(*cookie, m, form)) {
      ADD_FAILURE() << (cookie ? *cookie : cookie.error().message());
      return std::string();
    }
    return m[1].str();
  };
  const std::string first = valueOf(store->deviceCookieAt("", kNow));
  const std::string id = store->deviceOf(first, kNow);
  EXPECT_EQ(id.size(), 32u);
  // Renewed with the same id; a new browser gets another.
  const std::string renewed = valueOf(store->deviceCookieAt(id, kNow + 100));
  EXPECT_NE(renewed, first);
  EXPECT_EQ(store->deviceOf(renewed, kNow + 100), id);
  EXPECT_NE(store->deviceOf(valueOf(store->deviceCookieAt("", kNow)), kNow), id);

  // Nothing else names a device: another store's value, a session value,
  // an expired one, garbage.
  const std::pair<const char*, std::string> refused[] = {
      {"other keys", valueOf(other->deviceCookieAt(id, kNow))},
      {"session value", store->encode()},
      {"altered", std::string(first).replace(3, 1, first[3] == 'A' ? "B" : "A")},
      {"garbage", "x"},
  };
  for (const auto& [name, value] : refused) EXPECT_EQ(store->deviceOf(value, kNow), "") << name;
  EXPECT_EQ(store->deviceOf(first, kNow + kDeviceLifetime + 1), "") << "expired";
  // And a device value is no session.
  EXPECT_TRUE(store->decodeAt(first, kNow));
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

// Devices are remembered, not only sealed: at most kMaxDevices of them, the
// one least recently signed in with forgotten first, and a password change
// forgets all but the changer's.
TEST(CookieStoreTest, DevicesAreFewAndEndWithThePassword) {
  auto store = newStore();
  const std::regex form("kivo-device=([A-Za-z0-9_-]+);.*");
  const auto mint = [&](const std::string& id, std::int64_t at) {
    auto cookie = store->deviceCookieAt(id, at);
    std::smatch m;
    if (!cookie || !std::regex_match(*cookie, m, form)) {
      ADD_FAILURE() << (cookie ? *cookie : cookie.error().message());
      return std::string();
    }
    return m[1].str();
  };
  std::vector<std::string> values;
  for (std::size_t i = 0; i < CookieStore::kMaxDevices; ++i)
    values.push_back(mint("", kNow + static_cast<std::int64_t>(i)));
  const std::string firstId = store->deviceOf(values[0], kNow);
  const std::string secondId = store->deviceOf(values[1], kNow);
  ASSERT_FALSE(firstId.empty());
  // The first signs in again: the second is now the least recently used.
  values[0] = mint(firstId, kNow + 1000);
  values.push_back(mint("", kNow + 1001));
  EXPECT_EQ(store->devices().size(), CookieStore::kMaxDevices);
  EXPECT_EQ(store->deviceOf(values[1], kNow + 1001), "") << "forgotten";
  EXPECT_EQ(store->deviceOf(values[0], kNow + 1001), firstId);
  for (const auto& [id, lastUsed] : store->devices()) {
    EXPECT_NE(id, secondId);
    if (id == firstId) {
      EXPECT_EQ(lastUsed, kNow + 1000);
    }
  }

  // A password change: only the changer's device goes on.
  store->endDevicesBut(firstId);
  for (std::size_t i = 1; i < values.size(); ++i)
    EXPECT_EQ(store->deviceOf(values[i], kNow + 1002), "") << i;
  EXPECT_EQ(store->deviceOf(values[0], kNow + 1002), firstId);
  // Without a device of the changer's, none goes on.
  store->endDevicesBut("");
  EXPECT_EQ(store->deviceOf(values[0], kNow + 1002), "");
  EXPECT_TRUE(store->devices().empty());
}

}  // namespace
}  // namespace kivo::api
