/*
 * Answers the requests about notices and ties the notifier to the rest of the service. Each of the
 * three handlers first asks notifierOf for the notifier and ends there when the run has none.
 * Reading and saving share settingsAnswer, so a client that saves gets back the same shape it
 * reads. In the other direction, observationOf gathers the facts the rules judge, reportDelivery
 * builds the callback that prints an attempt and records it, and writeNotificationMetrics turns
 * the notifier's counters into samples.
 */
#include "api/notifications.hpp"

#include <cstdio>

#include "api/activity.hpp"
#include "api/server.hpp"
#include "rlm/rlm.hpp"
#include "store/store.hpp"
#include "util/json_writer.hpp"
#include "util/prometheus.hpp"

namespace kivo::api {

namespace {

void writeDelivery(util::JsonWriter& w, const notify::Delivery& d) {
  w.beginObject().key("channel").string(d.channel).key("target").string(d.target);
  w.key("event").string(d.event).key("state").string(d.state);
  w.key("at").string(util::rfc3339(d.at)).key("attempt").number(d.attempt);
  w.key("outcome").string(d.outcome).key("reason").string(d.reason);
  w.key("retrying").boolean(!d.final).endObject();
}

std::string settingsAnswer(const notify::Notifier& n) {
  util::JsonWriter w;
  w.beginObject().key("settings").raw(notify::toJson(n.settings(), notify::Secrets::AsSet));
  w.key("firing").beginArray();
  for (const auto& e : n.firing()) {
    w.beginObject().key("event").string(e.event).key("summary").string(e.summary);
    w.key("since").string(util::rfc3339(e.since));
    // An event without a last sending time answers its start time instead, so the field is present
    // in each row.
    w.key("last_sent").string(util::rfc3339(e.lastSent.value_or(e.since))).endObject();
  }
  w.endArray().key("deliveries").beginArray();
  for (const auto& d : n.recent()) writeDelivery(w, d);
  w.endArray();
  const auto c = n.counts();
  w.key("queued").number(static_cast<std::int64_t>(c.queued));
  w.key("dropped").number(static_cast<std::int64_t>(c.dropped)).endObject();
  return w.take();
}

// On null the 404 is already in `res`, so the caller only has to return.
notify::Notifier* notifierOf(Server& s, http::Response& res) {
  notify::Notifier* n = s.installation().notifier;
  if (!n) res.error(404, "notifications are not available in this run");
  return n;
}

}  // namespace

void getNotifications(Server& s, http::Request&, http::Response& res) {
  if (auto* n = notifierOf(s, res)) res.json(settingsAnswer(*n));
}

void putNotifications(Server& s, http::Request& req, http::Response& res) {
  notify::Notifier* n = notifierOf(s, res);
  if (!n) return;
  auto body = http::readBody(*req.body, kMaxNotificationSettingsBytes);
  if (!body) {
    res.error(400, body.error().message());
    return;
  }
  // Nothing is replaced until the whole body has parsed, so a 400 leaves the settings in force as
  // they were.
  auto settings = notify::parseSettings(*body, n->settings());
  if (!settings) {
    res.error(400, settings.error().message());
    return;
  }
  if (util::Error e = n->replaceSettings(std::move(*settings))) {
    res.error(500, util::wrap("save the notification settings", e).message());
    return;
  }
  // Built from the notifier again, so the client sees the settings now held rather than an echo of
  // its body.
  res.json(settingsAnswer(*n));
}

void postNotificationsTest(Server& s, http::Request& req, http::Response& res) {
  notify::Notifier* n = notifierOf(s, res);
  if (!n) return;
  auto sent = n->sendTest(req.stop);
  if (!sent) {
    res.error(409, sent.error().message());
    return;
  }
  // Success with an empty list means that no channel was tried; it is answered as an error, not as
  // an empty result.
  if (sent->empty()) {
    res.error(400, "no channel is set up: add an e-mail relay or a webhook first");
    return;
  }
  util::JsonWriter w;
  w.beginObject().key("results").beginArray();
  for (const auto& d : *sent) writeDelivery(w, d);
  w.endArray().endObject();
  res.json(w.take());
}

notify::Observation observationOf(Server& s, const rlm::RLMStatus& status) {
  notify::Observation o;
  // Rounded down to whole seconds: 12:00:05.9 becomes 12:00:05.
  o.at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  o.status = status;
  const rlm::ServerState state = s.rlm().state();
  o.serverRunning = state.running;
  // Without an exit on record, or below without a store, the field keeps the default that
  // Observation gives it.
  if (state.lastExit) o.lastExitStatus = state.lastExit->waitStatus;
  if (store::Store* st = s.store()) o.historyFailing = st->failing();
  o.guessing = s.logins().everyoneWaiting(LoginThrottle::Clock::now());
  return o;
}

std::function<void(const notify::Delivery&)> reportDelivery(store::Store* store) {
  // The raw pointer is captured, so a store that is given must outlive the returned function.
  return [store](const notify::Delivery& d) {
    std::printf("notify %s %s %s %s%s%s\n", d.channel.c_str(), d.event.c_str(), d.state.c_str(),
                d.outcome.c_str(), d.reason.empty() ? "" : ": ", d.reason.c_str());
    // Output to a pipe or file is usually buffered in blocks; the flush makes each line show at
    // once.
    std::fflush(stdout);
    if (store) recordDelivery(*store, d);
  };
}

void recordDelivery(store::Activity& trail, const notify::Delivery& d) {
  store::Event e;
  e.action = "notify";
  // Channel "webhook", event "down" and target "ops" give "webhook down ops"; an empty target
  // leaves no trailing blank.
  e.target = d.channel + " " + d.event + (d.target.empty() ? "" : " " + d.target);
  e.outcome = d.outcome;
  e.reason = d.reason.substr(0, 255);
  trail.record(e);
}

void writeNotificationMetrics(util::MetricsWriter& w, const notify::Notifier& n) {
  // One copy of the counters serves all three families below.
  const auto c = n.counts();
  w.family("kivo_notifications_sent_total", util::MetricType::Counter,
           "Notices handed to a channel since kivo started, by channel.");
  // The channels are listed here rather than taken from the map, so one with no entry yet still
  // gets a sample of 0.
  for (const char* ch : {"email", "webhook"}) {
    const auto it = c.sent.find(ch);
    w.sample({{"channel", ch}}, static_cast<std::int64_t>(it == c.sent.end() ? 0 : it->second));
  }
  w.family("kivo_notifications_failed_total", util::MetricType::Counter,
           "Attempts to hand a notice to a channel that failed, by channel (each retry counts).");
  for (const char* ch : {"email", "webhook"}) {
    const auto it = c.failed.find(ch);
    w.sample({{"channel", ch}}, static_cast<std::int64_t>(it == c.failed.end() ? 0 : it->second));
  }
  w.family("kivo_notifications_dropped_total", util::MetricType::Counter,
           "Notices dropped unsent because the queue was full.");
  w.sample({}, static_cast<std::int64_t>(c.dropped));
}

}  // namespace kivo::api
