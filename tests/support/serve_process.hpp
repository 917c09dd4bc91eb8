// `kivo-sandbox serve ...` run as a real process, its output collected as it
// comes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/https_client.hpp"

namespace kivo::test {

struct ServeOptions {
  // The output is read up to that many bytes, then its pipe is closed, like
  // `kivo serve | head -c N`.
  std::size_t readLimit = SIZE_MAX;
  // A file-size limit (RLIMIT_FSIZE) for the process, in bytes; 0: none.
  std::uint64_t fileSizeLimit = 0;
};

class ServeProcess {
 public:
  // With exactly the given environment (plus PATH).
  ServeProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               ServeOptions options = {});
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const;
  // Sends `signal` and waits for the end: the exit status, or 128+signal.
  int stop(int signal);
  // The exit status once the process has ended, or 128+signal.
  int wait();

  std::string output() const;  // standard output
  std::string errors() const;  // standard error
  // Waits until the standard output (or error) holds `text`; false when the
  // process ended or 20 s passed first (a guard against hanging).
  bool waitForOutput(const std::string& text) const;
  bool waitForErrors(const std::string& text) const;

 private:
  struct Streams;
  pid_t pid_ = -1;
  // Set once the process has been reaped (running() may be the one to).
  mutable bool reaped_ = false;
  mutable int waitStatus_ = 0;
  std::unique_ptr<Streams> streams_;
};

// A port that nothing listens on right now, on both loopback addresses.
std::uint16_t freePort();

// Requests until the server answers (it listens right after its start
// message); throws what the last attempt threw when it never does.
HttpResult requestWhenUp(std::uint16_t port, const std::string& host, const std::string& target);

}  // namespace kivo::test
