// Endpoints that watch and steer the license server.
#pragma once

#include <cstdint>

#include "http/http.hpp"

namespace kivo::api {

class Server;

// A license file is text of a few kilobytes; this leaves ample room for a
// large one while keeping uploads from filling the license directory.
inline constexpr std::uint64_t kMaxLicenseFileBytes = std::uint64_t{8} << 20;
// The upload's whole body: the file and the form around it (its part
// heads and boundaries, a few hundred bytes).
inline constexpr std::uint64_t kMaxLicenseUploadBytes = kMaxLicenseFileBytes + (64 << 10);

void getStatus(Server& s, http::Request& req, http::Response& res);
// The supervisor's view of the license server: running, since when, how it last ended.
void getServer(Server& s, http::Request& req, http::Response& res);
void getLog(Server& s, http::Request& req, http::Response& res);
void postStartup(Server& s, http::Request& req, http::Response& res);
void postShutdown(Server& s, http::Request& req, http::Response& res);
void postReread(Server& s, http::Request& req, http::Response& res);
void postLicenses(Server& s, http::Request& req, http::Response& res);

}  // namespace kivo::api
