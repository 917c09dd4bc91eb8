// The license file history over HTTP: listing with digests, enable/disable/retire.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "http/http.hpp"
#include "util/result.hpp"

namespace kivo::api {

class Server;

struct FileResponse {
  std::string Name;
  std::string Hash;  // lower-case hex SHA-256
  bool Enabled = false;
  std::chrono::system_clock::time_point Timestamp;
  std::string uploadedAs;  // the name the file was uploaded under, when the trail knows it
};
using FilesResponse = std::vector<FileResponse>;

// The license directory's enabled and disabled files, oldest change first.
util::Result<FilesResponse> listFiles(const std::string& directory);
// The listing as a JSON array (timestamps in the local zone).
std::string toJson(const FilesResponse& files);

http::Middleware verifyHash(const Server& s);
void getFiles(Server& s, http::Request& req, http::Response& res);
void postEnableFile(Server& s, http::Request& req, http::Response& res);
void postDisableFile(Server& s, http::Request& req, http::Response& res);
void postDestroyFile(Server& s, http::Request& req, http::Response& res);

}  // namespace kivo::api
