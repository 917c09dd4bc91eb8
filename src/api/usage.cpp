/*
 * Answers usage queries over a time range, as JSON or as a CSV download. Both handlers call
 * report(), which has readQuery() check the parameters, asks the store for the data and writes the
 * error answer itself when either fails. It also hands the checked range and step back through the
 * caller's UsageQuery, since the JSON answer repeats them. usageJson() works from plain values and
 * needs no request.
 */
#include "api/usage.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "api/query.hpp"
#include "api/server.hpp"
#include "store/store.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"

namespace kivo::api {

namespace {

using std::chrono::seconds;

// The length of a leap year, 31,622,400 s, so a step of one calendar year always passes.
constexpr std::int64_t kYear = std::int64_t{366} * 86400;

// Once readQuery() has filled it, from is not after to, and step is at least one second and never
// shorter than the sample interval.
struct UsageQuery {
  util::SysSeconds from;
  util::SysSeconds to;
  seconds step;
};

// The range and step of a request, or the reason they cannot be used.
util::Result<UsageQuery> readQuery(const Server& s, const http::Request& req) {
  // Three outcomes: an error for a query or time that cannot be read, an empty optional for an
  // absent parameter, or the time. The callers put their defaults in place of the empty one.
  const auto timeParam = [&](const char* name) -> util::Result<std::optional<util::SysSeconds>> {
    auto text = queryValue(req.query, name);
    if (!text) return text.error();
    if (!*text) return std::optional<util::SysSeconds>();
    auto t = parseRfc3339(**text);
    if (!t) return util::Error(std::string(name) + " is not an RFC 3339 time: " + **text);
    return std::optional<util::SysSeconds>(*t);
  };
  auto to = timeParam("to");
  if (!to) return to.error();
  auto from = timeParam("from");
  if (!from) return from.error();
  UsageQuery q;
  q.to = to->value_or(std::chrono::floor<seconds>(std::chrono::system_clock::now()));
  // The default hangs on to, not on the clock: a request with only "to" gets the 24 hours before
  // that time.
  q.from = from->value_or(q.to - std::chrono::hours(24));
  if (q.from > q.to) return util::Error("from is after to");

  const std::int64_t interval = s.installation().sampleInterval.count();
  // At least 1 even for an interval of 0, because step is a divisor below and in usageJson().
  const std::int64_t shortest = std::max<std::int64_t>(1, interval);
  const std::int64_t range = (q.to - q.from).count();
  auto stepText = queryValue(req.query, "step");
  if (!stepText) return stepText.error();
  std::int64_t step = 0;
  if (*stepText) {
    auto n = parseCount(**stepText);
    if (!n) return util::Error("step is not a whole number of seconds: " + **stepText);
    step = *n;
    if (step < shortest)
      return util::Error("step is shorter than the sample interval (" + std::to_string(shortest) +
                         " s)");
    if (step > kYear) return util::Error("step is longer than a year");
    // Rounded up, as a partial last bucket is a point too: a day (86400 s) at step 7 makes 12343
    // points and is refused, at step 9 it makes 9600. The year limit comes first and keeps the sum
    // from overflowing on a huge step.
    if ((range + step - 1) / step > kMaxUsagePoints)
      return util::Error("step gives more than " + std::to_string(kMaxUsagePoints) +
                         " points; choose a larger one");
  } else {
    // A day gives (86400 + 499) / 500 = 173 s, hence 500 points; with a 300 s sample interval the
    // step is 300 and the points 288. An empty range gives 0 here, and shortest takes over.
    step = std::max(shortest, (range + kDefaultUsagePoints - 1) / kDefaultUsagePoints);
  }
  q.step = seconds(step);
  return q;
}

// The report for the request, or an answered failure (false).
std::optional<store::UsageReport> report(Server& s, http::Request& req, http::Response& res,
                                         UsageQuery& q) {
  auto query = readQuery(s, req);
  if (!query) {
    res.error(400, query.error().message());
    return std::nullopt;
  }
  // The query is checked before the store is looked at, so a bad request gets its 400 even where
  // no history is kept.
  q = *query;
  if (!s.store()) {
    res.error(503, "usage history is not kept");
    return std::nullopt;
  }
  auto r = s.store()->usage(q.from, q.to, q.step);
  if (!r) {
    res.error(503, "usage history is not available: " + r.error().message());
    return std::nullopt;
  }
  return std::move(*r);
}

// Three decimals are plenty for seats and keep the numbers short.
std::string decimal(double v) {
  // 2.34567 becomes 2346 / 1000 = 2.346; to_chars then writes the shortest text that reads back as
  // the same value, with a point in any locale.
  v = std::round(v * 1000) / 1000;
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : "0";
}

}  // namespace

// The time cache below works best when from is a bucket start; other times still come out right,
// only formatted one by one.
std::string usageJson(util::SysSeconds from, util::SysSeconds to, std::chrono::seconds step,
                      const store::UsageReport& report) {
  const store::UsageReport* r = &report;
  util::JsonWriter w;
  // A year of a hundred products is megabytes: one allocation instead of a
  // doubling (and a copy) after another.
  std::size_t points = 0;
  for (const store::UsageSeries& series : r->series) points += series.points.size();
  w.reserve(points * 96 + r->checkouts.size() * 256 + r->series.size() * 512 + 256);
  w.beginObject();
  w.key("from").string(util::rfc3339(from));
  w.key("to").string(util::rfc3339(to));
  w.key("step").number(step.count());
  // Every series has its points at the same bucket starts: each one's
  // time is written once, not once per series.
  std::vector<std::string> stamps;
  const auto stamp = [&](std::string& out, util::SysSeconds t) {
    const std::int64_t i = step.count() > 0 ? (t - from) / step : -1;
    // The division drops the remainder, so the slot's time is computed back and compared: with
    // step 300, from + 600 uses slot 2, while from + 601 also divides to 2 but is formatted on its
    // own. The upper bound limits how large the cache can grow.
    if (i < 0 || i > kMaxUsagePoints || from + step * i != t) {
      out += util::rfc3339(t);
      return;
    }
    const auto at = static_cast<std::size_t>(i);
    if (at >= stamps.size()) stamps.resize(at + 1);
    // An empty slot is one not formatted yet; the first series with a point there fills it for the
    // others.
    if (stamps[at].empty()) stamps[at] = util::rfc3339(t);
    out += stamps[at];
  };
  // The longest 64-bit value takes 20 characters with its sign, so the buffer suffices and ec
  // needs no check.
  const auto integer = [](std::string& out, std::int64_t v) {
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
  };
  w.key("series").beginArray();
  for (const store::UsageSeries& series : r->series) {
    w.beginObject();
    w.key("product").string(series.product);
    w.key("version").string(series.version);
    w.key("seats").number(series.seats);
    w.key("uncounted").boolean(series.uncounted);
    // Points are most of a long answer and hold only numbers and times,
    // which need no escaping: written directly, they cost half as much.
    std::string points = "[";
    points.reserve(series.points.size() * 96 + 2);
    for (const store::UsagePoint& p : series.points) {
      // More than the opening bracket means that a point is already there and needs a comma after
      // it.
      if (points.size() > 1) points += ',';
      points += R"({"timestamp":")";
      stamp(points, p.timestamp);
      points += R"(","max":)";
      integer(points, p.max);
      points += R"(,"mean":)";
      points += decimal(p.mean);
      points += R"(,"at_limit_seconds":)";
      integer(points, p.atLimitSeconds);
      points += '}';
    }
    points += ']';
    // Goes in unescaped, so it must be complete JSON by now; a series without points gives "[]".
    w.key("points").raw(points);
    w.key("hosts").beginArray();
    for (const store::HostShare& h : series.hosts) {
      w.beginObject().key("host").string(h.host).key("seat_seconds").number(h.seatSeconds);
      w.endObject();
    }
    w.endArray();
    w.endObject();
  }
  w.endArray();
  w.key("checkouts").beginArray();
  for (const store::Checkout& c : r->checkouts) {
    w.beginObject();
    w.key("product").string(c.product);
    w.key("version").string(c.version);
    w.key("host").string(c.host);
    w.key("count").number(c.count);
    w.key("checkout_time").string(util::rfc3339(c.checkoutTime));
    w.key("first_seen").string(util::rfc3339(c.firstSeen));
    w.key("last_seen").string(util::rfc3339(c.lastSeen));
    w.key("open").boolean(c.open);
    w.endObject();
  }
  w.endArray();
  w.key("checkouts_truncated").boolean(r->checkoutsTruncated);
  w.endObject();
  return w.take();
}

void getUsage(Server& s, http::Request& req, http::Response& res) {
  UsageQuery q;
  auto r = report(s, req, res, q);
  if (r) res.json(usageJson(q.from, q.to, q.step, *r));
}

// One row for each point of each series; the hosts and checkouts of the report appear only in the
// JSON form.
void getUsageCsv(Server& s, http::Request& req, http::Response& res) {
  UsageQuery q;
  auto r = report(s, req, res, q);
  if (!r) return;
  res.setHeader("Content-Type", "text/csv; charset=utf-8");
  res.setHeader("Content-Disposition", "attachment; filename=\"kivo-usage.csv\"");
  std::string& out = res.body;
  out = "timestamp,product,version,seats,uncounted,max_in_use,mean_in_use,at_limit_seconds\r\n";
  for (const store::UsageSeries& series : r->series) {
    // Product and version are quoted once per series, with the commas that follow them, and reused
    // in each row.
    const std::string name =
        util::csvField(series.product) + "," + util::csvField(series.version) + ",";
    // An uncounted license has no seat count: its 0 seats mean "no limit".
    const char* uncounted = series.uncounted ? ",true," : ",false,";
    for (const store::UsagePoint& p : series.points) {
      out += util::rfc3339(p.timestamp);
      out += ",";
      out += name;
      // The point's own seat count, where the JSON form gives a single one for the whole series.
      out += std::to_string(p.seats);
      out += uncounted;
      out += std::to_string(p.max);
      out += ",";
      out += decimal(p.mean);
      out += ",";
      out += std::to_string(p.atLimitSeconds);
      out += "\r\n";
    }
  }
}

}  // namespace kivo::api
