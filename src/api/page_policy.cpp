#include "api/page_policy.hpp"

#include "util/sha256.hpp"

namespace kivo::api {

namespace {

// The form a policy names a script by: 'sha256-' and the digest in standard
// base 64 with its padding.
std::string scriptSource(std::string_view script) {
  return "'sha256-" + util::toBase64(util::sha256(script)) + "'";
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
