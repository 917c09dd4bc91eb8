// The activity trail over HTTP (GET /api/activity) and the recording of the
// actions that land in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace kivo::api {

class Server;

inline constexpr std::int64_t kDefaultActivityLimit = 100;
inline constexpr std::int64_t kMaxActivityLimit = 1000;

// A handler that knows more about what it acted on than its route (the
// stored name of an upload) leaves it in the request under this name.
inline constexpr std::string_view kActivityTarget = "activity_target";

// The account a request acts as, left in the request by the session gate
// (and by a successful login); absent for a request without a session.
inline constexpr std::string_view kActivityUser = "activity_user";
// Why an action was refused or failed when its answer's text does not say
// it well enough for the trail; otherwise the error answer's text is used.
inline constexpr std::string_view kActivityReason = "activity_reason";

// A route whose action depends on its body (an account's role or password)
// names it here; otherwise the route's own action is recorded.
inline constexpr std::string_view kActivityAction = "activity_action";

void getActivity(Server& s, http::Request& req, http::Response& res);

// The client's address as the trail names it.
std::string activityAddress(const http::Request& req);

// An upload's target in the trail: "<stored name> sha256:<hex>", then
// " from <name it was uploaded under>" when the client gave one.
struct UploadTarget {
  std::string stored;  // e.g. "1718000000.lic"
  std::string sha256;  // lower-case hex
  std::string uploadedAs;
};
std::string uploadTarget(const UploadTarget& t);
std::optional<UploadTarget> parseUploadTarget(std::string_view target);

// `handler` with its action recorded in the trail once it has answered: the
// target from kActivityTarget or the route's {id}, the outcome from the
// answer's status, the account from kActivityUser, and for a refusal or a
// failure the reason from kActivityReason or the error answer's text.
http::Handler recorded(Server& s, std::string_view action, http::Handler handler);

}  // namespace kivo::api
