#include "notify/notifier.hpp"

#include <boost/asio/post.hpp>
#include <cstdio>

#include "util/atomic_file.hpp"
#include "util/read_file.hpp"

namespace kivo::notify {

namespace net = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Where a webhook is, without its path: chat services put their token there.
std::string hostOf(const std::string& url) {
  const auto start = url.find("//");
  if (start == std::string::npos) return url;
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

}  // namespace

Notifier::Notifier(NotifierOptions options)
    : options_(std::move(options)), work_(net::make_work_guard(sender_)), retry_(sender_) {}

util::Result<std::unique_ptr<Notifier>> Notifier::New(NotifierOptions options) {
  initCurl();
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
  n->thread_ = std::thread([p = n.get()] { p->sender_.run(); });
  return n;
}

Notifier::~Notifier() {
  stop_.request_stop();
  work_.reset();
  sender_.stop();
  if (thread_.joinable()) thread_.join();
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
    auto add = [&](std::string channel, std::string url) {
      if (queue_.size() >= options_.maxQueued) {
        queue_.pop_front();
        ++counts_.dropped;
      }
      queue_.push_back(Pending{n, std::move(channel), std::move(url), 0, now, now});
    };
    if (settings_.email) add("email", {});
    for (const auto& h : settings_.webhooks) add("webhook", h.url);
  }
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
          retry_.expires_at(*next);
          retry_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) pump();
          });
        }
        return;
      }
      p = std::move(*due);
      queue_.erase(due);
    }
    ++p.attempts;
    bool gone = false;
    // The wait before this attempt's retry: 1, 2, 4 ... times the first,
    // at most the longest.
    auto wait = options_.firstRetry;
    for (std::int64_t i = 1; i < p.attempts && wait < options_.longestRetry; ++i) wait *= 2;
    wait = std::min(wait, options_.longestRetry);
    const auto retryAt = SteadyClock::now() + wait;
    const bool last = retryAt - p.firstTry > options_.giveUpAfter;
    Delivery d = attempt(p, stop_.get_token(), gone);
    if (gone) continue;
    d.final = d.outcome == "ok" || last;
    remember(d);
    if (options_.attempted) options_.attempted(d);
    if (d.final) continue;
    p.nextTry = retryAt;
    std::lock_guard lock(mu_);
    if (queue_.size() >= options_.maxQueued) {
      ++counts_.dropped;
      continue;
    }
    queue_.push_back(std::move(p));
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
  if (util::Error e = saveSettings(options_.settingsPath, s)) return e;
  std::lock_guard lock(mu_);
  settings_ = std::move(s);
  return {};
}

util::Result<std::vector<Delivery>> Notifier::sendTest(const std::stop_token& stop) {
  std::unique_lock running(testMu_, std::try_to_lock);
  if (!running.owns_lock()) return util::Error("a test is being sent already");
  const Settings s = settings();
  Notice n{"test",
           NoticeState::Firing,
           nowSeconds(),
           "Test notice: this channel reaches its people",
           {}};
  std::vector<Pending> channels;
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
