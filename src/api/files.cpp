// Placeholder until the license file history lands.
#include "api/files.hpp"

namespace kivo::api {

Result<FilesResponse> listFiles(const std::string&) { return Error("not implemented"); }
Result<std::array<unsigned char, 32>> hashFile(const std::string&) { return Error("not implemented"); }
Error enableFile(const std::string&) { return Error("not implemented"); }
Error disableFile(const std::string&) { return Error("not implemented"); }
Error destroyFile(const std::string&) { return Error("not implemented"); }
Middleware verifyHash(const Server&) { return [](Handler next) { return next; }; }
void getFiles(Server&, Request&, Response& res) { res.error(501, "not implemented"); }
void postEnableFile(Server&, Request&, Response& res) { res.error(501, "not implemented"); }
void postDisableFile(Server&, Request&, Response& res) { res.error(501, "not implemented"); }
void postDestroyFile(Server&, Request&, Response& res) { res.error(501, "not implemented"); }

}  // namespace kivo::api
