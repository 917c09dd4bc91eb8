#include "api/activity.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <vector>

#include "api/query.hpp"
#include "api/server.hpp"
#include "store/store.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"

namespace kivo::api {

namespace {

// A login says why it was turned away; other actions only whether they
// were done.
std::string outcomeOf(std::string_view action, unsigned status) {
  if (status < 400) return "ok";
  if (action == "login") return status == 429 ? "throttled" : "refused";
  return status == 401 || status == 403 ? "refused" : "failed";
}

// An IPv4 client of a dual-stack listener arrives as ::ffff:a.b.c.d; the
// trail names it as administrators know it.
std::string addressOf(const http::Request& req) {
  constexpr std::string_view kMapped = "::ffff:";
  const std::string_view a = req.remoteAddress;
  if (a.starts_with(kMapped) && a.find('.') != std::string_view::npos)
    return std::string(a.substr(kMapped.size()));
  return std::string(a);
}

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
    if (!s.store() || !req.param(kActivityRecorded).empty()) return;
    s.store()->record(activityEvent(action, req, res));
  };
}

store::Event activityEvent(std::string_view action, const http::Request& req,
                           const http::Response& res) {
  std::string target(req.param(kActivityTarget));
  if (target.empty()) target = req.param("id");
  return {addressOf(req),
          std::string(action),
          std::move(target),
          outcomeOf(action, res.status),
          std::string(req.param(kActivityUser)),
          reasonOf(req, res)};
}

namespace {

// What the trail records; a filter naming anything else is a mistake of
// the client's, not an empty answer.
constexpr std::string_view kActions[] = {"login",  "logout", "password", "startup", "shutdown",
                                         "reread", "upload", "enable",   "disable", "retire"};
constexpr std::string_view kOutcomes[] = {"ok", "refused", "throttled", "failed"};

template <std::size_t N>
bool oneOf(std::string_view v, const std::string_view (&known)[N]) {
  return std::find(std::begin(known), std::end(known), v) != std::end(known);
}

// The rows a query asks for, or nothing with the refusal in `res`.
std::optional<std::vector<store::EventRecord>> queryEvents(Server& s, const http::Request& req,
                                                           http::Response& res) {
  std::int64_t limit = kDefaultActivityLimit;
  std::optional<std::int64_t> before;
  store::EventFilter filter;
  auto limitText = queryValue(req.query, "limit");
  auto beforeText = queryValue(req.query, "before");
  auto actionText = queryValue(req.query, "action");
  auto outcomeText = queryValue(req.query, "outcome");
  for (const auto* v : {&limitText, &beforeText, &actionText, &outcomeText}) {
    if (!*v) {
      res.error(400, v->error().message());
      return std::nullopt;
    }
  }
  if (*limitText) {
    auto n = parseCount(**limitText);
    if (!n || *n < 1 || *n > kMaxActivityLimit) {
      res.error(400, "limit must be a number from 1 to " + std::to_string(kMaxActivityLimit));
      return std::nullopt;
    }
    limit = *n;
  }
  if (*beforeText) {
    before = parseCount(**beforeText);
    if (!before) {
      res.error(400, "before must be an event id");
      return std::nullopt;
    }
  }
  if (*actionText) {
    if (!oneOf(**actionText, kActions)) {
      res.error(400,
                "action must be one of login, logout, password, startup, shutdown, reread, "
                "upload, enable, disable, retire");
      return std::nullopt;
    }
    filter.action = **actionText;
  }
  if (*outcomeText) {
    if (!oneOf(**outcomeText, kOutcomes)) {
      res.error(400, "outcome must be one of ok, refused, throttled, failed");
      return std::nullopt;
    }
    filter.outcome = **outcomeText;
  }
  if (!s.store()) {
    res.error(503, "the activity trail is not kept");
    return std::nullopt;
  }
  auto events = s.store()->activity(limit, before, filter);
  if (!events) {
    res.error(503, "the activity trail is not available: " + events.error().message());
    return std::nullopt;
  }
  return std::move(*events);
}

}  // namespace

void getActivity(Server& s, http::Request& req, http::Response& res) {
  auto events = queryEvents(s, req, res);
  if (!events) return;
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

void getActivityCsv(Server& s, http::Request& req, http::Response& res) {
  auto events = queryEvents(s, req, res);
  if (!events) return;
  res.setHeader("Content-Type", "text/csv; charset=utf-8");
  res.setHeader("Content-Disposition", "attachment; filename=\"kivo-activity.csv\"");
  std::string& out = res.body;
  out = "id,timestamp,address,user,action,target,outcome,reason,count\r\n";
  for (const store::EventRecord& e : *events) {
    out += std::to_string(e.id);
    out += ',';
    out += util::rfc3339(e.timestamp);
    for (const std::string* field :
         {&e.address, &e.user, &e.action, &e.target, &e.outcome, &e.reason}) {
      out += ',';
      out += util::csvField(*field);
    }
    out += ',';
    out += std::to_string(e.count);
    out += "\r\n";
  }
}

}  // namespace kivo::api
