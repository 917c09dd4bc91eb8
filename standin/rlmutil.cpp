// Stand-in license server utility for development and tests (see README.md):
// prints the host ID, asks the stand-in server for its status report, a
// reread or a shutdown, and manages test checkouts. A fault file next to the
// program can replace any command's behaviour, so tests can make it fail.
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common.hpp"

namespace {

using namespace standin;

struct Outcome {
  std::string out;
  std::string err;
  int status = 0;
};

constexpr const char* kUsage =
    "usage: rlmutil <command> [options]\n"
    "  rlmhostid [-q] [-ether]           print this machine's Ethernet host ID\n"
    "  rlmstat [-c port@host] [-a]       print the license server's status\n"
    "  rlmreread [-c port@host]          make the license server reread its licenses\n"
    "  rlmdown RLM [-c port@host] [-q]   shut the license server down\n"
    "  standin checkout <product> <host> [count]\n"
    "  standin checkin <product> <host>  manage test checkouts (stand-in only)\n";

std::string hex12(const unsigned char* bytes) {
  char buf[13];
  for (int i = 0; i < 6; ++i) std::snprintf(buf + 2 * i, 3, "%02x", bytes[i]);
  return buf;
}

// The first Ethernet interface's hardware address: interfaces that are up
// come first, then by interface index; loopback and all-zero addresses never
// count. Without any, the first 12 hex digits of /etc/machine-id.
std::string ethernetHostId() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) == 0) {
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, ::freeifaddrs);
    struct Candidate {
      bool down;
      int index;
      std::string hex;
    };
    std::vector<Candidate> found;
    for (const ifaddrs* ifa = list.get(); ifa; ifa = ifa->ifa_next) {
      if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
      if (ifa->ifa_flags & IFF_LOOPBACK) continue;
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
      if (ll->sll_hatype != ARPHRD_ETHER || ll->sll_halen != 6) continue;
      if (std::all_of(ll->sll_addr, ll->sll_addr + 6, [](unsigned char b) { return b == 0; }))
        continue;
      found.push_back({!(ifa->ifa_flags & IFF_UP), ll->sll_ifindex, hex12(ll->sll_addr)});
    }
    if (!found.empty()) {
      const auto best = std::min_element(found.begin(), found.end(), [](auto& a, auto& b) {
        return std::tie(a.down, a.index) < std::tie(b.down, b.index);
      });
      return best->hex;
    }
  }
  std::ifstream in("/etc/machine-id");
  std::string id;
  std::getline(in, id);
  std::string hex;
  for (char c : id) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) break;
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return hex.size() >= 12 ? hex.substr(0, 12) : std::string();
}

Outcome hostid(const std::vector<std::string>& args) {
  const bool quiet = std::find(args.begin(), args.end(), "-q") != args.end();
  const std::string id = ethernetHostId();
  if (id.empty())
    return {"rlmutil: no Ethernet host ID found on this machine\n",
            "rlmutil: no Ethernet interface and no /etc/machine-id\n", 1};
  return {quiet ? id + "\n" : "Hostid of this machine: " + id + "\n", "", 0};
}

// The server address as given with -c, for messages only: the stand-in
// always finds its own server through the program folder.
std::string serverName(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-c") return printable(args[i + 1]);
  return "5053@localhost";
}

// Sends one request line to the server and returns its answer, or the
// reason no answer came.
bool ask(const std::string& dir, const std::string& request, std::string& answer,
         std::string& why) {
  const SocketAddress address = socketAddressFor(dir);
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid() ||
      ::connect(s.get(), reinterpret_cast<const sockaddr*>(&address.addr), address.length) != 0) {
    why =
        std::string("cannot reach the server at ") + address.display + ": " + std::strerror(errno);
    return false;
  }
  const timeval limit{15, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (!writeAll(s.get(), request + "\n")) {
    why = std::string("cannot send the request: ") + std::strerror(errno);
    return false;
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(s.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::string("no answer from the server: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  if (answer.empty()) {
    why = "the server closed the connection without an answer";
    return false;
  }
  return true;
}

// Runs one request against the server. `body` turns the server's answer
// into the command's output.
template <class Body>
Outcome request(const std::string& dir, const std::string& server, const std::string& line,
                Body body) {
  std::string answer, why;
  if (!ask(dir, line, answer, why))
    return {"rlmutil: error connecting to license server " + server + "\n\t" + why + "\n",
            "rlmutil: license server " + server + " is not running\n", 1};
  const std::size_t nl = answer.find('\n');
  const std::string head = answer.substr(0, nl);
  const std::string rest = nl == std::string::npos ? std::string() : answer.substr(nl + 1);
  if (head != "OK") {
    const std::string msg = head.rfind("ERR ", 0) == 0 ? head.substr(4) : "unreadable answer";
    return {"rlmutil: " + msg + "\n", "rlmutil: request refused by the license server\n", 1};
  }
  return {body(rest), "", 0};
}

bool plainWord(const std::string& s) {
  return !s.empty() && std::none_of(s.begin(), s.end(), [](unsigned char c) { return c <= ' '; });
}

Outcome standinCommand(const std::string& dir, const std::vector<std::string>& args) {
  const auto usage = [] { return Outcome{kUsage, "rlmutil: bad standin command\n", 2}; };
  if (args.empty() || !std::all_of(args.begin(), args.end(), plainWord)) return usage();
  std::string line;
  if (args[0] == "checkout" && (args.size() == 3 || args.size() == 4)) {
    line = "checkout " + args[1] + " " + args[2] + " " + (args.size() == 4 ? args[3] : "1");
  } else if (args[0] == "checkin" && args.size() == 3) {
    line = "checkin " + args[1] + " " + args[2];
  } else {
    return usage();
  }
  return request(dir, "stand-in server", line, [](const std::string& rest) { return rest; });
}

Outcome run(const std::string& dir, const std::string& command,
            const std::vector<std::string>& args) {
  const auto has = [&](const char* flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
  };
  if (command == "rlmhostid") return hostid(args);
  const std::string server = serverName(args);
  if (command == "rlmstat")
    return request(dir, server, "stat", [](const std::string& rest) { return rest; });
  if (command == "rlmreread")
    return request(dir, server, "reread", [](const std::string& rest) { return rest; });
  if (command == "rlmdown") {
    const bool quiet = has("-q");
    return request(dir, server, "down", [&](const std::string&) {
      return quiet ? std::string() : "license server " + server + " is shutting down\n";
    });
  }
  if (command == "standin") return standinCommand(dir, args);
  return {kUsage, "rlmutil: unknown command \"" + printable(command) + "\"\n", 1};
}

// One line per run of the command, so a test can count the runs; a name
// with a slash is refused, the file stays beside the program.
void tally(const std::string& dir, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) {
    std::fputs("rlmutil: fault file: tally must name a file without a slash\n", stderr);
    return;
  }
  const int fd =
      ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write of a few bytes with O_APPEND: runs at the same time never mix lines.
  const std::string line = std::to_string(::getpid()) + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

bool faultName(const std::string& command) {
  return !command.empty() &&
         std::all_of(command.begin(), command.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string dir = programDir(argc > 0 ? argv[0] : nullptr);
  if (argc < 2) {
    std::fputs(kUsage, stdout);
    return 1;
  }
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);

  // A fault file for this command replaces or bends what it does.
  Fault fault;
  if (faultName(command)) fault = readFault(dir + "/rlmutil." + command + ".fault");
  for (const std::string& key : fault.unknownKeys)
    std::fprintf(stderr, "rlmutil: fault file: unknown key \"%s\"\n", key.c_str());
  if (fault.has("tally")) tally(dir, fault.get("tally"));
  sleepSeconds(fault.number("sleep_before", 0));

  Outcome o = fault.has("output") ? Outcome{fault.get("output"), "", 0} : run(dir, command, args);
  o.err += fault.get("stderr");
  writeAll(STDOUT_FILENO, o.out);
  writeAll(STDERR_FILENO, o.err);

  sleepSeconds(fault.number("sleep_after", 0));
  if (fault.has("exit")) o.status = static_cast<int>(fault.number("exit", o.status));
  if (fault.has("signal")) dieBySignal(static_cast<int>(fault.number("signal", 0)), o.status);
  return o.status;
}
