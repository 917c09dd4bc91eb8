// The bytes of an answer's head, and the checks on a request's target.
#pragma once

#include <string>
#include <string_view>

#include "http/http.hpp"

namespace kivo::http {

enum class KeepAlive { No, Yes };
// The version of the request answered: an HTTP/1.0 client keeps the
// connection only when told so.
enum class RequestVersion { Http10, Http11 };

// Writes the status line and headers of `res` into `head` (framing headers
// are this layer's: Content-Length, Connection, and Date and Content-Type
// when the handler set none); returns the body to send after it.
std::string_view formatAnswer(std::string& head, const Response& res, KeepAlive keepAlive,
                              RequestVersion version);

// Whether every '%' in the path starts a two-digit hex escape.
bool validPercentEscapes(std::string_view path);

}  // namespace kivo::http
