/*
 * Reads notification settings from JSON, checks them, writes them back and keeps them in a file.
 * read takes the fields in turn and throws Bad at the first one it refuses; parseSettings turns
 * that into an error, so a caller gets complete settings or none. The settings held now are passed
 * in only to supply secrets. toJson without secrets shows just true or false for each, and that
 * same text given back to parseSettings keeps or clears them accordingly, so an editor can return
 * what it was shown.
 */
#include "notify/settings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>

#include "util/atomic_file.hpp"
#include "util/json_writer.hpp"
#include "util/read_file.hpp"

namespace kivo::notify {

namespace bj = boost::json;

namespace {

// Texts that end up in a URL, a mail header or an SMTP command must not
// carry line ends or other control bytes that would split them.
bool hasControl(std::string_view s) {
  // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be negative
  // there and pass for control bytes.
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// These names are the ones read accepts, so a change must be made in both. The return after the
// switch serves a value outside the enumeration.
const char* securityName(Security s) {
  switch (s) {
    case Security::StartTls:
      return "starttls";
    case Security::Tls:
      return "tls";
    case Security::None:
      return "none";
  }
  return "starttls";
}

// A failure to read one field, named by its path in the object.
struct Bad {
  // Thrown by the helpers and by read, and caught in parseSettings, which joins both parts, as in
  // "webhooks[1].url: is required". It is not a std::exception, so a handler for those would miss
  // it.
  std::string field;
  std::string why;
};

// Gives null for a missing field, so callers can treat it like a JSON null. The pointer is good
// only while the object lives unchanged.
const bj::value* member(const bj::object& o, std::string_view name) {
  const auto it = o.find(name);
  return it == o.end() ? nullptr : &it->value();
}

// A missing or null field gives "" unless it is required. A required one must also not be empty,
// and the length is counted in bytes, not characters.
std::string text(const bj::object& o, std::string_view name, const std::string& path,
                 std::size_t maxLength, bool required) {
  const bj::value* v = member(o, name);
  if (!v || v->is_null()) {
    if (required) throw Bad{path + std::string(name), "is required"};
    return {};
  }
  if (!v->is_string()) throw Bad{path + std::string(name), "must be a string"};
  std::string s(v->as_string());
  if (s.size() > maxLength)
    throw Bad{path + std::string(name), "is longer than " + std::to_string(maxLength) + " bytes"};
  if (required && s.empty()) throw Bad{path + std::string(name), "is required"};
  return s;
}

// A missing or null field gives the default, while 0 is a value of its own; for the rules it means
// off, so the two must not be mixed.
std::int64_t integer(const bj::object& o, std::string_view name, const std::string& path,
                     std::int64_t dflt, std::int64_t max) {
  const bj::value* v = member(o, name);
  if (!v || v->is_null()) return dflt;
  // A number written with a fraction is parsed as a double and refused here, even 30.0.
  if (!v->is_int64() && !v->is_uint64())
    throw Bad{path + std::string(name), "must be a whole number"};
  // The parser uses the unsigned type only for numbers too large for int64. They become -1 here,
  // so the range check below refuses them instead of a cast wrapping them round.
  const auto n = v->is_int64() ? v->as_int64() : static_cast<std::int64_t>(-1);
  if (n < 0 || n > max)
    throw Bad{path + std::string(name), "must be from 0 to " + std::to_string(max)};
  return n;
}

// Accepts JSON booleans only: 0, 1 or "true" in quotes is an error, not a guess.
bool flag(const bj::object& o, std::string_view name, const std::string& path, bool dflt) {
  const bj::value* v = member(o, name);
  if (!v || v->is_null()) return dflt;
  if (!v->is_bool()) throw Bad{path + std::string(name), "must be true or false"};
  return v->as_bool();
}

// A secret: a string replaces it, `true` keeps the one held, anything
// else (absent, null, false, "") clears it.
std::string secret(const bj::object& o, std::string_view name, const std::string& path,
                   const std::string& held) {
  const bj::value* v = member(o, name);
  // False has to be dealt with here, so that a boolean reaching the next line can only be true.
  if (!v || v->is_null() || (v->is_bool() && !v->as_bool())) return {};
  if (v->is_bool()) return held;
  if (!v->is_string()) throw Bad{path + std::string(name), "must be a string or true"};
  if (v->as_string().size() > 1024) throw Bad{path + std::string(name), "is too long"};
  if (hasControl(v->as_string())) throw Bad{path + std::string(name), "holds control characters"};
  return std::string(v->as_string());
}

void checkAddress(const std::string& a, const std::string& field) {
  // The address goes into SMTP commands and headers as it is.
  const auto at = a.find('@');
  // With find's result checked first, "@b" and "a@" are refused for an empty side. Blanks, angle
  // brackets, commas, semicolons and quotes would end the address or begin another one in a header
  // or command.
  if (at == std::string::npos || at == 0 || at + 1 == a.size() || hasControl(a) ||
      a.find_first_of(" <>,;\"") != std::string::npos)
    throw Bad{field, "is not an e-mail address"};
}

// Colons and brackets let IPv6 addresses such as [::1] through. An empty name would pass, so the
// caller has to refuse it first, as text does for a required field.
void checkHost(const std::string& h, const std::string& field) {
  const bool ok = std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == ':' || c == '[' || c == ']';
  });
  if (!ok) throw Bad{field, "is not a host name or address"};
}

void checkUrl(const std::string& u, const std::string& field) {
  if (!u.starts_with("http://") && !u.starts_with("https://"))
    throw Bad{field, "must start with http:// or https://"};
  if (hasControl(u) || u.find(' ') != std::string::npos)
    throw Bad{field, "holds blanks or control characters"};
  const auto hostStart = u.find("//") + 2;
  if (hostStart >= u.size() || u[hostStart] == '/') throw Bad{field, "names no host"};
}

// Builds new settings from defaults and does not merge: a field left out goes back to its default,
// not to the value in `current`. A missing or null "email" or "webhooks" therefore removes those
// channels.
Settings read(const bj::value& root, const Settings& current) {
  if (!root.is_object()) throw Bad{"settings", "must be an object"};
  const bj::object& o = root.as_object();
  Settings s;
  if (const bj::value* e = member(o, "email"); e && !e->is_null()) {
    if (!e->is_object()) throw Bad{"email", "must be an object or null"};
    const bj::object& eo = e->as_object();
    EmailSettings m;
    m.server = text(eo, "server", "email.", 253, true);
    checkHost(m.server, "email.server");
    m.port = integer(eo, "port", "email.", 587, 65535);
    // The shared integer check allows 0, which is no port to connect to, so it is refused apart.
    if (m.port == 0) throw Bad{"email.port", "must be from 1 to 65535"};
    const std::string sec = text(eo, "security", "email.", 16, false);
    if (sec.empty() || sec == "starttls") {
      m.security = Security::StartTls;
    } else if (sec == "tls") {
      m.security = Security::Tls;
    } else if (sec == "none") {
      m.security = Security::None;
    } else {
      throw Bad{"email.security", "must be starttls, tls or none"};
    }
    m.user = text(eo, "user", "email.", 256, false);
    if (hasControl(m.user)) throw Bad{"email.user", "holds control characters"};
    // With no e-mail settings held, a password given as true has nothing to keep and ends up
    // empty.
    m.password =
        secret(eo, "password", "email.", current.email ? current.email->password : std::string());
    m.from = text(eo, "from", "email.", 254, true);
    checkAddress(m.from, "email.from");
    const bj::value* to = member(eo, "to");
    if (!to || !to->is_array() || to->as_array().empty())
      throw Bad{"email.to", "must list at least one address"};
    if (to->as_array().size() > kMaxRecipients)
      throw Bad{"email.to", "lists more than " + std::to_string(kMaxRecipients) + " addresses"};
    for (const bj::value& a : to->as_array()) {
      if (!a.is_string()) throw Bad{"email.to", "must list strings"};
      m.to.emplace_back(a.as_string());
      // Checks the address just added, and a failure throws away the whole settings, so no partly
      // filled list gets out.
      checkAddress(m.to.back(), "email.to");
    }
    s.email = std::move(m);
  }
  if (const bj::value* w = member(o, "webhooks"); w && !w->is_null()) {
    if (!w->is_array()) throw Bad{"webhooks", "must be a list"};
    if (w->as_array().size() > kMaxWebhooks)
      throw Bad{"webhooks", "lists more than " + std::to_string(kMaxWebhooks)};
    std::size_t i = 0;
    for (const bj::value& item : w->as_array()) {
      const std::string path = "webhooks[" + std::to_string(i++) + "].";
      // Drops the trailing dot, so the error names the item itself, as in "webhooks[0]".
      if (!item.is_object()) throw Bad{path.substr(0, path.size() - 1), "must be an object"};
      WebhookSettings h;
      h.url = text(item.as_object(), "url", path, 2048, true);
      checkUrl(h.url, path + "url");
      std::string held;
      // Secrets are matched by URL, not by position, so the list can be put in another order
      // without mixing them up. A changed URL finds none, and true then gives an empty secret. If
      // a URL is held twice, the last one's secret is taken.
      for (const auto& c : current.webhooks)
        if (c.url == h.url) held = c.secret;
      h.secret = secret(item.as_object(), "secret", path, held);
      s.webhooks.push_back(std::move(h));
    }
  }
  if (const bj::value* r = member(o, "rules"); r && !r->is_null()) {
    if (!r->is_object()) throw Bad{"rules", "must be an object"};
    const bj::object& ro = r->as_object();
    const RuleSettings d;
    // 0 is allowed in each of these and turns the rule off, which is why the lower bound is not 1.
    // The upper bounds come to 3650 days and to 10080 minutes, a week.
    s.rules.expiryDays = integer(ro, "expiry_days", "rules.", d.expiryDays, 3650);
    s.rules.supportDays = integer(ro, "support_days", "rules.", d.supportDays, 3650);
    s.rules.atLimitMinutes = integer(ro, "at_limit_minutes", "rules.", d.atLimitMinutes, 10080);
    s.rules.serverDownMinutes =
        integer(ro, "server_down_minutes", "rules.", d.serverDownMinutes, 10080);
    s.rules.reportProblems = flag(ro, "report_problems", "rules.", d.reportProblems);
    s.rules.historyFailing = flag(ro, "history_failing", "rules.", d.historyFailing);
    s.rules.guessing = flag(ro, "guessing", "rules.", d.guessing);
  }
  // Sits at the top level of the JSON, though it is stored among the rules; toJson writes it in
  // the same place.
  s.rules.repeatHours = integer(o, "repeat_hours", "", RuleSettings{}.repeatHours, 8760);
  s.caCertificates = text(o, "ca_certificates", "", 65536, false);
  // Looks only for the PEM opening line, to catch a wrong paste early. The certificates themselves
  // are not parsed here.
  if (!s.caCertificates.empty() &&
      s.caCertificates.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    throw Bad{"ca_certificates", "holds no PEM certificate"};
  return s;
}

}  // namespace

// The names and nesting must match what read looks for, as the saved file is read back through it.
// Include is for that file; the other form shows only whether a secret is set.
std::string toJson(const Settings& s, Secrets secrets) {
  const bool all = secrets == Secrets::Include;
  util::JsonWriter w;
  w.beginObject().key("email");
  if (s.email) {
    const EmailSettings& e = *s.email;
    w.beginObject().key("server").string(e.server).key("port").number(e.port);
    w.key("security").string(securityName(e.security)).key("user").string(e.user);
    w.key("password");
    if (all) {
      w.string(e.password);
    } else {
      // read takes this true as "keep the one held" and false as "none", so the text can be sent
      // back unchanged.
      w.boolean(!e.password.empty());
    }
    w.key("from").string(e.from).key("to").beginArray();
    for (const auto& a : e.to) w.string(a);
    w.endArray().endObject();
  } else {
    w.null();
  }
  w.key("webhooks").beginArray();
  for (const auto& h : s.webhooks) {
    w.beginObject().key("url").string(h.url).key("secret");
    if (all) {
      w.string(h.secret);
    } else {
      w.boolean(!h.secret.empty());
    }
    w.endObject();
  }
  w.endArray();
  const RuleSettings& r = s.rules;
  w.key("rules").beginObject();
  w.key("expiry_days").number(r.expiryDays).key("support_days").number(r.supportDays);
  w.key("at_limit_minutes").number(r.atLimitMinutes);
  w.key("server_down_minutes").number(r.serverDownMinutes);
  w.key("report_problems").boolean(r.reportProblems);
  w.key("history_failing").boolean(r.historyFailing).key("guessing").boolean(r.guessing);
  w.endObject();
  w.key("repeat_hours").number(r.repeatHours);
  w.key("ca_certificates").string(s.caCertificates);
  w.endObject();
  return w.take();
}

util::Result<Settings> parseSettings(std::string_view json, const Settings& current) {
  boost::system::error_code ec;
  // With an error code passed in, bad syntax is reported through it and not thrown.
  const bj::value v = bj::parse(json, ec);
  if (ec) return util::Error("settings: not JSON: " + ec.message());
  try {
    return read(v, current);
  } catch (const Bad& b) {
    return util::Error(b.field + ": " + b.why);
  }
}

util::Result<Settings> loadSettings(const std::string& path) {
  struct stat st {};
  // A file that does not exist means defaults, as on a first start. Other failures of stat go on
  // to the read, which decides the outcome, so an unreadable file is not silently taken for
  // defaults.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Settings{};
  auto content = util::readFile(path);
  if (!content) return content.error();
  // No held settings are passed, because the saved file has its secrets written out as strings.
  auto s = parseSettings(*content);
  if (!s) return util::wrap("read " + path, s.error());
  return s;
}

util::Error saveSettings(const std::string& path, const Settings& s) {
  // The new file is made in the folder of the final path, with mode 0600 because the secrets stand
  // in it as plain text.
  auto file = util::AtomicFile::create(folderOf(path), "notifications", 0600);
  if (!file) return file.error();
  // Returns before the commit when the write fails, so an incomplete text is not committed to
  // `path`.
  if (util::Error e = file->write(toJson(s, Secrets::Include))) return e;
  return file->commit(path);
}

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/etc/x.json" this gives "/etc". The slash at position 0 needs its own case, since
  // "/x.json" would otherwise give an empty name instead of "/".
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace kivo::notify
