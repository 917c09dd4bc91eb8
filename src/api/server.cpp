// Placeholder until the web server lands.
#include "api/server.hpp"

#include "api/auth.hpp"

namespace kivo::api {

class Router {};

Option WithRequireAuth(bool v) { return [v](Server& s) { s.requireAuth = v; }; }
Option WithPort(std::int64_t v) { return [v](Server& s) { s.port = v; }; }
Option WithListen(std::string v) { return [v](Server& s) { s.listen = v; }; }

Server::Server(rlm::Service& service) : rlm(service) {}
Server::~Server() = default;
Result<std::unique_ptr<Server>> Server::New(rlm::Service&, const std::vector<Option>&, Installation) {
  return Error("not implemented");
}
Error Server::ListenAndServe() { return Error("not implemented"); }
void Server::handle(Request&, Response& res) const { res.error(501, "not implemented"); }

}  // namespace kivo::api
