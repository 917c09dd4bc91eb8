// SHA-256 through OpenSSL: of a string at once, or of a stream in pieces.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

struct evp_md_ctx_st;

namespace kivo::util {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view data);

// Lower-case hexadecimal, 64 characters.
std::string toHex(const Sha256Digest& digest);

// Standard base 64 with its padding (the form of a CSP hash source).
std::string toBase64(const Sha256Digest& digest);

// A digest fed in pieces (a file read block by block).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False once OpenSSL has failed; finish() then says so.
  bool update(std::string_view bytes);
  Result<Sha256Digest> finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* c) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
  bool ok_ = false;
};

}  // namespace kivo::util
