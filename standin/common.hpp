// Pieces shared by the stand-in license server and its utility: where they
// meet, fault files, and small text helpers. Plain POSIX, no project headers,
// so the pair builds and runs on its own.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace standin {

inline constexpr const char* kVersion = "v15.0 (kivo stand-in)";
inline constexpr int kServerPort = 5053;
inline constexpr int kIsvPort = 5054;
inline constexpr const char* kIsvName = "brivex";

// The folder a program was started from, taken from argv[0] as given. The
// pair is always started by absolute path, and every sandbox holds its own
// copies, so this folder tells sandboxes apart. Symbolic links are not
// resolved on purpose: resolving them would send two sandboxes that link to
// one build to the same server. Only a bare name (found through PATH) falls
// back to the folder of the executable itself.
inline std::string programDir(const char* argv0) {
  namespace fs = std::filesystem;
  const std::string_view arg = argv0 ? argv0 : "";
  if (arg.find('/') == std::string_view::npos) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("/") : exe.parent_path().string();
  }
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(arg), ec);
  if (ec) p = fs::path(arg);
  p = p.lexically_normal().parent_path();
  return p.empty() ? std::string("/") : p.string();
}

// An abstract-namespace Unix socket named after a hash of the program folder:
// no file to go stale, no length limit on the folder's path.
struct SocketAddress {
  sockaddr_un addr{};
  socklen_t length = 0;
  std::string display;  // "@kivo-standin-<hash>", for messages
};

inline SocketAddress socketAddressFor(const std::string& dir) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : dir) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char name[64];
  std::snprintf(name, sizeof name, "kivo-standin-%016llx", static_cast<unsigned long long>(h));
  SocketAddress a;
  a.addr.sun_family = AF_UNIX;
  const std::size_t n = std::strlen(name);
  std::memcpy(a.addr.sun_path + 1, name, n);  // sun_path[0] stays '\0': abstract
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  a.display = std::string("@") + name;
  return a;
}

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

inline bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The machine's short host name as the status report shows it: letters,
// digits and underscores only, "localhost" when nothing is left.
inline std::string reportHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  std::string out;
  for (const char* p = buf; *p && *p != '.'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (std::isalnum(c) || c == '_') out += static_cast<char>(c);
  }
  return out.empty() ? "localhost" : out;
}

// Outside text (file names, paths) made safe to print on one line. Words
// from inside license files are shown as plain ASCII only: such a file may
// hold anything.
enum class Charset { Utf8, Ascii };
inline std::string printable(std::string_view s, Charset set = Charset::Utf8) {
  std::string out;
  for (unsigned char c : s) {
    const bool bad = c < 0x20 || c == 0x7f || (set == Charset::Ascii && c >= 0x80);
    out += bad ? '?' : static_cast<char>(c);
  }
  return out;
}

// "\n", "\t", "\r" and "\\" in a fault file value; other backslashes stay.
inline std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[i + 1]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += s[i];
        continue;
    }
    ++i;
  }
  return out;
}

// A fault file: key=value lines that make a program misbehave on purpose.
// Absent keys are absent from the map; unknown keys are reported by name.
struct Fault {
  bool present = false;
  std::map<std::string, std::string> values;
  std::vector<std::string> unknownKeys;

  bool has(const std::string& key) const { return values.count(key) != 0; }
  std::string get(const std::string& key) const {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  }
  // A number from the file, or `fallback` when absent or unreadable.
  double number(const std::string& key, double fallback) const {
    const auto it = values.find(key);
    if (it == values.end()) return fallback;
    char* end = nullptr;
    const double v = std::strtod(it->second.c_str(), &end);
    return (end == it->second.c_str() || *end != '\0') ? fallback : v;
  }
};

inline Fault readFault(const std::string& path) {
  static const char* const kKeys[] = {"output",      "stderr", "sleep",  "sleep_before",
                                      "sleep_after", "exit",   "signal", "tally"};
  Fault f;
  std::ifstream in(path, std::ios::binary);
  if (!in) return f;
  f.present = true;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::size_t eq = line.find('=');
    const std::string key = line.substr(0, eq);
    bool known = false;
    for (const char* k : kKeys) known = known || key == k;
    if (!known || eq == std::string::npos) {
      f.unknownKeys.push_back(printable(key));
      continue;
    }
    f.values[key] = unescape(std::string_view(line).substr(eq + 1));
  }
  // "sleep" is the short form of "sleep_before".
  if (f.has("sleep") && !f.has("sleep_before")) f.values["sleep_before"] = f.values["sleep"];
  return f;
}

inline void sleepSeconds(double s) {
  if (s > 0 && s < 1e6) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// Ends the process by signal `sig` (its default action), or with `fallback`
// when that signal does not end a process.
[[noreturn]] inline void dieBySignal(int sig, int fallback) {
  std::fflush(nullptr);
  if (sig > 0 && sig < 65) {
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);  // the server blocks its stop signals
    ::raise(sig);
  }
  std::_Exit(fallback);
}

// "Mon Dec 16 02:46:00 2024", in local time.
inline std::string clockText(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tm);
  return buf;
}

}  // namespace standin
