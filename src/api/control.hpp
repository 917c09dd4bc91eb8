// Endpoints that watch and steer the license server.
#pragma once

#include "api/http.hpp"

namespace kivo::api {

class Server;

void getStatus(Server& s, Request& req, Response& res);
void getLog(Server& s, Request& req, Response& res);
void postStartup(Server& s, Request& req, Response& res);
void postShutdown(Server& s, Request& req, Response& res);
void postReread(Server& s, Request& req, Response& res);
void postLicenses(Server& s, Request& req, Response& res);

}  // namespace kivo::api
