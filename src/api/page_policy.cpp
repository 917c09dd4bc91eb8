#include "api/page_policy.hpp"

#include <openssl/evp.h>

#include <array>

namespace kivo::api {

namespace {

// The form a policy names a script by: 'sha256-' and the digest in standard
// base 64 with its padding.
std::string scriptSource(std::string_view script) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(script.data(), script.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> text{};
  const int written = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(text.data()), written) + "'";
}

}  // namespace

std::string pagePolicy(std::string_view page) {
  constexpr std::string_view kOpen = "<script>";
  constexpr std::string_view kClose = "</script>";
  std::string scripts;
  for (std::size_t at = page.find(kOpen); at != std::string_view::npos; at = page.find(kOpen, at)) {
    at += kOpen.size();
    const std::size_t end = page.find(kClose, at);
    if (end == std::string_view::npos) break;
    scripts += " " + scriptSource(page.substr(at, end - at));
    at = end + kClose.size();
  }
  std::string policy = "default-src 'self'; ";
  if (!scripts.empty()) policy += "script-src 'self'" + scripts + "; ";
  policy += "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";
  return policy;
}

}  // namespace kivo::api
