// Placeholder until passwords and sessions land.
#include "api/auth.hpp"

namespace kivo::api {

struct CookieStore::Keys {};
CookieStore::CookieStore() = default;
CookieStore::~CookieStore() = default;
Result<std::unique_ptr<CookieStore>> CookieStore::New() { return Error("not implemented"); }
std::string CookieStore::encode() const { return {}; }
Error CookieStore::decode(std::string_view) const { return Error("not implemented"); }
std::string CookieStore::issueCookie() const { return {}; }
std::string CookieStore::deletionCookie() const { return {}; }

Error initPassword(Server&) { return Error("not implemented"); }
bool CheckPassword(Server&, std::string_view) { return false; }
Error ChangePassword(Server&, std::string_view, std::string_view) { return Error("not implemented"); }
Error savePassword(Server&, std::string_view) { return Error("not implemented"); }
Middleware LoginRequired(const Server&) { return [](Handler next) { return next; }; }
void postLogin(Server&, Request&, Response& res) { res.error(501, "not implemented"); }
void postLogout(Server&, Request&, Response& res) { res.error(501, "not implemented"); }
void postPassword(Server&, Request&, Response& res) { res.error(501, "not implemented"); }

}  // namespace kivo::api
