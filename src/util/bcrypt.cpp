#include "util/bcrypt.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace kivo::util {

namespace {

// Only the first 72 bytes count; passing no more also keeps a long password
// clear of the crypt library's own length limit, which would refuse it.
std::string_view significant(std::string_view password) {
  return password.substr(0, std::min(password.size(), kBcryptMaxPassword));
}

bool isBcryptChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/';
}

// crypt_data is large (32 KiB); it lives on the heap, one per call, so hashes
// may run on any thread.
Result<std::string> cryptWith(std::string_view password, const char* setting) {
  const std::string phrase(significant(password));
  auto data = std::make_unique<crypt_data>();
  errno = 0;
  const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof *data);
  if (out == nullptr || out[0] == '*') {
    const int err = errno;
    OPENSSL_cleanse(data.get(), sizeof *data);
    return Error(std::string("bcrypt: ") + (err != 0 ? std::strerror(err) : "hashing failed"));
  }
  std::string hash(out);
  OPENSSL_cleanse(data.get(), sizeof *data);
  return hash;
}

}  // namespace

Result<std::string> bcryptHash(std::string_view password, int cost) {
  if (significant(password).find('\0') != std::string_view::npos)
    return Error("bcrypt: password contains a NUL byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: the library draws the salt from the system's
  // random source itself.
  if (crypt_gensalt_rn("$2a$", cost, nullptr, 0, setting, sizeof setting) == nullptr)
    return Error(std::string("bcrypt: unable to make a salt: ") + std::strerror(errno));
  return cryptWith(password, setting);
}

bool isBcryptHash(std::string_view hash) {
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$')
    return false;
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (hash[4] < '0' || hash[4] > '3' || hash[5] < '0' || hash[5] > '9') return false;
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (char c : hash.substr(7))
    if (!isBcryptChar(c)) return false;
  return true;
}

bool bcryptMatches(std::string_view hash, std::string_view password) {
  if (!isBcryptHash(hash)) return false;
  if (significant(password).find('\0') != std::string_view::npos) return false;
  const std::string setting(hash);
  auto computed = cryptWith(password, setting.c_str());
  if (!computed || computed->size() != hash.size()) return false;
  return CRYPTO_memcmp(computed->data(), hash.data(), hash.size()) == 0;
}

}  // namespace kivo::util
