/*
 * Turns observations into notices and delivers them to the configured channels, with retries that
 * carry on after a restart. observe() runs the rules and queues one Pending per channel; pump(),
 * on the thread that runs sender_, sends what is due and sets retry_ for the rest. mu_ guards
 * settings, queue, counts and recent deliveries, rulesMu_ the rules; neither is held while a file
 * is written or a notice sent. The two save mutexes are taken before them, and new code must keep
 * that order.
 */
#include "notify/notifier.hpp"

#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>

#include "util/atomic_file.hpp"
#include "util/read_file.hpp"

namespace kivo::notify {

namespace net = boost::asio;
namespace bj = boost::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Where a webhook is, without its path: chat services put their token there.
std::string hostOf(const std::string& url) {
  const auto start = url.find("//");
  if (start == std::string::npos) return url;
  // Searching from start + 2 skips the two slashes, which would otherwise end the host at once.
  // "//me@hooks:8443/abc" gives "me@hooks:8443" here and "hooks:8443" after the step below.
  const auto end = url.find_first_of("/?#", start + 2);
  std::string host = url.substr(start + 2, end == std::string::npos ? end : end - start - 2);
  // user:password@ never reaches the trail.
  if (const auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  return host;
}

std::string recipients(const EmailSettings& e) {
  std::string out;
  for (const auto& r : e.to) out += (out.empty() ? "" : ",") + r;
  return out;
}

util::SysSeconds nowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

util::SysSeconds secondsAt(std::int64_t s) {
  return util::SysSeconds(std::chrono::seconds(s));
}

util::Result<NoticeState> stateNamed(std::string_view name) {
  for (NoticeState s : {NoticeState::Firing, NoticeState::Resolved})
    if (name == stateName(s)) return s;
  return util::Error("unknown notice state \"" + std::string(name) + "\"");
}

}  // namespace

// The work guard keeps sender_.run() from returning while nothing is queued.
Notifier::Notifier(NotifierOptions options)
    : options_(std::move(options)), work_(net::make_work_guard(sender_)), retry_(sender_) {}

util::Result<std::unique_ptr<Notifier>> Notifier::New(NotifierOptions options) {
  std::unique_ptr<Notifier> n(new Notifier(std::move(options)));
  // Damaged settings must not keep the license server unwatched for good:
  // the defaults hold until an administrator saves new ones.
  if (auto settings = loadSettings(n->options_.settingsPath)) {
    n->settings_ = std::move(*settings);
  } else {
    std::fprintf(stderr, "notifications: %s; no channel is set until they are saved again\n",
                 settings.error().message().c_str());
  }
  if (auto text = util::readFile(n->options_.statePath)) {
    if (auto state = RuleState::fromJson(*text)) {
      n->rules_ = std::move(*state);
      n->savedState_ = *text;
    } else {
      std::fprintf(stderr, "notifications: %s; starting afresh\n", state.error().message().c_str());
    }
  }
  // loadQueue() sets savedQueue_ without taking queueSaveMu_, so it has to run before the thread
  // starts, which saves the queue too.
  n->loadQueue();
  n->thread_ = std::thread([p = n.get()] { p->sender_.run(); });
  // Entries dropped as too old leave the file at once.
  n->saveQueue();
  net::post(n->sender_, [p = n.get()] { p->pump(); });
  return n;
}

Notifier::~Notifier() {
  // The order matters: the stop request ends a running transfer and pump()'s loop, then the thread
  // is joined, and only then is the queue saved, when that thread can no longer change it.
  stop_.request_stop();
  work_.reset();
  sender_.stop();
  if (thread_.joinable()) thread_.join();
  // A send cut short above went back to the queue; the next start tries it.
  saveQueue();
}

void Notifier::loadQueue() {
  if (options_.queuePath.empty()) return;
  auto text = util::readFile(options_.queuePath);
  if (!text) {  // none kept yet
    // Remembers the empty queue as saved, so no file is written until there is something to keep.
    savedQueue_ = queueJson();
    return;
  }
  savedQueue_ = *text;
  std::deque<Pending> loaded;
  try {
    const auto steadyNow = SteadyClock::now();
    const auto wallNow = std::chrono::system_clock::now();
    const bj::value v = bj::parse(*text);
    for (const bj::value& item : v.at("notices").as_array()) {
      const bj::object& o = item.as_object();
      Pending p;
      p.channel = bj::value_to<std::string>(o.at("channel"));
      if (p.channel != "email" && p.channel != "webhook")
        throw std::runtime_error("unknown channel \"" + p.channel + "\"");
      p.url = bj::value_to<std::string>(o.at("url"));
      p.attempts = o.at("attempts").to_number<std::int64_t>();
      p.firstAt = secondsAt(o.at("first_try").to_number<std::int64_t>());
      p.nextAt = secondsAt(o.at("next_try").to_number<std::int64_t>());
      const bj::object& n = o.at("notice").as_object();
      p.notice.event = bj::value_to<std::string>(n.at("event"));
      auto state = stateNamed(bj::value_to<std::string>(n.at("state")));
      if (!state) throw std::runtime_error(state.error().message());
      p.notice.state = *state;
      p.notice.at = secondsAt(n.at("at").to_number<std::int64_t>());
      p.notice.summary = bj::value_to<std::string>(n.at("summary"));
      for (const bj::value& d : n.at("details").as_array())
        p.notice.details.emplace_back(bj::value_to<std::string>(d.at(0)),
                                      bj::value_to<std::string>(d.at(1)));
      // Past its time it is given up as it would have been had kivo run on.
      if (wallNow - p.firstAt > options_.giveUpAfter) continue;
      // Steady clock values mean nothing to the next process, so the file holds wall times, turned
      // back here: first tried 10 minutes ago becomes steadyNow - 10 min, next due in 2 minutes
      // becomes steadyNow + 2 min. A next try already past comes out before steadyNow and is due
      // at once.
      p.firstTry =
          steadyNow - std::chrono::duration_cast<SteadyClock::duration>(wallNow - p.firstAt);
      p.nextTry = steadyNow + std::chrono::duration_cast<SteadyClock::duration>(p.nextAt - wallNow);
      loaded.push_back(std::move(p));
      if (loaded.size() > options_.maxQueued) loaded.pop_front();
    }
  } catch (const std::exception& e) {
    // A damaged file must not stop the service: it is kept for whoever
    // wants to look at it, and the queue starts empty.
    const std::string aside =
        options_.queuePath + ".corrupt-" + std::to_string(nowSeconds().time_since_epoch().count());
    std::error_code ec;
    std::filesystem::rename(options_.queuePath, aside, ec);
    const std::string where = ec ? "not set aside: " + ec.message() : "set aside as " + aside;
    std::fprintf(stderr, "notifications: queue file %s is damaged (%s); %s, starting empty\n",
                 options_.queuePath.c_str(), e.what(), where.c_str());
    // queueJson() never gives an empty text, so the save in New() sees a difference and writes a
    // fresh file.
    savedQueue_.clear();
    return;
  }
  std::lock_guard lock(mu_);
  queue_ = std::move(loaded);
}

std::string Notifier::queueJson() const {
  util::JsonWriter w;
  w.beginObject().key("version").number(1).key("notices").beginArray();
  auto write = [&w](const Pending& p) {
    w.beginObject().key("channel").string(p.channel).key("url").string(p.url);
    w.key("attempts").number(p.attempts);
    w.key("first_try").number(p.firstAt.time_since_epoch().count());
    w.key("next_try").number(p.nextAt.time_since_epoch().count());
    w.key("notice").beginObject().key("event").string(p.notice.event);
    w.key("state").string(stateName(p.notice.state));
    w.key("at").number(p.notice.at.time_since_epoch().count());
    w.key("summary").string(p.notice.summary).key("details").beginArray();
    for (const auto& [k, v] : p.notice.details) w.beginArray().string(k).string(v).endArray();
    w.endArray().endObject().endObject();
  };
  // The entry being sent is no longer in queue_. Writing it as well keeps it from being lost if
  // the process dies during the send, though it may then be sent twice.
  if (sending_) write(*sending_);
  for (const Pending& p : queue_) write(p);
  w.endArray().endObject();
  return w.take();
}

void Notifier::saveQueue() {
  if (options_.queuePath.empty()) return;
  // One save at a time, each of the queue as it is when that save begins,
  // so an older queue never lands after a newer one. The text is made under
  // mu_ (at most 256 short notices); the file is written outside it.
  std::lock_guard saving(queueSaveMu_);
  std::string json;
  {
    std::lock_guard lock(mu_);
    json = queueJson();
  }
  // savedQueue_ belongs to queueSaveMu_, not mu_, and is updated below only after a commit, so the
  // next save tries again after a failed one.
  if (json == savedQueue_) return;
  auto file = util::AtomicFile::create(folderOf(options_.queuePath), "notifications-queue", 0600);
  util::Error e = file ? file->write(json) : file.error();
  if (!e) e = file->commit(options_.queuePath);
  if (e) {
    std::fprintf(stderr, "notifications: keep queue: %s\n", e.message().c_str());
    return;
  }
  savedQueue_ = std::move(json);
}

void Notifier::observe(Observation o) {
  const RuleSettings rules = settings().rules;
  {
    std::lock_guard lock(mu_);
    o.stoppedByAdministrator = o.stoppedByAdministrator || adminStopped_;
  }
  std::vector<Notice> notices;
  {
    std::lock_guard lock(rulesMu_);
    notices = rules_.evaluate(o, rules);
  }
  saveState();
  for (const Notice& n : notices) enqueue(n);
}

void Notifier::saveState() {
  // One save at a time, each of the newest state: two samples handed over
  // at once never leave the older state on disk.
  std::lock_guard saving(saveMu_);
  std::string json;
  {
    std::lock_guard lock(rulesMu_);
    json = rules_.toJson();
    // An unchanged state is not written again. The text is made under rulesMu_ but written outside
    // it, so another observe() can evaluate without waiting for the disk.
    if (json == savedState_) return;
  }
  auto file = util::AtomicFile::create(folderOf(options_.statePath), "notifications-state", 0600);
  util::Error e = file ? file->write(json) : file.error();
  if (!e) e = file->commit(options_.statePath);
  if (e) {
    std::fprintf(stderr, "notifications: keep state: %s\n", e.message().c_str());
    return;
  }
  std::lock_guard lock(rulesMu_);
  savedState_ = json;
}

void Notifier::enqueue(const Notice& n) {
  {
    std::lock_guard lock(mu_);
    const auto now = SteadyClock::now();
    const auto wallNow = nowSeconds();
    auto add = [&](std::string channel, std::string url) {
      // A full queue loses its oldest entry to the new one, for each channel in turn: at the
      // limit, a notice for e-mail and two webhooks pushes out three.
      if (queue_.size() >= options_.maxQueued) {
        queue_.pop_front();
        ++counts_.dropped;
      }
      queue_.push_back(
          Pending{n, std::move(channel), std::move(url), 0, now, now, wallNow, wallNow});
    };
    if (settings_.email) add("email", {});
    for (const auto& h : settings_.webhooks) add("webhook", h.url);
  }
  saveQueue();
  // Posted rather than called: pump() blocks for the length of a send and must run on one thread,
  // as there is a single sending_ slot.
  net::post(sender_, [this] { pump(); });
}

void Notifier::pump() {
  while (!stop_.stop_requested()) {
    Pending p;
    std::optional<SteadyClock::time_point> next;
    {
      std::lock_guard lock(mu_);
      const auto now = SteadyClock::now();
      auto due = queue_.end();
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->nextTry <= now) {
          due = it;
          break;
        }
        if (!next || it->nextTry < *next) next = it->nextTry;
      }
      if (due == queue_.end()) {
        if (next) {
          // Setting a new expiry cancels the wait set before, whose handler then gets an error and
          // does nothing, so repeated pumps do not pile up timers.
          retry_.expires_at(*next);
          retry_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) pump();
          });
        }
        return;
      }
      // p is worked on without the lock, while sending_ keeps the entry, with its old attempt
      // count, for saves made by other threads.
      p = *due;
      sending_ = std::move(*due);
      queue_.erase(due);
    }
    ++p.attempts;
    bool gone = false;
    // The wait before this attempt's retry: 1, 2, 4 ... times the first,
    // at most the longest.
    auto wait = options_.firstRetry;
    // With a first wait of 1 minute and a longest of 10, attempts 1 to 5 get 1, 2, 4, 8 and 10:
    // the fifth reaches 16 and is cut back below. Ending the loop at the longest wait also keeps
    // the doubling from overflowing after many attempts.
    for (std::int64_t i = 1; i < p.attempts && wait < options_.longestRetry; ++i) wait *= 2;
    wait = std::min(wait, options_.longestRetry);
    const auto retryAt = SteadyClock::now() + wait;
    // Judged by when the next try would come: with 60 minutes until giving up, a first try 55
    // minutes ago and a wait of 10, that try would fall at 65, so this one is the last.
    const bool last = retryAt - p.firstTry > options_.giveUpAfter;
    Delivery d = attempt(p, stop_.get_token(), gone);
    if (!gone) {
      d.final = d.outcome == "ok" || last;
      remember(d);
      if (options_.attempted) options_.attempted(d);
    }
    {
      std::lock_guard lock(mu_);
      // Cleared under the same lock as the requeue below, so a save finds a retried entry in one
      // place, neither twice nor missing.
      sending_.reset();
      if (!gone && !d.final) {
        p.nextTry = retryAt;
        p.nextAt = nowSeconds() + wait;
        // The queue may have filled during the send; then the retry gives way and the entries
        // already waiting stay.
        if (queue_.size() >= options_.maxQueued) {
          ++counts_.dropped;
        } else {
          queue_.push_back(std::move(p));
        }
      }
    }
    saveQueue();
  }
}

Delivery Notifier::attempt(const Pending& p, const std::stop_token& stop, bool& channelGone) {
  Settings s = settings();
  Delivery d{p.channel,    {},         p.notice.event, stateName(p.notice.state),
             nowSeconds(), p.attempts, "ok",           {},
             true};
  util::Error e;
  channelGone = false;
  if (p.channel == "email") {
    if (!s.email) {
      channelGone = true;
      return d;
    }
    d.target = recipients(*s.email);
    e = sendEmail(*s.email, s.caCertificates, p.notice, options_.appliance, options_.timeLimit,
                  stop);
  } else {
    // Points into s, the copy made above, so replaceSettings() during the send cannot pull it
    // away.
    const WebhookSettings* h = nullptr;
    for (const auto& w : s.webhooks)
      if (w.url == p.url) h = &w;
    if (!h) {
      channelGone = true;
      return d;
    }
    d.target = hostOf(h->url);
    e = sendWebhook(*h, s.caCertificates, p.notice, options_.appliance, options_.timeLimit, stop);
  }
  if (e) {
    d.outcome = "failed";
    d.reason = e.message();
  }
  std::lock_guard lock(mu_);
  ++(e ? counts_.failed : counts_.sent)[p.channel];
  return d;
}

void Notifier::remember(const Delivery& d) {
  std::lock_guard lock(mu_);
  recent_.push_front(d);
  if (recent_.size() > kRecent) recent_.pop_back();
}

Settings Notifier::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

util::Error Notifier::replaceSettings(Settings s) {
  // Saved first: if that fails, the settings in use stay as they are.
  if (util::Error e = saveSettings(options_.settingsPath, s)) return e;
  std::lock_guard lock(mu_);
  settings_ = std::move(s);
  return {};
}

util::Result<std::vector<Delivery>> Notifier::sendTest(const std::stop_token& stop) {
  // A second caller gets an error at once instead of waiting for the first test's sends.
  std::unique_lock running(testMu_, std::try_to_lock);
  if (!running.owns_lock()) return util::Error("a test is being sent already");
  const Settings s = settings();
  Notice n{"test",
           NoticeState::Firing,
           nowSeconds(),
           "Test notice: this channel reaches its people",
           {}};
  std::vector<Pending> channels;
  // Tests go straight through attempt() on the caller's thread, with no queue and no retry.
  // attempt() does not read the times of an entry, so they stay empty.
  if (s.email) channels.push_back({n, "email", {}, 1, {}, {}});
  for (const auto& h : s.webhooks) channels.push_back({n, "webhook", h.url, 1, {}, {}});
  std::vector<Delivery> out;
  for (const Pending& p : channels) {
    if (stop.stop_requested()) break;
    bool gone = false;
    Delivery d = attempt(p, stop, gone);
    if (gone) continue;
    remember(d);
    if (options_.attempted) options_.attempted(d);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<RuleState::Entry> Notifier::firing() const {
  std::lock_guard lock(rulesMu_);
  return rules_.firing();
}

std::vector<Delivery> Notifier::recent() const {
  std::lock_guard lock(mu_);
  return {recent_.begin(), recent_.end()};
}

Notifier::Counts Notifier::counts() const {
  std::lock_guard lock(mu_);
  Counts c = counts_;
  // Taken at the moment of asking; an entry being sent is outside queue_ and not counted.
  c.queued = queue_.size();
  return c;
}

void Notifier::administratorStopped(bool stopped) {
  std::lock_guard lock(mu_);
  adminStopped_ = stopped;
}

bool Notifier::stoppedByAdministrator() const {
  std::lock_guard lock(mu_);
  return adminStopped_;
}

}  // namespace kivo::notify
