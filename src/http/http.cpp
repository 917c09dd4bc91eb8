#include "http/http.hpp"

#include "util/text.hpp"

namespace kivo::http {

std::string_view Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (util::equalsIgnoreCase(k, name)) return v;
  return {};
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

bool Request::cookie(std::string_view name, std::string& value) const {
  // Every Cookie header counts; the first cookie of that name wins.
  for (const auto& [k, v] : headers) {
    if (!util::equalsIgnoreCase(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view pair = util::trimBlanks(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos || util::trimBlanks(pair.substr(0, eq)) != name) continue;
      std::string_view val = util::trimBlanks(pair.substr(eq + 1));
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"')
        val = val.substr(1, val.size() - 2);
      value.assign(val);
      return true;
    }
  }
  return false;
}

void Response::setHeader(std::string_view name, std::string value) {
  for (auto& [k, v] : headers) {
    if (util::equalsIgnoreCase(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::addHeader(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

bool Response::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (util::equalsIgnoreCase(k, name)) return true;
  return false;
}

void Response::error(unsigned code, std::string_view message) {
  status = code;
  // Cookies set before the failure (a deletion cookie) still go out.
  std::erase_if(headers,
                [](const auto& h) { return !util::equalsIgnoreCase(h.first, "Set-Cookie"); });
  headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  headers.emplace_back("X-Content-Type-Options", "nosniff");
  fixedBody = {};
  body.assign(message);
  body += '\n';
}

void Response::json(std::string value) {
  setHeader("Content-Type", "application/json; charset=utf-8");
  fixedBody = {};
  body = std::move(value);
  body += '\n';
}

LaterAnswer Response::later(std::chrono::milliseconds limit) {
  laterSlot = std::make_shared<LaterSlot>();
  laterLimit = limit;
  return LaterAnswer(laterSlot);
}

void LaterAnswer::operator()(Response res) const {
  if (slot_) (void)slot_->give(std::move(res));
}

std::stop_token LaterAnswer::abandoned() const {
  return slot_ ? slot_->abandoned() : std::stop_token();
}

bool LaterSlot::give(Response res) {
  std::lock_guard lock(mu_);
  if (given_ || closed_) return false;
  given_ = true;
  answer_ = std::move(res);
  // Under the lock, so that abandon() never returns while a wake is still
  // on its way to a connection that has gone.
  if (wake_) std::exchange(wake_, nullptr)();
  return true;
}

void LaterSlot::onAnswer(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (given_) {
    wake();
    return;
  }
  wake_ = std::move(wake);
}

std::optional<Response> LaterSlot::take() {
  std::lock_guard lock(mu_);
  return std::exchange(answer_, std::nullopt);
}

void LaterSlot::abandon() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    wake_ = nullptr;
  }
  // Outside the lock: whoever watches this runs its callbacks here.
  gone_.request_stop();
}

util::Result<std::string> readBody(util::ByteSource& reader, std::size_t limit) {
  return util::readAll(reader, limit);
}

std::string sniffContentType(std::string_view body) {
  if (body.empty()) return {};
  // Binary-looking bytes in the first 512 make it an octet stream, as a
  // browser would judge it; everything else the utilities print is text.
  const std::string_view head = body.substr(0, 512);
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace kivo::http
