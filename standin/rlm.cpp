// Stand-in license server for development and tests (see README.md): serves
// the licenses of a folder of simple license files to its utility over a
// local socket, keeps a list of checkouts, rereads on request and stops when
// asked, when its parent goes away or on SIGTERM.
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"

namespace {

using namespace standin;
namespace fs = std::filesystem;
using Days = std::chrono::sys_days;

constexpr std::size_t kMaxFileBytes = 1 << 20;  // a license file is a few lines
// The largest six-digit number: parseLicense() and checkout() enforce it by refusing counts longer
// than six digits, so the two limits have to change together.
constexpr long long kMaxCount = 999999;
constexpr std::size_t kMaxProblemsShown = 20;
constexpr const char* kSeparator = "------------------------\n\n";

std::string timeOfDay() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// Log lines go out at once: the supervisor shows them as they arrive.
void say(const char* who, const std::string& text) {
  std::printf("%s (%s) %s\n", timeOfDay().c_str(), who, text.c_str());
  std::fflush(stdout);
}
void sayError(const std::string& text) {
  std::fprintf(stderr, "%s (rlm) %s\n", timeOfDay().c_str(), text.c_str());
  std::fflush(stderr);
}

// One accepted license line. count matters only when uncounted is false; exp and expDay are filled
// together and only when permanent is false, exp for the report and expDay for the comparison in
// checkout(). An empty hostid is shown as ANY, or left out for a counted license.
struct License {
  std::string product;
  std::string version;  // yyyymm.dd, without the leading v
  bool uncounted = false;
  long long count = 0;
  bool permanent = false;
  std::string exp;  // yyyy-mm-dd unless permanent
  Days expDay{};
  std::string hostid;
};

// One granted checkout. It keeps its own product and version because license is only an index,
// which load() has to look up again by those two on each reread.
struct Checkout {
  std::string product;
  std::string version;
  std::string host;
  long long count = 0;
  std::time_t when = 0;
  unsigned handle = 0;
  std::size_t license = 0;  // index into the served licenses
};

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes digits only and does no overflow check: callers test allDigits() first and pass at most
// six characters, so the result stays below 1000000.
int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

std::optional<Days> calendarDay(int y, int m, int d) {
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month(unsigned(m)),
                                        std::chrono::day(unsigned(d))};
  // chrono counts year 0 as valid, hence the separate test; ok() refuses days such as February 30.
  if (y < 1 || !ymd.ok()) return std::nullopt;
  return Days(ymd);
}

// "v" + yyyymm.dd naming an existing day: the report's readers take the
// version for the end of the support agreement.
bool validVersion(std::string_view v) {
  // The length test comes first because the cuts below use fixed positions: v202512.31 gives 2025,
  // 12 and 31, while v202502.30 passes the digit tests and fails as a day.
  if (v.size() != 10 || v[0] != 'v' || v[7] != '.') return false;
  const std::string_view y = v.substr(1, 4), m = v.substr(5, 2), d = v.substr(8, 2);
  if (!allDigits(y) || !allDigits(m) || !allDigits(d)) return false;
  return calendarDay(number(y), number(m), number(d)).has_value();
}

std::optional<Days> parseDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  const std::string_view y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
  if (!allDigits(y) || !allDigits(m) || !allDigits(d)) return std::nullopt;
  return calendarDay(number(y), number(m), number(d));
}

// Words that are safe in every place of the report: no blanks, commas,
// colons or line ends.
bool validWord(std::string_view s, std::string_view extra) {
  if (s.empty() || s.size() > 64) return false;
  // extra adds characters for one use: = in a hostid, @ in a checkout's host. The unsigned cast is
  // needed because isalnum() is undefined for negative values other than EOF.
  return std::all_of(s.begin(), s.end(), [&](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == '-' || c == '.' || extra.find(c) != extra.npos;
  });
}

// Returns views into line, so the text behind it has to outlive the result. No word is ever empty,
// which lets load() read w[0][0] once it knows the list has an entry. The carriage return of a
// CRLF line end counts as a blank.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Reads one license line. Returns the reason when the line is no license.
std::string parseLicense(const std::vector<std::string_view>& w, License& out) {
  if (w[0] != "LICENSE")
    return "unknown keyword \"" + printable(w[0].substr(0, 32), Charset::Ascii) + "\"";
  if (w.size() < 3) return "license line too short";
  if (!validWord(w[1], "")) return "invalid product name";
  if (!validVersion(w[2])) return "version is not v<yyyymm.dd>";
  out.product = std::string(w[1]);
  out.version = std::string(w[2].substr(1));
  // The first two flags each cover two spellings of one property, so "permanent" after "exp
  // 2025-12-31" is refused as a second expiration, just like a repeated exp.
  bool haveCount = false, haveExp = false, haveHost = false;
  for (std::size_t i = 3; i < w.size(); ++i) {
    const std::string_view key = w[i];
    const bool hasValue = i + 1 < w.size();
    if (key == "uncounted" || key == "count") {
      if (haveCount) return "count given twice";
      haveCount = true;
      if (key == "uncounted") {
        out.uncounted = true;
        continue;
      }
      // Six digits at most keep number() within an int and the count within kMaxCount; a seventh
      // digit is refused even when it is a leading zero.
      if (!hasValue || !allDigits(w[i + 1]) || w[i + 1].size() > 6)
        return "count must be a number from 0 to " + std::to_string(kMaxCount);
      out.count = number(w[++i]);
    } else if (key == "permanent" || key == "exp") {
      if (haveExp) return "expiration given twice";
      haveExp = true;
      if (key == "exp" && hasValue && w[i + 1] != "permanent") {
        const auto day = parseDate(w[i + 1]);
        if (!day) return "expiration is not yyyy-mm-dd or permanent";
        out.exp = std::string(w[++i]);
        out.expDay = *day;
      } else {
        // This branch is reached by the word permanent alone, by exp permanent, and by exp at the
        // end of the line, which is an error. Only exp permanent has a second word to step over.
        if (key == "exp" && !hasValue) return "expiration is not yyyy-mm-dd or permanent";
        if (key == "exp") ++i;
        out.permanent = true;
      }
    } else if (key == "hostid") {
      if (haveHost) return "hostid given twice";
      haveHost = true;
      if (!hasValue || !validWord(w[i + 1], "=")) return "invalid hostid";
      out.hostid = std::string(w[++i]);
    } else {
      return "unexpected \"" + printable(key.substr(0, 32), Charset::Ascii) + "\"";
    }
  }
  if (!haveCount) return "missing count N or uncounted";
  if (!haveExp) return "missing exp yyyy-mm-dd or permanent";
  return {};
}

// Holds the served licenses and the checkouts made against them, in memory only. main() calls
// load() once before the first request, then serveOne() passes each request line to answer(), one
// at a time on a single thread, so nothing here is locked. Checkouts point into licenses_ by
// index: code that replaces or reorders that vector has to renew the indexes, as load() does.
class Server {
 public:
  Server(std::string licenseDir, SocketAddress address)
      : licenseDir_(std::move(licenseDir)), address_(std::move(address)) {}

  // Reads the license folder afresh; checkouts of licenses that are still
  // served stay, the others are dropped.
  void load();
  // Answers one request line; sets `stop` when the server is to end.
  std::string answer(std::string_view request, bool& stop);

  std::size_t licenseCount() const { return licenses_.size(); }
  std::size_t fileCount() const { return files_; }

 private:
  std::string report() const;
  std::string checkout(const std::vector<std::string_view>& w);
  std::string checkin(const std::vector<std::string_view>& w);
  long long inUse(std::size_t license) const;
  std::string loadSummary() const;

  std::string licenseDir_;
  SocketAddress address_;
  std::time_t started_ = std::time(nullptr);
  std::vector<License> licenses_;
  std::size_t files_ = 0;
  std::size_t skipped_ = 0;
  std::vector<Checkout> checkouts_;
  // Not touched by load(), so totals survive a reread. Product names cannot hold a blank, which
  // keeps the joined key unambiguous.
  std::map<std::string, long long> totals_;  // checkouts ever, by "product version"
  unsigned nextHandle_ = 1;
};

void Server::load() {
  std::vector<License> loaded;
  std::size_t files = 0, skipped = 0;
  std::vector<fs::path> paths;
  std::error_code ec;
  // With ec the iterator reports errors instead of throwing, and an error ends the scan; what was
  // found before it is still loaded.
  for (fs::directory_iterator it(licenseDir_, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate code, so that a file whose type cannot be read is left out without ending the
    // scan.
    std::error_code typeEc;
    if (it->path().extension() == ".lic" && it->is_regular_file(typeEc))
      paths.push_back(it->path());
  }
  if (ec)
    say("rlm", "cannot read license directory " + printable(licenseDir_) + ": " + ec.message());
  // Directory order is unspecified. Sorting fixes the order of licenses_, and with it the report
  // and which of several licenses for a product checkout() tries first.
  std::sort(paths.begin(), paths.end());

  for (const fs::path& path : paths) {
    const std::string name = printable(path.filename().string());
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      say("rlm", "cannot open license file " + name + ", file skipped");
      continue;
    }
    // One byte over the limit is asked for, so a read that fills the buffer proves the file too
    // large, while a file of exactly 1048576 bytes still passes.
    std::string content(kMaxFileBytes + 1, '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<std::size_t>(in.gcount()));
    if (content.size() > kMaxFileBytes) {
      say("rlm", name + ": larger than 1 MiB, file skipped");
      ++skipped;
      continue;
    }
    if (content.find('\0') != std::string::npos) {
      say("rlm", name + ": not a text file, file skipped");
      ++skipped;
      continue;
    }
    ++files;
    std::size_t lineNo = 0, pos = 0, problems = 0;
    while (pos < content.size()) {
      std::size_t endPos = content.find('\n', pos);
      if (endPos == std::string::npos) endPos = content.size();
      const std::string_view line = std::string_view(content).substr(pos, endPos - pos);
      pos = endPos + 1;
      ++lineNo;
      const auto w = words(line);
      if (w.empty() || w[0][0] == '#') continue;
      License lic;
      const std::string why = parseLicense(w, lic);
      if (!why.empty()) {
        // A file of garbage must not flood the log.
        if (++problems <= kMaxProblemsShown)
          say("rlm", name + ": line " + std::to_string(lineNo) + ": " + why + ", line skipped");
        ++skipped;
        continue;
      }
      loaded.push_back(std::move(lic));
    }
    // 25 bad lines give 20 messages and then "5 more lines skipped".
    if (problems > kMaxProblemsShown)
      say("rlm",
          name + ": " + std::to_string(problems - kMaxProblemsShown) + " more lines skipped");
  }

  // Replaced only after the last file is read. The summary at the end reads all three members, and
  // the checkouts hold indexes into the old list until the loop below has renewed them.
  licenses_ = std::move(loaded);
  files_ = files;
  skipped_ = skipped;
  std::vector<Checkout> kept;
  for (Checkout& c : checkouts_) {
    // Matched by product and version, not by place in the list. A lower count does not end a
    // checkout: with 3 in use and a new count of 2, inUse() stays 3 and checkout() grants nothing
    // from that license until enough are returned.
    const auto it = std::find_if(licenses_.begin(), licenses_.end(), [&](const License& l) {
      return l.product == c.product && l.version == c.version;
    });
    if (it == licenses_.end()) {
      say(kIsvName, "checkout of " + c.product + " v" + c.version + " by " + c.host +
                        " dropped: license no longer served");
      continue;
    }
    c.license = static_cast<std::size_t>(it - licenses_.begin());
    kept.push_back(std::move(c));
  }
  checkouts_ = std::move(kept);
  say(kIsvName, loadSummary());
}

std::string Server::loadSummary() const {
  std::string s = "serving " + std::to_string(licenses_.size()) + " license" +
                  (licenses_.size() == 1 ? "" : "s") + " from " + std::to_string(files_) +
                  " license file" + (files_ == 1 ? "" : "s");
  if (skipped_ > 0) s += " (" + std::to_string(skipped_) + " skipped, see the server log)";
  return s;
}

// Summed from checkouts_ on each call rather than kept as a counter, so checkin() and load() have
// no second place to update.
long long Server::inUse(std::size_t license) const {
  long long n = 0;
  for (const Checkout& c : checkouts_)
    if (c.license == license) n += c.count;
  return n;
}

std::string upTime(std::time_t seconds) {
  char buf[48];
  // 93784 seconds give "1d 02:03:04"; the days keep growing while the other fields wrap at 24 and
  // 60.
  std::snprintf(buf, sizeof buf, "%lldd %02lld:%02lld:%02lld",
                static_cast<long long>(seconds / 86400),
                static_cast<long long>(seconds / 3600 % 24),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return buf;
}

// The status report in the layout the status readers expect: four sections
// split by a line of 24 hyphens and an empty line; license entries start with
// one tab, their items with two. Nothing else in sections 3 and 4 may start a
// line with a tab.
std::string Server::report() const {
  const std::string host = reportHostName();
  const std::time_t now = std::time(nullptr);
  const std::string up = upTime(now - started_);
  std::ostringstream r;
  r << "\trlm status on " << host << " (port " << kServerPort << "), up " << up << "\n";
  r << "\trlm software version " << kVersion << "\n";
  r << "\tstartup time: " << clockText(started_) << "\n";
  r << "\tlicense directory: " << printable(licenseDir_) << "\n";
  r << "\tserver socket: " << address_.display << "\n";
  r << kSeparator;
  r << "\t" << kIsvName << " ISV server status on " << host << " (port " << kIsvPort << "), up "
    << up << "\n";
  r << "\t" << kIsvName << " software version " << kVersion << "\n";
  r << "\t" << loadSummary() << "\n";
  r << kSeparator;
  r << kIsvName << " license pool status on " << host << " (port " << kIsvPort << ")\n\n";
  for (std::size_t i = 0; i < licenses_.size(); ++i) {
    const License& l = licenses_[i];
    const std::string exp = l.permanent ? "permanent" : l.exp;
    const auto total = totals_.find(l.product + " " + l.version);
    r << "\t" << l.product << " v" << l.version << "\n";
    if (l.uncounted) {
      r << "\t\tUNCOUNTED, hostid: " << (l.hostid.empty() ? "ANY" : l.hostid) << ", exp: " << exp
        << "\n";
      r << "\t\tinuse: " << inUse(i) << ", ";
    } else {
      r << "\t\tcount: " << l.count << ", # reservations: 0, inuse: " << inUse(i)
        << ", exp: " << exp;
      if (!l.hostid.empty()) r << ", hostid: " << l.hostid;
      r << "\n\t\tobsolete: 0, ";
    }
    r << "min_remove: 120, total checkouts: " << (total == totals_.end() ? 0 : total->second)
      << "\n";
  }
  r << kSeparator;
  r << kIsvName << " license usage status on " << host << " (port " << kIsvPort << ")\n\n";
  for (const Checkout& c : checkouts_) {
    // UTC: the readers of the report take the time of day as UTC.
    std::tm tm{};
    ::gmtime_r(&c.when, &tm);
    char at[32];
    std::strftime(at, sizeof at, "%m/%d %H:%M", &tm);
    r << "\t" << c.product << " v" << c.version << ": " << c.host << " " << c.count << "/0 at "
      << at << "  (handle: " << c.handle << ")\n";
  }
  return r.str();
}

std::string Server::checkout(const std::vector<std::string_view>& w) {
  // The tests run left to right, so number() is reached only with one to six digits. Valid words
  // hold no blanks, colons or commas, so the host can go into the report as it is.
  if (w.size() != 4 || !validWord(w[1], "") || !validWord(w[2], "@") || !allDigits(w[3]) ||
      w[3].size() > 6 || number(w[3]) < 1)
    return "ERR usage: checkout <product> <host> <count 1-" + std::to_string(kMaxCount) + ">\n";
  const std::string product(w[1]), host(w[2]);
  const long long count = number(w[3]);
  // The day is taken in UTC. The comparison below is strict, so a license still works on its
  // expiration day and stops the day after.
  const Days today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  // How far the search got: no license of the product, only expired ones, or a current one without
  // enough room. The denial text is chosen from these two.
  bool served = false, current = false;
  for (std::size_t i = 0; i < licenses_.size(); ++i) {
    const License& l = licenses_[i];
    if (l.product != product) continue;
    served = true;
    if (!l.permanent && l.expDay < today) continue;
    current = true;
    // With a count of 5 and 3 in use, a request for 2 passes (5 > 5 is false) and one for 3 moves
    // on to the next license. A request is never split over several licenses.
    if (!l.uncounted && inUse(i) + count > l.count) continue;
    Checkout c{product, l.version, host, count, std::time(nullptr), nextHandle_++, i};
    ++totals_[product + " " + l.version];
    say(kIsvName, "OUT: " + product + " v" + l.version + " by " + host + " (" +
                      std::to_string(count) + ", handle " + std::to_string(c.handle) + ")");
    checkouts_.push_back(std::move(c));
    return "OK\nchecked out " + std::to_string(count) + " of " + product + " v" + l.version +
           " for " + host + " (handle: " + std::to_string(checkouts_.back().handle) + ")\n";
  }
  std::string why = !served    ? "product " + product + " is not served by this license server"
                    : !current ? "every license of " + product + " has expired"
                               : "not enough licenses of " + product + " free for " +
                                     std::to_string(count) + " more";
  say(kIsvName, "DENIED: " + product + " for " + host + ": " + why);
  return "ERR " + why + "\n";
}

std::string Server::checkin(const std::vector<std::string_view>& w) {
  if (w.size() != 3) return "ERR usage: checkin <product> <host>\n";
  // Finds the oldest match, as checkouts_ keeps the order of granting, and ends it whole whatever
  // its count. A host with two checkouts of a product has to check in twice. The words need no
  // validation: an odd one just matches nothing.
  const auto it = std::find_if(checkouts_.begin(), checkouts_.end(), [&](const Checkout& c) {
    return c.product == w[1] && c.host == w[2];
  });
  if (it == checkouts_.end())
    return "ERR no checkout of " + printable(w[1]) + " by " + printable(w[2]) + "\n";
  say(kIsvName, "IN: " + it->product + " v" + it->version + " by " + it->host + " (handle " +
                    std::to_string(it->handle) + ")");
  // Copied out before erase(), after which the iterator may not be used.
  const std::string done = "checked in " + it->product + " v" + it->version + " for " + it->host;
  checkouts_.erase(it);
  return "OK\n" + done + "\n";
}

// The first word selects the action, and the reply starts with OK or ERR. stat, reread and down
// ignore further words; checkout and checkin check their own. stop is only set here, never
// cleared, and main() looks at it after the answer has been written.
std::string Server::answer(std::string_view request, bool& stop) {
  const auto w = words(request);
  if (w.empty()) return "ERR empty request\n";
  if (w[0] == "stat") return "OK\n" + report();
  if (w[0] == "reread") {
    say("rlm", "rereading license files in " + printable(licenseDir_));
    load();
    return "OK\nlicense files reread: " + loadSummary() + "\n";
  }
  if (w[0] == "down") {
    say("rlm", "shutdown requested by rlmutil");
    stop = true;
    return "OK\n";
  }
  if (w[0] == "checkout") return checkout(w);
  if (w[0] == "checkin") return checkin(w);
  return "ERR unknown request \"" + printable(w[0].substr(0, 32), Charset::Ascii) + "\"\n";
}

// One request per connection: a line in, the answer out, then close. Slow
// or silent clients are cut off so they cannot stall the server for long.
void serveOne(int listenFd, Server& server, bool& stop) {
  Fd conn(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn.valid()) return;
  const timeval limit{2, 0};
  ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string request;
  char buf[512];
  // The size is tested before a read of up to 512 bytes, so request can grow to at most 4095 + 512
  // = 4607 characters.
  while (request.find('\n') == std::string::npos && request.size() < 4096) {
    const ssize_t n = ::read(conn.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t nl = request.find('\n');
  if (nl == std::string::npos) return;  // incomplete request: no answer
  writeAll(conn.get(), server.answer(std::string_view(request).substr(0, nl), stop));
}

}  // namespace

int main(int argc, char** argv) {
  // Taken first, before any sleep, so that a parent ending during start-up shows as a changed id
  // in the main loop.
  const pid_t parent = ::getppid();
  // A client that closes early then makes write() fail with EPIPE, and writeAll() returns false,
  // instead of the signal ending the server.
  std::signal(SIGPIPE, SIG_IGN);
  // Stop requests are read from a signal descriptor in the main loop rather
  // than caught by a handler: blocked from the start, one sent during
  // start-up waits there instead of being lost, and no runtime (a sanitizer's,
  // say) can hold a handler back. A disposition inherited as "ignore" (as
  // shells give background jobs for SIGINT) would discard them, so it is
  // reset first.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  const Fd stopRequests(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!stopRequests.valid()) {
    sayError(std::string("cannot watch for stop signals: ") + std::strerror(errno));
    return 1;
  }
  // This folder names the socket and holds rlm.fault. -c below changes only where licenses are
  // read, so two servers started from one folder collide even with different license folders.
  const std::string dir = programDir(argc > 0 ? argv[0] : nullptr);
  const Fault fault = readFault(dir + "/rlm.fault");
  for (const std::string& key : fault.unknownKeys)
    sayError("fault file: unknown key \"" + key + "\"");
  sleepSeconds(fault.number("sleep_before", 0));

  std::string licenseDir = dir;
  std::vector<std::string> ignored;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-c" && i + 1 < argc) {
      licenseDir = argv[++i];
    } else if (a != "-iai" && a != "-noudp" && a != "-nows") {
      ignored.push_back(printable(a));
    }
  }

  say("rlm",
      std::string("RLM License Server ") + kVersion + ", started " + clockText(std::time(nullptr)));
  say("rlm", "stand-in for development and tests, not the RLM product");
  sayError("stand-in license server: not for production use");
  for (const std::string& a : ignored) say("rlm", "ignoring option \"" + a + "\"");
  say("rlm", "license directory: " + printable(licenseDir));

  const SocketAddress address = socketAddressFor(dir);
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Bound before any license is read: bind() on an abstract name in use fails with EADDRINUSE, so
  // the name itself is the lock against a second server. The kernel frees it when the listener
  // closes, even after a crash.
  if (!listener.valid() ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address.addr), address.length) !=
          0 ||
      ::listen(listener.get(), 16) != 0) {
    // Saved at once, as the calls that build the text may change errno.
    const int err = errno;
    const std::string why =
        err == EADDRINUSE
            ? "another license server is already running from " + printable(dir) + " (" +
                  address.display + "), exiting"
            : std::string("cannot listen on ") + address.display + ": " + std::strerror(err);
    say("rlm", why);
    sayError(why);
    return 1;
  }

  Server server(licenseDir, address);
  server.load();
  say("rlm", "listening on port " + std::to_string(kServerPort) + ", ISV " + kIsvName +
                 " on port " + std::to_string(kIsvPort) + " (stand-in socket " + address.display +
                 ")");

  if (fault.has("output")) std::fputs(fault.get("output").c_str(), stdout);
  if (fault.has("stderr")) std::fputs(fault.get("stderr").c_str(), stderr);
  std::fflush(nullptr);
  // The socket is already listening, so clients can connect during this pause but get no answer
  // until the main loop starts.
  sleepSeconds(fault.number("sleep_after", 0));
  if (fault.has("signal")) dieBySignal(static_cast<int>(fault.number("signal", 0)), 1);
  if (fault.has("exit")) {
    say("rlm", "ending at once as the fault file asks");
    return static_cast<int>(fault.number("exit", 1));
  }

  bool stop = false;
  while (!stop) {
    signalfd_siginfo request{};
    // Read at the top of each turn, so a pending stop signal wins over a client waiting at the
    // same moment. With no signal pending the nonblocking read fails and the turn goes on.
    if (::read(stopRequests.get(), &request, sizeof request) == sizeof request) {
      say("rlm", std::string("received ") + ::strsignal(static_cast<int>(request.ssi_signo)) +
                     ", shutting down");
      return 0;
    }
    // Never outlive the parent: a reparented server would hold on to its
    // sandbox and keep later servers from starting there.
    if (::getppid() != parent) {
      say("rlm", "parent process ended, shutting down");
      return 0;
    }
    // Either descriptor ends the wait, but a signal is only consumed by the read at the top. The
    // 200 ms limit bounds how long a vanished parent goes unnoticed while nothing arrives.
    pollfd p[2] = {{listener.get(), POLLIN, 0}, {stopRequests.get(), POLLIN, 0}};
    if (::poll(p, 2, 200) > 0 && (p[0].revents & POLLIN)) serveOne(listener.get(), server, stop);
  }
  say("rlm", "license server shut down");
  return 0;
}
