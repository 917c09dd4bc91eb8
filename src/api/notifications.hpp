// Notices over HTTP (GET/PUT /api/notifications, POST /api/notifications/test),
// and the glue that feeds the rules and reports each delivery.
#pragma once

#include <functional>

#include "http/http.hpp"
#include "notify/notifier.hpp"

namespace kivo::rlm {
struct RLMStatus;
}
namespace kivo::store {
class Activity;
class Store;
}  // namespace kivo::store
namespace kivo::util {
class MetricsWriter;
}

namespace kivo::api {

class Server;

// The settings object may carry a site's certificates.
inline constexpr std::size_t kMaxNotificationSettingsBytes = std::size_t{128} * 1024;

void getNotifications(Server& s, http::Request& req, http::Response& res);
void putNotifications(Server& s, http::Request& req, http::Response& res);
void postNotificationsTest(Server& s, http::Request& req, http::Response& res);

// What a sample shows the rules: the status with the license server's
// state, the history's and the sign-in throttle's.
notify::Observation observationOf(Server& s, const rlm::RLMStatus& status);

// Each attempt on standard output and, with a store, in the trail.
std::function<void(const notify::Delivery&)> reportDelivery(store::Store* store);
// One attempt's row in the trail, as the service records it (the shell's
// test notice records its own the same way).
void recordDelivery(store::Activity& trail, const notify::Delivery& d);

void writeNotificationMetrics(util::MetricsWriter& w, const notify::Notifier& n);

}  // namespace kivo::api
