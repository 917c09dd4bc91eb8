// URL-safe base 64 (RFC 4648 section 5) without padding: text that can stand
// in a cookie or a URL as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo::util {

std::string base64UrlEncode(std::string_view bytes);
// The bytes, or nothing when `text` holds a character outside the alphabet,
// padding, or a length no encoding produces.
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace kivo::util
