// Placeholder until the control endpoints land.
#include "api/control.hpp"

namespace kivo::api {

void getStatus(Server&, Request&, Response& res) { res.error(501, "not implemented"); }
void getLog(Server&, Request&, Response& res) { res.error(501, "not implemented"); }
void postStartup(Server&, Request&, Response& res) { res.error(501, "not implemented"); }
void postShutdown(Server&, Request&, Response& res) { res.error(501, "not implemented"); }
void postReread(Server&, Request&, Response& res) { res.error(501, "not implemented"); }
void postLicenses(Server&, Request&, Response& res) { res.error(501, "not implemented"); }

}  // namespace kivo::api
