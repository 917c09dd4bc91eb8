// Endpoints that watch and steer the license server.
#pragma once

#include "http/http.hpp"

namespace kivo::api {

class Server;

void getStatus(Server& s, http::Request& req, http::Response& res);
// The supervisor's view of the license server: running, since when, how it last ended.
void getServer(Server& s, http::Request& req, http::Response& res);
void getLog(Server& s, http::Request& req, http::Response& res);
void postStartup(Server& s, http::Request& req, http::Response& res);
void postShutdown(Server& s, http::Request& req, http::Response& res);
void postReread(Server& s, http::Request& req, http::Response& res);
void postLicenses(Server& s, http::Request& req, http::Response& res);

}  // namespace kivo::api
