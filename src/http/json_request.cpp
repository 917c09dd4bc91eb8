#include "http/json_request.hpp"

#include <boost/json/parser.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "util/text.hpp"

namespace kivo::http {

namespace bj = boost::json;

// JSON bodies of this service are a few short members; a body larger than
// this cannot be one of them, so reading stops there instead of buffering
// whatever a client sends.
constexpr std::size_t kMaxJsonBody = 1 << 20;

struct JsonObject::Impl {
  bj::object object;  // empty for a null body
};

util::Result<JsonObject> JsonObject::parse(std::string_view text) {
  bj::parse_options opt;
  opt.allow_invalid_utf8 = true;  // like a lenient decoder: bytes pass through
  bj::stream_parser p({}, opt);
  boost::system::error_code ec;
  // write_some stops after the first complete value; what follows is ignored.
  p.write_some(text.data(), text.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return util::Error(text.empty() ? "EOF" : ec.message());
  bj::value v = p.release();
  auto impl = std::make_shared<Impl>();
  if (v.is_object()) {
    impl->object = std::move(v.as_object());
  } else if (!v.is_null()) {
    return util::Error("cannot unmarshal " +
                       std::string(v.is_array()    ? "array"
                                   : v.is_string() ? "string"
                                   : v.is_bool()   ? "bool"
                                                   : "number") +
                       " into an object");
  }
  JsonObject o;
  o.impl_ = std::move(impl);
  return o;
}

util::Result<JsonObject> JsonObject::fromBody(util::ByteSource& body) {
  auto text = readBody(body, kMaxJsonBody);
  if (!text) return text.error();
  return parse(*text);
}

namespace {

// Members that name the field: matched without regard to letter case. When
// several do, the last one in the body wins, as each overwrites the field.
const bj::value* member(const bj::object& o, std::string_view field) {
  const bj::value* found = nullptr;
  for (const auto& kv : o) {
    const auto k = kv.key();
    if (util::equalsIgnoreCase(k, field)) found = &kv.value();
  }
  return found;
}

}  // namespace

util::Error JsonObject::getString(std::string_view field, std::string& out) const {
  const bj::value* v = member(impl_->object, field);
  if (!v || v->is_null()) return {};
  if (!v->is_string())
    return util::Error("json: cannot unmarshal into field " + std::string(field) +
                       " of type string");
  out.assign(v->as_string().data(), v->as_string().size());
  return {};
}

util::Error JsonObject::getString(std::string_view field, std::optional<std::string>& out) const {
  const bj::value* v = member(impl_->object, field);
  if (!v || v->is_null()) return {};
  std::string value;
  if (auto err = getString(field, value)) return err;
  out = std::move(value);
  return {};
}

util::Error JsonObject::getBool(std::string_view field, bool& out) const {
  const bj::value* v = member(impl_->object, field);
  if (!v || v->is_null()) return {};
  if (!v->is_bool())
    return util::Error("json: cannot unmarshal into field " + std::string(field) + " of type bool");
  out = v->as_bool();
  return {};
}

}  // namespace kivo::http
