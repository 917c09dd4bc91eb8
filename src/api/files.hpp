// The license file history: listing with digests, enable/disable/retire.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "api/http.hpp"
#include "util/result.hpp"

namespace kivo::api {

class Server;

struct FileResponse {
  std::string Name;
  std::string Hash;  // lower-case hex SHA-256
  bool Enabled = false;
  std::chrono::system_clock::time_point Timestamp;
};
using FilesResponse = std::vector<FileResponse>;

util::Result<FilesResponse> listFiles(const std::string& directory);
util::Result<std::array<unsigned char, 32>> hashFile(const std::string& path);
util::Error enableFile(const std::string& path);
util::Error disableFile(const std::string& path);
util::Error destroyFile(const std::string& path);
// The listing as a JSON array (timestamps in the local zone).
std::string toJson(const FilesResponse& files);

Middleware verifyHash(const Server& s);
void getFiles(Server& s, Request& req, Response& res);
void postEnableFile(Server& s, Request& req, Response& res);
void postDisableFile(Server& s, Request& req, Response& res);
void postDestroyFile(Server& s, Request& req, Response& res);

}  // namespace kivo::api
