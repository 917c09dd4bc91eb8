// The accounts over HTTP: who is signed in (any role) and, for admins, the
// list of accounts and their changes.
#pragma once

#include "http/http.hpp"

namespace kivo::api {

class Server;

void getMe(Server& s, http::Request& req, http::Response& res);
void getUsers(Server& s, http::Request& req, http::Response& res);
void postUsers(Server& s, http::Request& req, http::Response& res);
void putUser(Server& s, http::Request& req, http::Response& res);
void deleteUser(Server& s, http::Request& req, http::Response& res);

}  // namespace kivo::api
