/*
 * Builds an answer's head in the caller's string and hands the body back as a view, so the body is
 * not copied behind the head. The handler's headers go in first, and what they held decides which
 * defaults follow. One status test governs both the length header and the returned body, so the
 * two agree. The percent-escape check stands apart and keeps no state.
 */
#include "http/http_answer.hpp"

#include <boost/beast/http/status.hpp>
#include <cctype>
#include <ctime>

#include "util/text.hpp"

namespace kivo::http {

namespace http = boost::beast::http;

namespace {

// Formatted once a second per thread.
std::string_view currentHttpDate() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    text = util::httpDate(now);
    last = now;
  }
  return text;
}

void appendSanitized(std::string& out, std::string_view value) {
  // A line break inside a value would end the header early.
  for (char c : value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
}

bool bodyAllowed(unsigned status) {
  return !(status < 200 || status == 204 || status == 304);
}

}  // namespace

std::string_view formatAnswer(std::string& head, const Response& res, KeepAlive keepAlive,
                              RequestVersion version) {
  // A null data pointer means no fixed body was set; a fixed body that is empty but not null still
  // wins over res.body.
  const std::string_view body = res.fixedBody.data() ? res.fixedBody : std::string_view(res.body);
  head.clear();
  head += "HTTP/1.1 ";
  head += std::to_string(res.status);
  head += ' ';
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(res.status));
  if (reason != "<unknown-status>") head += reason;
  head += "\r\n";
  bool haveType = false, haveDate = false;
  for (const auto& [name, value] : res.headers) {
    if (util::equalsIgnoreCase(name, "Content-Length") ||
        util::equalsIgnoreCase(name, "Transfer-Encoding") ||
        util::equalsIgnoreCase(name, "Connection"))
      continue;  // framing is this layer's business
    haveType = haveType || util::equalsIgnoreCase(name, "Content-Type");
    haveDate = haveDate || util::equalsIgnoreCase(name, "Date");
    appendSanitized(head, name);
    head += ": ";
    appendSanitized(head, value);
    head += "\r\n";
  }
  if (!haveDate) {
    head += "Date: ";
    head += currentHttpDate();
    head += "\r\n";
  }
  const bool withBody = bodyAllowed(res.status);
  if (withBody && !haveType && !body.empty()) {
    head += "Content-Type: ";
    head += sniffContentType(body);
    head += "\r\n";
  }
  if (withBody) {
    head += "Content-Length: ";
    head += std::to_string(body.size());
    head += "\r\n";
  }
  if (keepAlive == KeepAlive::No)
    head += "Connection: close\r\n";
  else if (version == RequestVersion::Http10)
    head += "Connection: keep-alive\r\n";
  head += "\r\n";
  // The view points into the response's storage, so that must outlive the sending.
  return withBody ? body : std::string_view{};
}

bool validPercentEscapes(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    // Both digits must lie inside the path: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41"
    // passes and the loop resumes after the 1.
    if (i + 2 >= path.size() || !std::isxdigit(static_cast<unsigned char>(path[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(path[i + 2])))
      return false;
    i += 2;
  }
  return true;
}

}  // namespace kivo::http
