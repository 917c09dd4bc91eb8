/*
 * Computes SHA-256 digests through OpenSSL and renders them as hex or base 64. algorithm()
 * supplies one shared EVP_MD to the one-shot sha256() and to the Sha256 class. In the class, ok_
 * runs from the constructor through update() to finish(): the first failure clears it, and later
 * calls then skip OpenSSL.
 */
#include "util/sha256.hpp"

#include <openssl/evp.h>

namespace kivo::util {

namespace {

// Looked up once: OpenSSL's implicit per-call lookup costs more than
// hashing a small license file.
const EVP_MD* algorithm() {
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? static_cast<const EVP_MD*>(fetched) : EVP_sha256();
  }();
  return md;
}

}  // namespace

Sha256Digest sha256(std::string_view data) {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, algorithm(), nullptr);
  return d;
}

std::string toHex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(digest.size() * 2, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0xf];
  }
  return out;
}

std::string toBase64(const Sha256Digest& digest) {
  // 32 bytes make 4 * ((32 + 2) / 3) = 44 characters, plus one for the NUL that EVP_EncodeBlock
  // appends but does not count.
  std::array<unsigned char, 4 * ((std::tuple_size_v<Sha256Digest> + 2) / 3) + 1> text{};
  const int written = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digest.size()));
  return {reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(written)};
}

void Sha256::Free::operator()(evp_md_ctx_st* c) const {
  EVP_MD_CTX_free(c);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), algorithm(), nullptr) == 1;
}

Sha256::~Sha256() = default;

bool Sha256::update(std::string_view bytes) {
  ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
  return ok_;
}

Result<Sha256Digest> Sha256::finish() {
  Sha256Digest d{};
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), d.data(), &len) != 1 || len != d.size())
    return Error("sha256: unable to compute the digest");
  // The context is finalised, so a second finish() or a later update() on this object must fail.
  ok_ = false;
  return d;
}

}  // namespace kivo::util
