// Raw bytes into the request values that handlers read before anything is
// trusted: the first byte picks the reader, the rest is its input.
//  - even: a Cookie header, split into cookies; the session cookie's value
//    goes through the session store's decoding (base-64, authentication,
//    decryption, age). A value the fuzzer did not make must never pass.
//  - odd: a JSON request body, read into the login, password and history
//    request fields.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "api/auth.hpp"
#include "http/http.hpp"
#include "http/json_request.hpp"

namespace {

const kivo::api::CookieStore& store() {
  static const std::unique_ptr<kivo::api::CookieStore> s = [] {
    auto made = kivo::api::CookieStore::New();
    if (!made) std::abort();
    return std::move(*made);
  }();
  return *s;
}

void cookieHeader(std::string_view header) {
  kivo::http::Request req;
  req.headers.emplace_back("Cookie", std::string(header));
  std::string value;
  if (!req.cookie(kivo::api::sessionName, value)) return;
  // Keys are fresh random bytes: no input can be a valid value by chance.
  if (!store().decodeAt(value, 1'700'000'000)) std::abort();
}

void jsonBody(std::string_view body) {
  auto obj = kivo::http::JsonObject::parse(body);
  if (!obj) return;
  std::string text;
  bool flag = false;
  for (const char* field : {"password", "old", "new", "hash"}) (void)obj->getString(field, text);
  (void)obj->getBool("enabled", flag);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0)
    cookieHeader(input);
  else
    jsonBody(input);
  return 0;
}
