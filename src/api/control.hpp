// Endpoints that watch and steer the license server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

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
// An upload's body goes straight into the license directory as it arrives:
// the route's sink reads the form and writes its file part into an unnamed
// file there, which postLicenses names only once the whole form has been
// read and the file is to be kept.
std::unique_ptr<http::BodySink> licenseUploadSink(const std::string& licenseDir,
                                                  const http::Request& req);
void postLicenses(Server& s, http::Request& req, http::Response& res);

// A start whose license server ends within this time with a failure is
// recorded as a failed start: it never served.
inline constexpr std::chrono::seconds kEarlyEnd{5};

// After an action that changed the license pool's files: the license server
// rereads them, and the answer's text (begun by the action) says how. A
// failed reread does not undo the action; it is named in the answer and in
// the header X-Kivo-Reread ("ok" or "failed").
void rereadAfter(Server& s, http::Request& req, http::Response& res);

}  // namespace kivo::api
