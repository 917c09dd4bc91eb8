#include "api/activity.hpp"

#include <optional>

#include "api/query.hpp"
#include "api/server.hpp"
#include "store/store.hpp"
#include "util/json_writer.hpp"

namespace kivo::api {

namespace {

// A login says why it was turned away; other actions only whether they
// were done.
std::string outcomeOf(std::string_view action, unsigned status) {
  if (status < 400) return "ok";
  if (action == "login") return status == 429 ? "throttled" : "refused";
  return status == 401 || status == 403 ? "refused" : "failed";
}

}  // namespace

// An IPv4 client of a dual-stack listener arrives as ::ffff:a.b.c.d; the
// trail names it as administrators know it.
std::string activityAddress(const http::Request& req) {
  constexpr std::string_view kMapped = "::ffff:";
  const std::string_view a = req.remoteAddress;
  if (a.starts_with(kMapped) && a.find('.') != std::string_view::npos)
    return std::string(a.substr(kMapped.size()));
  return std::string(a);
}

namespace {

// The reason a trail row gives: what the handler named, else the first line
// of the plain-text error the client was answered with, bounded so that a
// long message cannot grow the row.
std::string reasonOf(const http::Request& req, const http::Response& res) {
  constexpr std::size_t kReasonLimit = 255;
  if (res.status < 400) return {};
  std::string_view why = req.param(kActivityReason);
  if (why.empty()) why = res.body;
  why = why.substr(0, why.find('\n'));
  if (why.size() > kReasonLimit) why = why.substr(0, kReasonLimit);
  return std::string(why);
}

}  // namespace

std::string uploadTarget(const UploadTarget& t) {
  std::string target = t.stored;
  if (!t.sha256.empty()) target += " sha256:" + t.sha256;
  if (!t.uploadedAs.empty()) target += " from " + t.uploadedAs;
  return target;
}

std::optional<UploadTarget> parseUploadTarget(std::string_view target) {
  // Stored names and digests hold no spaces; an uploaded name may, so it
  // comes last.
  constexpr std::string_view kDigest = " sha256:", kFrom = " from ";
  const auto digest = target.find(kDigest);
  if (digest == std::string_view::npos) return std::nullopt;
  UploadTarget t{std::string(target.substr(0, digest)), {}, {}};
  std::string_view rest = target.substr(digest + kDigest.size());
  const auto from = rest.find(kFrom);
  t.sha256 = rest.substr(0, from);
  if (from != std::string_view::npos) t.uploadedAs = rest.substr(from + kFrom.size());
  return t;
}

http::Handler recorded(Server& s, std::string_view action, http::Handler handler) {
  return [&s, action = std::string(action), handler = std::move(handler)](http::Request& req,
                                                                          http::Response& res) {
    handler(req, res);
    if (!s.store()) return;
    std::string target(req.param(kActivityTarget));
    if (target.empty()) target = req.param("id");
    std::string done(req.param(kActivityAction));
    if (done.empty()) done = action;
    const std::string outcome = outcomeOf(done, res.status);
    s.store()->record({activityAddress(req), std::move(done), std::move(target), outcome,
                       std::string(req.param(kActivityUser)), reasonOf(req, res)});
  };
}

void getActivity(Server& s, http::Request& req, http::Response& res) {
  std::int64_t limit = kDefaultActivityLimit;
  std::optional<std::int64_t> before;
  auto limitText = queryValue(req.query, "limit");
  auto beforeText = queryValue(req.query, "before");
  if (!limitText || !beforeText) {
    res.error(400, (!limitText ? limitText.error() : beforeText.error()).message());
    return;
  }
  if (*limitText) {
    auto n = parseCount(**limitText);
    if (!n || *n < 1 || *n > kMaxActivityLimit) {
      res.error(400, "limit must be a number from 1 to " + std::to_string(kMaxActivityLimit));
      return;
    }
    limit = *n;
  }
  if (*beforeText) {
    before = parseCount(**beforeText);
    if (!before) {
      res.error(400, "before must be an event id");
      return;
    }
  }
  if (!s.store()) {
    res.error(503, "the activity trail is not kept");
    return;
  }
  auto events = s.store()->activity(limit, before);
  if (!events) {
    res.error(503, "the activity trail is not available: " + events.error().message());
    return;
  }
  util::JsonWriter w;
  w.beginObject().key("events").beginArray();
  for (const store::EventRecord& e : *events) {
    w.beginObject();
    w.key("id").number(e.id);
    w.key("timestamp").string(util::rfc3339(e.timestamp));
    w.key("address").string(e.address);
    w.key("action").string(e.action);
    w.key("target").string(e.target);
    w.key("outcome").string(e.outcome);
    w.key("count").number(e.count);
    w.key("user").string(e.user);
    w.key("reason").string(e.reason);
    w.endObject();
  }
  w.endArray().endObject();
  res.json(w.take());
}

}  // namespace kivo::api
