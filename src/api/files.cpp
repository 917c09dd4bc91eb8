#include "api/files.hpp"

#include <ctime>
#include <map>
#include <utility>

#include "api/activity.hpp"
#include "api/control.hpp"
#include "api/server.hpp"
#include "http/json_request.hpp"
#include "rlm/license_dir.hpp"
#include "store/store.hpp"
#include "util/json_writer.hpp"
#include "util/sha256.hpp"

namespace kivo::api {

namespace {

// The route parameter under which verifyHash leaves the file it checked.
constexpr std::string_view kVerifiedPath = "verified_path";

std::string timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return util::rfc3339(util::SysSeconds(secs.time_since_epoch()), static_cast<std::int32_t>(nanos),
                       static_cast<std::int32_t>(tm.tm_gmtoff));
}

// Renames the verified file into its new state and has the license server
// reread, so the action and the reread it needs are one row of the trail.
void runAction(Server& s, http::Request& req, http::Response& res, rlm::LicenseState to) {
  const std::string_view path = req.param(kVerifiedPath);
  if (path.empty()) {
    res.error(500, "unable to decode filename from context");
    return;
  }
  // Copies: adding to the request's parameters may move the one `path` views.
  const std::string file(path);
  const std::string name = file.substr(file.rfind('/') + 1);
  req.params.emplace_back(kActivityTarget, name);
  if (auto err = rlm::setLicenseState(file, to)) {
    res.error(500, err.message());
    return;
  }
  const std::string_view done = to == rlm::LicenseState::Enabled    ? "Enabled"
                                : to == rlm::LicenseState::Disabled ? "Disabled"
                                                                    : "Retired";
  res.text(done);
  res.text(" license file: ");
  res.text(std::string_view(name).substr(0, name.size() - rlm::extensionOf(name).size()));
  res.text("\n");
  rereadAfter(s, req, res);
}

// The trail remembers the name each upload came under; a file is matched by
// its stored name and its bytes, so a name given to other bytes is never
// shown. Without the store the listing simply goes without.
void nameUploads(store::Store* store, FilesResponse& files) {
  if (!store || files.empty()) return;
  auto targets = store->targetsOf("upload");
  if (!targets) return;
  std::map<std::pair<std::string, std::string>, std::string> names;
  for (const auto& target : *targets) {
    auto t = parseUploadTarget(target);
    if (t && !t->uploadedAs.empty())
      names[{std::move(t->stored), std::move(t->sha256)}] = std::move(t->uploadedAs);
  }
  for (auto& f : files) {
    auto it = names.find({f.Name + ".lic", f.Hash});
    if (it != names.end()) f.uploadedAs = it->second;
  }
}

}  // namespace

util::Result<FilesResponse> listFiles(const std::string& directory) {
  auto files = rlm::listLicenseFiles(directory);
  if (!files) return files.error();
  FilesResponse list;
  list.reserve(files->size());
  for (auto& f : *files)
    list.push_back(FileResponse{std::move(f.id), std::move(f.hash), f.enabled, f.modified, {}});
  return list;
}

std::string toJson(const FilesResponse& files) {
  util::JsonWriter w;
  w.reserve(files.size() * 140 + 2);
  w.beginArray();
  for (const auto& f : files) {
    w.beginObject()
        .key("name")
        .string(f.Name)
        .key("hash")
        .string(f.Hash)
        .key("enabled")
        .boolean(f.Enabled)
        .key("timestamp")
        .string(timestamp(f.Timestamp));
    if (!f.uploadedAs.empty()) w.key("uploaded_as").string(f.uploadedAs);
    w.endObject();
  }
  w.endArray();
  return w.take();
}

void getFiles(Server& s, http::Request&, http::Response& res) {
  auto list = listFiles(s.installation().paths.licenseDir);
  if (!list) {
    res.error(400, "error reading license directory: " + list.error().message());
    return;
  }
  nameUploads(s.store(), *list);
  res.json(toJson(*list));
}

http::Middleware verifyHash(const Server& s) {
  return [&s](http::Handler next) -> http::Handler {
    return [&s, next = std::move(next)](http::Request& req, http::Response& res) {
      // The id is the raw path segment; it is never percent-decoded, so an
      // encoded "../" stays a harmless file name.
      const std::string id(req.param("id"));
      auto body = http::JsonObject::fromBody(*req.body);
      std::string hash;
      bool enabled = false;
      if (!body || body->getString("hash", hash) || body->getBool("enabled", enabled)) {
        res.error(400, "unable to parse request");
        return;
      }
      if (id.empty() || hash.empty()) {
        res.error(400, "please submit both an id and a hash: (got " + id + ", " + hash + ")");
        return;
      }
      // The license server's own file is never listed, so no action may
      // touch it either.
      if (id == rlm::kServerLicenseId) {
        res.error(404, "requested file not found");
        return;
      }
      if (id == "." || id == ".." ||
          id.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
        res.error(400, "filename and hash do not match any files");
        return;
      }
      std::string path =
          rlm::licensePath(s.installation().paths.licenseDir, id,
                           enabled ? rlm::LicenseState::Enabled : rlm::LicenseState::Disabled);
      auto digest = rlm::hashFile(path);
      if (!digest) {
        if (digest.error().kind() == util::ErrorKind::NotFound)
          res.error(404, "requested file not found");
        else
          res.error(500, "error computing hash: " + digest.error().message());
        return;
      }
      if (util::toHex(*digest) != hash) {
        res.error(400, "filename and hash do not match any files");
        return;
      }
      req.params.emplace_back(kVerifiedPath, std::move(path));
      next(req, res);
    };
  };
}

void postEnableFile(Server& s, http::Request& req, http::Response& res) {
  runAction(s, req, res, rlm::LicenseState::Enabled);
}
void postDisableFile(Server& s, http::Request& req, http::Response& res) {
  runAction(s, req, res, rlm::LicenseState::Disabled);
}
void postDestroyFile(Server& s, http::Request& req, http::Response& res) {
  runAction(s, req, res, rlm::LicenseState::Destroyed);
}

}  // namespace kivo::api
