#include "api/control.hpp"

#include <cerrno>
#include <cstdint>

#include "api/activity.hpp"
#include "api/server.hpp"
#include "http/multipart.hpp"
#include "rlm/license_dir.hpp"
#include "rlm/rlm.hpp"
#include "util/json_writer.hpp"

namespace kivo::api {

namespace {

// A license file is text of a few kilobytes; this leaves ample room for a
// large one while keeping uploads from filling the license directory.
constexpr std::uint64_t kMaxLicenseFileBytes = std::uint64_t{8} << 20;

// How an upload appears in the activity trail: the name it was stored under
// and its SHA-256, which the history lists beside it.
std::string activityTarget(const std::string& storedPath) {
  std::string target = storedPath.substr(storedPath.rfind('/') + 1);
  if (auto digest = rlm::hashFile(storedPath)) target += " sha256:" + util::toHex(*digest);
  return target;
}

}  // namespace

void getStatus(Server& s, http::Request& req, http::Response& res) {
  auto status = s.rlm().Status(req.stop);
  if (!status) {
    res.error(500, status.error().message());
    return;
  }
  util::JsonWriter w;
  w.beginObject().key("auth_required").boolean(s.requireAuth());
  rlm::writeMembers(w, *status);
  w.endObject();
  res.json(w.take());
  if (s.installation().statusSeen) s.installation().statusSeen(*status);
}

void getLog(Server& s, http::Request&, http::Response& res) {
  res.setHeader("Content-Type", "text/plain");
  // Readers share one unchanging text until the server writes again.
  auto text = s.rlm().Log().snapshot();
  res.fixedBody = *text;
  res.bodyOwner = std::move(text);
}

void postStartup(Server& s, http::Request&, http::Response& res) {
  // No request context: the license server outlives the request that starts it.
  if (auto err = s.rlm().Start()) {
    res.error(500, err.message());
    return;
  }
  res.text("sent startup command");
}

void postShutdown(Server& s, http::Request& req, http::Response& res) {
  if (auto err = s.rlm().Shutdown(req.stop)) {
    res.error(500, err.message());
    return;
  }
  res.text("sent shutdown command");
}

void postReread(Server& s, http::Request& req, http::Response& res) {
  auto run = rlm::Reread(req.stop, s.installation().paths);
  if (run.error) {
    res.error(500, run.error.message());
    return;
  }
  res.text(run.output);
}

void postLicenses(Server& s, http::Request& req, http::Response& res) {
  // The whole body is received before anything is stored, so a client that
  // goes away mid-upload leaves no license file behind. The form (and its
  // temporary file) lives until this handler returns.
  http::MultipartLimits limits;
  limits.maxFileBytes = kMaxLicenseFileBytes;
  // Spilled content stays in the license directory's file system, unnamed:
  // a crash leaves nothing, and no other folder fills up.
  limits.tempDir = s.installation().paths.licenseDir;
  auto form = http::readMultipartForm(*req.body, req.header("Content-Type"), "file", limits);
  if (!form) {
    if (form.error().code() == EFBIG) {
      res.error(413, "license file too large");
      res.closeConnection = true;  // the rest of the body is not worth receiving
      return;
    }
    res.error(400, form.error().message());
    return;
  }
  if (!form->file) {
    res.error(400, "http: no such file");
    return;
  }
  const http::FormFile& file = *form->file;
  auto source = file.open();
  auto stored = rlm::AddLicense(req.stop, *source, s.installation().paths);
  if (!stored) {
    res.error(500, stored.error().message());
    return;
  }
  req.params.emplace_back(kActivityTarget, activityTarget(*stored));
  const std::string& name = file.filename();
  const auto slash = name.rfind('/');
  res.text("Added license file: ");
  res.text(slash == std::string::npos ? std::string_view(name)
                                      : std::string_view(name).substr(slash + 1));
  res.text("\n");
  // The answer has begun: a failed reread is reported in its body, and the
  // stored file stays.
  auto run = rlm::Reread(req.stop, s.installation().paths);
  if (run.error) {
    res.text(run.error.message());
    res.text("\n");
    return;
  }
  res.text(run.output);
}

}  // namespace kivo::api
