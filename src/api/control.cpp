#include "api/control.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/activity.hpp"
#include "api/server.hpp"
#include "http/multipart.hpp"
#include "notify/notifier.hpp"
#include "rlm/license_dir.hpp"
#include "rlm/license_text.hpp"
#include "rlm/rlm.hpp"
#include "rlm/status.hpp"
#include "store/store.hpp"
#include "util/json_writer.hpp"

namespace kivo::api {

namespace {

// How an upload appears in the activity trail: the name it was stored under
// and its SHA-256, which the history lists beside it.
std::string activityTarget(const std::string& storedPath, const rlm::Digest& digest,
                           std::string_view uploadedAs) {
  return uploadTarget(UploadTarget{storedPath.substr(storedPath.rfind('/') + 1),
                                   util::toHex(digest), std::string(uploadedAs)});
}

// The file part of an upload, written into a draft in the license directory
// as the form is read.
class DraftTarget final : public http::FormFileTarget {
 public:
  explicit DraftTarget(std::string dir) : dir_(std::move(dir)) {}
  util::Error begin(const std::string&) override {
    auto draft = rlm::LicenseDraft::create(dir_, rlm::Content::License);
    if (!draft) return diskFailure(draft.error());
    draft_ = std::move(*draft);
    return {};
  }
  util::Error write(std::string_view piece) override {
    if (util::Error e = draft_->write(piece)) return diskFailure(e);
    return {};
  }
  rlm::LicenseDraft* draft() const { return draft_.get(); }
  // Whether the form failed because the draft did, not the form itself.
  bool diskFailed() const { return diskFailed_; }

 private:
  util::Error diskFailure(util::Error e) {
    diskFailed_ = true;
    return e;
  }

  std::string dir_;
  std::unique_ptr<rlm::LicenseDraft> draft_;
  bool diskFailed_ = false;
};

// An upload's body as it arrives (see licenseUploadSink).
class LicenseUpload final : public http::BodySink {
 public:
  LicenseUpload(std::string dir, std::string_view contentType)
      : target_(std::move(dir)), reader_(contentType, "file", target_, limits()) {}

  util::Error write(std::string_view block) override { return keep(reader_.feed(block)); }
  util::Error finish() override {
    auto form = reader_.finish();
    if (!form) return keep(form.error());
    form_ = std::move(*form);
    return {};
  }

  // The whole form, or why it could not be read.
  const util::Error& failure() const { return failure_; }
  const http::MultipartForm& form() const { return form_; }
  const DraftTarget& target() const { return target_; }

 private:
  static http::MultipartLimits limits() {
    http::MultipartLimits limits;
    limits.maxFileBytes = kMaxLicenseFileBytes;
    return limits;
  }
  util::Error keep(util::Error e) {
    if (e && !failure_) failure_ = e;
    return e;
  }

  DraftTarget target_;
  http::MultipartFormReader reader_;
  util::Error failure_;
  http::MultipartForm form_;
};

#ifndef KIVO_VERSION
#define KIVO_VERSION "unknown"
#endif

void writeTime(util::JsonWriter& w, std::chrono::system_clock::time_point t) {
  w.string(util::rfc3339(std::chrono::floor<std::chrono::seconds>(t)));
}

// The console's status: the report with the appliance's own day.
std::string statusJson(Server& s, const rlm::RLMStatus& status) {
  util::JsonWriter w;
  w.beginObject().key("auth_required").boolean(s.requireAuth());
  // Expiry and support dates are days of the appliance's calendar; the
  // console compares them with this one, not with its own clock.
  w.key("today").string(rlm::dayText(rlm::calendarDay(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()))));
  rlm::writeMembers(w, status);
  w.endObject();
  return w.take();
}

}  // namespace

void getStatus(Server& s, http::Request& req, http::Response& res) {
  if (!req.mayBlock) {
    // On the I/O thread: a stopped license server's report, already seen
    // by a run since the last change, is answered at once; anything else
    // goes to the pool.
    const std::optional<rlm::RLMStatus> stopped = s.rlm().statusRuns().stoppedNow();
    if (stopped)
      res.json(statusJson(s, *stopped));
    else
      res.toPool();
    return;
  }
  // The status comes from the run in flight or the next one; the
  // connection waits for it without a thread, and answers 504 when it has
  // not come kStatusTimeLimit after the request arrived.
  res.error(504, rlm::statusTimedOut().message());
  const http::LaterAnswer answer = res.later(rlm::kStatusTimeLimit);
  s.rlm().statusRuns().get(
      [&s, answer](const util::Result<rlm::RLMStatus>& status) {
        http::Response out;
        if (!status) {
          // A stuck utility is not a failure of this server: the client may try again.
          const bool stuck = status.error().kind() == util::ErrorKind::TimedOut;
          out.error(stuck ? 504 : 500, status.error().message());
          answer(std::move(out));
          return;
        }
        out.json(statusJson(s, *status));
        answer(std::move(out));
        // On the thread that ran the utility, which may block on the store.
        if (s.installation().statusSeen) s.installation().statusSeen(*status);
      },
      answer.abandoned());
}

void getServer(Server& s, http::Request&, http::Response& res) {
  const rlm::ServerState state = s.rlm().state();
  util::JsonWriter w;
  w.beginObject().key("running").boolean(state.running);
  w.key("started_at");
  if (state.startedAt) {
    writeTime(w, *state.startedAt);
  } else {
    w.null();
  }
  w.key("last_exit");
  if (state.lastExit) {
    const int ws = state.lastExit->waitStatus;
    w.beginObject().key("status");
    if (WIFEXITED(ws)) {
      w.number(WEXITSTATUS(ws));
    } else {
      // Ended by a signal: no exit status, the signal instead.
      w.null().key("signal").number(WIFSIGNALED(ws) ? WTERMSIG(ws) : 0);
    }
    writeTime(w.key("at"), state.lastExit->at);
    w.endObject();
  } else {
    w.null();
  }
  w.key("version").string(KIVO_VERSION);
  // The zone of the calendar the status's "today" is a day of, so the
  // console shows the appliance's days wherever it is opened.
  w.key("time_zone");
  if (auto zone = rlm::calendarZone()) {
    w.string(*zone);
  } else {
    w.null();
  }
  // 0: nothing is being recorded, which the usage view says plainly.
  w.key("sample_interval_seconds")
      .number(s.store() ? s.installation().sampleInterval.count() : std::int64_t{0});
  w.key("uptime_seconds");
  if (state.running && state.startedAt) {
    const auto up = std::chrono::system_clock::now() - *state.startedAt;
    w.number(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(up).count()));
  } else {
    w.null();
  }
  w.endObject();
  res.json(w.take());
}

void getLog(Server& s, http::Request&, http::Response& res) {
  res.setHeader("Content-Type", "text/plain");
  // Readers share one unchanging text until the server writes again.
  auto text = s.rlm().Log().snapshot();
  res.fixedBody = *text;
  res.bodyOwner = std::move(text);
}

namespace {

// Why a license server's end means that its start failed; nothing for an
// end as asked (status 0) or by our own SIGKILL (a stop or kivo's end).
std::optional<std::string> failedStart(int waitStatus) {
  if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) != 0)
    return "the license server exited with status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) != SIGKILL)
    return "the license server was ended by signal " + std::to_string(WTERMSIG(waitStatus));
  return std::nullopt;
}

// One start through the API: its trail row is written when it is answered,
// unless the server has already failed by then; a failure learnt later
// corrects that row.
struct StartWatch {
  std::mutex mu;  // guards the rest; held while the row is written
  bool answered = false;
  std::optional<std::string> failure;  // learnt before the answer
  store::Event row;
};

}  // namespace

void postStartup(Server& s, http::Request& req, http::Response& res) {
  auto watch = std::make_shared<StartWatch>();
  // No request context: the license server outlives the request that starts it.
  auto onEnd = [watch, link = s.trailLink()](const rlm::ExitRecord& end,
                                             std::chrono::system_clock::time_point startedAt) {
    if (end.at - startedAt > kEarlyEnd) return;
    auto why = failedStart(end.waitStatus);
    if (!why) return;
    std::lock_guard lk(watch->mu);
    if (!watch->answered) {
      watch->failure = std::move(why);
      return;
    }
    std::lock_guard trail(link->mu);
    if (link->store) link->store->correctOutcome(watch->row, "failed", *why);
  };
  if (auto err = s.rlm().Start(std::move(onEnd))) {
    res.error(500, err.message());
    return;
  }
  if (auto* n = s.installation().notifier) n->administratorStopped(false);
  std::lock_guard lk(watch->mu);
  if (watch->failure) {
    res.error(500, *watch->failure);
    return;
  }
  res.text("sent startup command");
  req.params.emplace_back(kActivityRecorded, "yes");
  watch->row = activityEvent("startup", req, res);
  watch->answered = true;
  if (s.store()) s.store()->record(watch->row);
}

void postShutdown(Server& s, http::Request& req, http::Response& res) {
  if (auto err = s.rlm().Shutdown(req.stop)) {
    res.error(500, err.message());
    return;
  }
  if (auto* n = s.installation().notifier) n->administratorStopped(true);
  res.text("sent shutdown command");
}

void postReread(Server& s, http::Request& req, http::Response& res) {
  auto run = rlm::Reread(req.stop, s.installation().paths);
  s.rlm().statusRuns().changed();
  if (run.error) {
    res.error(500, run.error.message());
    return;
  }
  res.text(run.output);
}

std::unique_ptr<http::BodySink> licenseUploadSink(const std::string& licenseDir,
                                                  const http::Request& req) {
  return std::make_unique<LicenseUpload>(licenseDir, req.header("Content-Type"));
}

void postLicenses(Server& s, http::Request& req, http::Response& res) {
  // The whole body has been read into the route's sink: the file part is in
  // an unnamed file of the license directory, which is named below only if
  // the form was whole. Otherwise it goes with the sink, leaving nothing.
  const auto* upload = dynamic_cast<const LicenseUpload*>(req.sink);
  if (!upload) {
    res.error(500, "upload: the body was not received");
    return;
  }
  if (const util::Error& e = upload->failure()) {
    if (e.code() == EFBIG) {
      res.error(413, "license file too large");
      return;
    }
    res.error(upload->target().diskFailed() ? 500 : 400, e.message());
    return;
  }
  const auto& file = upload->form().file;
  rlm::LicenseDraft* draft = upload->target().draft();
  if (!file || !draft) {
    res.error(400, "http: no such file");
    return;
  }
  const std::string_view name = file->filename;
  const std::string_view uploadedAs = name.substr(name.rfind('/') + 1);
  // A second copy of a file already there would count its seats twice.
  auto stored = rlm::AddLicense(req.stop, *draft, rlm::Duplicates::Refuse);
  if (!stored) {
    // The trail names the file that was refused, as the client named it.
    req.params.emplace_back(kActivityTarget, uploadedAs);
    const util::Error& e = stored.error();
    if (e.code() == rlm::kNotALicense) {
      res.error(400, rlm::notALicense(uploadedAs.empty() ? "the file" : uploadedAs, e.message()));
      return;
    }
    res.error(e.code() == EEXIST ? 409 : 500, e.message());
    return;
  }
  req.params.emplace_back(kActivityTarget, activityTarget(*stored, draft->digest(), uploadedAs));
  res.text("Added license file: ");
  res.text(uploadedAs);
  res.text("\n");
  rereadAfter(s, req, res);
}

void rereadAfter(Server& s, http::Request& req, http::Response& res) {
  // The answer has begun: a failed reread is reported in its body, and the
  // action stands.
  auto run = rlm::Reread(req.stop, s.installation().paths);
  s.rlm().statusRuns().changed();
  res.setHeader("X-Kivo-Reread", run.error ? "failed" : "ok");
  if (run.error) {
    res.text("The license pool was not reread: ");
    res.text(run.error.message());
    res.text("\n");
    return;
  }
  res.text(run.output);
}

}  // namespace kivo::api
