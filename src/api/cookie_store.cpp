// Cookie values.
//
// A value is base64url(iv || ciphertext || tag):
//   iv          16 random bytes, fresh for every value
//   ciphertext  AES-256-CTR under the encryption key of the payload:
//               session: creation time (8 bytes, seconds since 1970,
//               big-endian), the session id (8 bytes, big-endian) and the
//               account; device: creation time, the device id (16 random
//               bytes) and the account that last signed in on it. The
//               account is its stamp (8 bytes), the length of its name
//               (1 byte) and the name padded with zeros to 64 bytes, so every
//               value of a kind has one size.
//   tag         HMAC-SHA256 under the authentication key of
//               "<cookie name>|" || iv || ciphertext
// Encrypt-then-MAC: the tag is checked (in constant time) before anything is
// decrypted, so an altered value or one made under other keys is refused
// without touching the cipher. The cookie name is part of the tagged data so
// a value cannot be replayed under another cookie name. CTR needs a unique
// counter block per value; 128 random bits make a repeat negligible.
//
// Session ids count up from 1 in each process; being encrypted, they tell a
// client nothing, and their order lets "every session made before" be one
// number instead of a list.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "api/accounts.hpp"
#include "api/auth.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace kivo::api {

namespace {

constexpr std::size_t kAuthKeySize = 64;
constexpr std::size_t kEncKeySize = 32;
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kTimeSize = 8;
constexpr std::size_t kSessionIdSize = 8;
constexpr std::size_t kDeviceIdSize = 16;
constexpr std::size_t kTagSize = 32;
constexpr std::size_t kAccountSize = 8 + 1 + kMaxAccountName;
constexpr std::size_t kSessionSize = kTimeSize + kSessionIdSize + kAccountSize;
constexpr std::size_t kDeviceSize = kTimeSize + kDeviceIdSize + kAccountSize;
constexpr std::size_t kMaxPlainSize = kDeviceSize;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-CTR is its own inverse: the same call encrypts and decrypts.
bool aesCtr(const unsigned char* key, const unsigned char* iv, const unsigned char* in,
            unsigned char* out, int len) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  int outLen = 0;
  int finalLen = 0;
  return EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key, iv) == 1 &&
         EVP_EncryptUpdate(ctx.get(), out, &outLen, in, len) == 1 &&
         EVP_EncryptFinal_ex(ctx.get(), out + outLen, &finalLen) == 1 && outLen + finalLen == len;
}

bool tag(const unsigned char* key, std::string_view name, const unsigned char* ivAndCiphertext,
         std::size_t plainSize, unsigned char* out) {
  std::string data(name);
  data += '|';
  data.append(reinterpret_cast<const char*>(ivAndCiphertext), kIvSize + plainSize);
  unsigned int len = 0;
  return HMAC(EVP_sha256(), key, static_cast<int>(kAuthKeySize),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
              &len) != nullptr &&
         len == kTagSize;
}

void putBigEndian(std::uint64_t v, unsigned char* out) {
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}

std::uint64_t getBigEndian(const unsigned char* in) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = v << 8 | in[i];
  return v;
}

// The account part of a payload. A name too long for it is stored empty,
// which no account is, so such a value opens nothing.
void putAccount(std::string_view name, std::uint64_t stamp, unsigned char* out) {
  putBigEndian(stamp, out);
  std::fill(out + 8, out + kAccountSize, 0);
  if (name.size() > kMaxAccountName) return;
  out[8] = static_cast<unsigned char>(name.size());
  std::copy(name.begin(), name.end(), out + 9);
}

void getAccount(const unsigned char* in, std::string& name, std::uint64_t& stamp) {
  stamp = getBigEndian(in);
  const std::size_t n = std::min<std::size_t>(in[8], kMaxAccountName);
  name.assign(reinterpret_cast<const char*>(in + 9), n);
}

std::int64_t nowSeconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

bool unhex(std::string_view text, unsigned char* out, std::size_t n) {
  if (text.size() != 2 * n) return false;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

struct CookieStore::Keys {
  unsigned char auth[kAuthKeySize];
  unsigned char enc[kEncKeySize];
  ~Keys() { OPENSSL_cleanse(this, sizeof *this); }

  // Seals `plain` (creation time first) under `name`.
  util::Result<std::string> seal(std::string_view name, const unsigned char* plain,
                                 std::size_t size) const {
    unsigned char raw[kIvSize + kMaxPlainSize + kTagSize];
    if (RAND_bytes(raw, kIvSize) != 1) return util::Error("unable to draw random bytes");
    if (!aesCtr(enc, raw, plain, raw + kIvSize, static_cast<int>(size)))
      return util::Error("encryption failed");
    if (!tag(auth, name, raw, size, raw + kIvSize + size))
      return util::Error("authentication failed");
    return util::base64UrlEncode(
        std::string_view(reinterpret_cast<const char*>(raw), kIvSize + size + kTagSize));
  }

  // Opens a value sealed under `name` with a payload of `size` bytes into
  // `plain`, checking its age against `lifetime`.
  util::Error open(std::string_view name, std::string_view value, std::size_t size,
                   std::int64_t lifetime, std::int64_t now, unsigned char* plain) const {
    const auto raw = util::base64UrlDecode(value);
    if (!raw || raw->size() != kIvSize + size + kTagSize)
      return util::Error("the value is not valid");
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
    unsigned char expected[kTagSize];
    if (!tag(auth, name, bytes, size, expected)) return util::Error("the value cannot be checked");
    if (CRYPTO_memcmp(expected, bytes + kIvSize + size, kTagSize) != 0)
      return util::Error("the value is not authentic");
    if (!aesCtr(enc, bytes, bytes + kIvSize, plain, static_cast<int>(size)))
      return util::Error("the value cannot be decrypted");
    const auto made = static_cast<std::int64_t>(getBigEndian(plain));
    // A value from the future only appears when the clock was set back; it
    // was made by this process all the same, so it is not refused.
    if (now - made > lifetime) return util::Error("the value has expired");
    return {};
  }
};

// Which sessions have ended: every id below `firstValid`, and the revoked
// ids above it with their creation times (dropped once they would have
// expired anyway).
struct CookieStore::Revocations {
  std::mutex mu;
  std::uint64_t nextId = 1;
  std::uint64_t firstValid = 1;
  std::map<std::uint64_t, std::int64_t> ids;
};

CookieStore::CookieStore(Private)
    : keys_(std::make_unique<Keys>()), revoked_(std::make_unique<Revocations>()) {}
CookieStore::~CookieStore() = default;

util::Result<std::unique_ptr<CookieStore>> CookieStore::New() {
  auto store = std::make_unique<CookieStore>(Private{});
  if (RAND_bytes(store->keys_->auth, sizeof store->keys_->auth) != 1)
    return util::Error("unable to generate cookie auth key");
  if (RAND_bytes(store->keys_->enc, sizeof store->keys_->enc) != 1)
    return util::Error("unable to generate cookie encryption key");
  return store;
}

util::Result<std::string> CookieStore::encodeAt(std::int64_t now) const {
  return encodeAt(now, kSharedAccount, 0);
}

util::Result<std::string> CookieStore::encodeAt(std::int64_t now, std::string_view account,
                                                std::uint64_t stamp) const {
  std::uint64_t id = 0;
  {
    std::scoped_lock lock(revoked_->mu);
    id = revoked_->nextId++;
  }
  unsigned char plain[kSessionSize];
  putBigEndian(static_cast<std::uint64_t>(now), plain);
  putBigEndian(id, plain + kTimeSize);
  putAccount(account, stamp, plain + kTimeSize + kSessionIdSize);
  return keys_->seal(sessionName, plain, sizeof plain);
}

util::Result<Session> CookieStore::openAt(std::string_view value, std::int64_t now) const {
  unsigned char plain[kSessionSize];
  if (auto err = keys_->open(sessionName, value, sizeof plain, sessionLifetime, now, plain))
    return err;
  Session session;
  session.id = getBigEndian(plain + kTimeSize);
  session.made = static_cast<std::int64_t>(getBigEndian(plain));
  getAccount(plain + kTimeSize + kSessionIdSize, session.account, session.stamp);
  std::scoped_lock lock(revoked_->mu);
  if (session.id < revoked_->firstValid || revoked_->ids.contains(session.id))
    return util::Error("the session has ended");
  return session;
}

util::Error CookieStore::decodeAt(std::string_view value, std::int64_t now) const {
  auto session = openAt(value, now);
  return session ? util::Error() : session.error();
}

void CookieStore::revoke(const Session& session, std::int64_t now) const {
  Revocations& r = *revoked_;
  std::scoped_lock lock(r.mu);
  if (session.id < r.firstValid) return;
  // Ids whose values have expired need no entry: the age check refuses them.
  std::erase_if(r.ids, [now](const auto& kv) { return now - kv.second > sessionLifetime; });
  r.ids.emplace(session.id, session.made);
  if (r.ids.size() <= kMaxRevoked) return;
  auto middle = std::next(r.ids.begin(), static_cast<std::ptrdiff_t>(r.ids.size() / 2));
  r.firstValid = middle->first + 1;
  r.ids.erase(r.ids.begin(), std::next(middle));
}

void CookieStore::endAll() const {
  std::scoped_lock lock(revoked_->mu);
  revoked_->firstValid = revoked_->nextId;
  revoked_->ids.clear();
}

std::size_t CookieStore::revokedCount() const {
  std::scoped_lock lock(revoked_->mu);
  return revoked_->ids.size();
}

util::Result<std::string> CookieStore::issueCookieAt(std::int64_t now) const {
  return issueCookieAt(now, kSharedAccount, 0);
}

util::Result<std::string> CookieStore::issueCookieAt(std::int64_t now, std::string_view account,
                                                     std::uint64_t stamp) const {
  auto value = encodeAt(now, account, stamp);
  if (!value) return value.error();
  return std::string(sessionName) + "=" + *value +
         "; Path=/; Expires=" + util::httpDate(now + sessionLifetime) +
         "; Max-Age=" + std::to_string(sessionLifetime) + "; HttpOnly; Secure; SameSite=Strict";
}

// The deletion carries an empty value: any value the store would accept
// here would be a working session handed to whoever sent a bad cookie.
util::Result<std::string> CookieStore::deletionCookieAt(std::int64_t) const {
  return std::string(sessionName) + "=; Path=/; Expires=" + util::httpDate(1) +
         "; Max-Age=0; HttpOnly; Secure; SameSite=Strict";
}

util::Result<std::string> CookieStore::deviceCookieAt(std::string_view device,
                                                      std::int64_t now) const {
  return deviceCookieAt(device, now, kSharedAccount, 0);
}

util::Result<std::string> CookieStore::deviceCookieAt(std::string_view device, std::int64_t now,
                                                      std::string_view account,
                                                      std::uint64_t stamp) const {
  unsigned char plain[kDeviceSize];
  putBigEndian(static_cast<std::uint64_t>(now), plain);
  if (!unhex(device, plain + kTimeSize, kDeviceIdSize) &&
      RAND_bytes(plain + kTimeSize, kDeviceIdSize) != 1)
    return util::Error("unable to draw random bytes");
  putAccount(account, stamp, plain + kTimeSize + kDeviceIdSize);
  auto value = keys_->seal(kDeviceCookieName, plain, sizeof plain);
  if (!value) return value.error();
  return std::string(kDeviceCookieName) + "=" + *value +
         "; Path=/; Expires=" + util::httpDate(now + kDeviceLifetime) +
         "; Max-Age=" + std::to_string(kDeviceLifetime) + "; HttpOnly; Secure; SameSite=Strict";
}

std::string CookieStore::deviceOf(std::string_view value, std::int64_t now) const {
  return deviceMarkOf(value, now).id;
}

DeviceMark CookieStore::deviceMarkOf(std::string_view value, std::int64_t now) const {
  unsigned char plain[kDeviceSize];
  if (keys_->open(kDeviceCookieName, value, sizeof plain, kDeviceLifetime, now, plain)) return {};
  DeviceMark mark;
  mark.id = hex(plain + kTimeSize, kDeviceIdSize);
  getAccount(plain + kTimeSize + kDeviceIdSize, mark.account, mark.stamp);
  return mark;
}

std::string CookieStore::encode() const {
  auto v = encodeAt(nowSeconds());
  return v ? std::move(*v) : std::string();
}

util::Error CookieStore::decode(std::string_view value) const {
  return decodeAt(value, nowSeconds());
}

std::string CookieStore::issueCookie() const {
  auto v = issueCookieAt(nowSeconds());
  return v ? std::move(*v) : std::string();
}

std::string CookieStore::deletionCookie() const {
  auto v = deletionCookieAt(nowSeconds());
  return v ? std::move(*v) : std::string();
}

}  // namespace kivo::api
