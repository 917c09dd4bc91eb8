// Session cookie values.
//
// A value is base64url(iv || ciphertext || tag):
//   iv          16 random bytes, fresh for every value
//   ciphertext  AES-256-CTR under the encryption key of the creation time,
//               8 bytes, seconds since 1970, big-endian
//   tag         HMAC-SHA256 under the authentication key of
//               "kivo-session|" || iv || ciphertext
// Encrypt-then-MAC: the tag is checked (in constant time) before anything is
// decrypted, so an altered value or one made under other keys is refused
// without touching the cipher. The cookie name is part of the tagged data so
// a value cannot be replayed under another cookie name. CTR needs a unique
// counter block per value; 128 random bits make a repeat negligible.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdint>
#include <ctime>
#include <memory>

#include "api/auth.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace kivo::api {

namespace {

constexpr std::size_t kAuthKeySize = 64;
constexpr std::size_t kEncKeySize = 32;
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kTimeSize = 8;
constexpr std::size_t kTagSize = 32;
constexpr std::size_t kValueSize = kIvSize + kTimeSize + kTagSize;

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

bool tag(const unsigned char* key, const unsigned char* ivAndCiphertext, unsigned char* out) {
  std::string data(sessionName);
  data += '|';
  data.append(reinterpret_cast<const char*>(ivAndCiphertext), kIvSize + kTimeSize);
  unsigned int len = 0;
  return HMAC(EVP_sha256(), key, static_cast<int>(kAuthKeySize),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
              &len) != nullptr &&
         len == kTagSize;
}

std::int64_t nowSeconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

struct CookieStore::Keys {
  unsigned char auth[kAuthKeySize];
  unsigned char enc[kEncKeySize];
  ~Keys() { OPENSSL_cleanse(this, sizeof *this); }
};

CookieStore::CookieStore(Private) : keys_(std::make_unique<Keys>()) {}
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
  unsigned char raw[kValueSize];
  unsigned char* iv = raw;
  unsigned char* ciphertext = raw + kIvSize;
  if (RAND_bytes(iv, kIvSize) != 1) return util::Error("unable to draw random bytes");
  unsigned char plain[kTimeSize];
  const auto t = static_cast<std::uint64_t>(now);
  for (std::size_t i = 0; i < kTimeSize; ++i)
    plain[i] = static_cast<unsigned char>(t >> (56 - 8 * i));
  if (!aesCtr(keys_->enc, iv, plain, ciphertext, kTimeSize))
    return util::Error("encryption failed");
  if (!tag(keys_->auth, raw, raw + kIvSize + kTimeSize))
    return util::Error("authentication failed");
  return util::base64UrlEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

util::Error CookieStore::decodeAt(std::string_view value, std::int64_t now) const {
  const auto raw = util::base64UrlDecode(value);
  if (!raw || raw->size() != kValueSize) return util::Error("the value is not valid");
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  unsigned char expected[kTagSize];
  if (!tag(keys_->auth, bytes, expected)) return util::Error("the value cannot be checked");
  if (CRYPTO_memcmp(expected, bytes + kIvSize + kTimeSize, kTagSize) != 0)
    return util::Error("the value is not authentic");
  unsigned char plain[kTimeSize];
  if (!aesCtr(keys_->enc, bytes, bytes + kIvSize, plain, kTimeSize))
    return util::Error("the value cannot be decrypted");
  std::uint64_t t = 0;
  for (unsigned char b : plain) t = t << 8 | b;
  const auto made = static_cast<std::int64_t>(t);
  // A value from the future only appears when the clock was set back; it
  // was made by this process all the same, so it is not refused.
  if (now - made > sessionLifetime) return util::Error("the value has expired");
  return {};
}

util::Result<std::string> CookieStore::issueCookieAt(std::int64_t now) const {
  auto value = encodeAt(now);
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
