#include "cmd/serve.hpp"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/notifications.hpp"
#include "api/server.hpp"
#include "api/usage_sampler.hpp"
#include "cmd/installed_paths.hpp"
#include "http/https.hpp"
#include "notify/notifier.hpp"
#include "rlm/parser.hpp"
#include "rlm/rlm.hpp"
#include "store/store.hpp"
#include "util/code_pages.hpp"
#include "util/read_file.hpp"

namespace kivo::cmd {

namespace {

// A setting of the installation; an empty value counts as unset.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// Removes every "name=..." entry from the environment and wipes its bytes
// where they lie. unsetenv alone only drops the pointer, so children never
// inherit the setting; but the bytes stay in the block the kernel set up at
// exec, which /proc/<pid>/environ shows to anyone allowed to read it (the
// license server runs as the same user).
void wipeFromEnvironment(const char* name) {
  const std::size_t n = std::strlen(name);
  std::vector<char*> entries;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, name, n) == 0 && (*e)[n] == '=') entries.push_back(*e);
  ::unsetenv(name);
  for (char* entry : entries) ::explicit_bzero(entry, std::strlen(entry));
}

// A secret setting: the service manager's credential of that name when it
// passes one (a file in $CREDENTIALS_DIRECTORY, never in any environment),
// else the environment, for starts from a shell. Either way the setting is
// then wiped from the environment, before any child is started. One line
// end after a credential's value is not part of it.
std::optional<std::string> takeSecret(const char* name, const char* credential) {
  std::optional<std::string> value;
  if (const auto dir = environment("CREDENTIALS_DIRECTORY")) {
    if (auto content = util::readFile(*dir + "/" + credential)) {
      std::string text = std::move(*content);
      if (text.ends_with('\n')) text.pop_back();
      if (text.ends_with('\r')) text.pop_back();
      if (!text.empty()) value = std::move(text);
    }
  }
  if (!value) value = environment(name);
  wipeFromEnvironment(name);
  return value;
}

// Who the notices come from: this host, and the console's address on it.
notify::Appliance applianceOf(const ServeFlags& flags) {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) std::strcpy(name, "localhost");
  notify::Appliance a;
  a.host = name;
  a.consoleUrl = "https://" + a.host + ":" + std::to_string(flags.port) + "/";
  return a;
}

// Failure messages end without a line end; the process ends right after.
int fail(const char* message, const util::Error& e) {
  std::printf("%s: %s", message, e.message().c_str());
  std::fflush(stdout);
  return 1;
}

}  // namespace

int runServe(const ServeFlags& flags) {
  // A closed standard output (a pipe whose reader ended) must not end the
  // service; writes then fail with EPIPE instead. Children are started with
  // default dispositions, so they are unaffected.
  std::signal(SIGPIPE, SIG_IGN);
  // A history database that meets the file-size limit must see a failed
  // write (EFBIG) it can report and retry, not end the service.
  std::signal(SIGXFSZ, SIG_IGN);
  // The I/O threads, the handler pool and the license server's helper
  // threads each allocate; with glibc's default of an allocator arena per
  // thread, memory freed after a burst of connections stays spread over
  // many arenas. Two arenas keep an idle server small at no measurable cost
  // in throughput.
  mallopt(M_ARENA_MAX, 2);
  rlm::initPatterns();
  const rlm::Paths paths = installedPaths();
  // Taken out of the environment before any child is started: the host ID
  // utility below would inherit them as well as the license server.
  std::optional<std::string> initialPassword =
      takeSecret("KIVO_INITIAL_PASSWORD", "kivo_initial-password");
  std::optional<std::string> metricsToken = takeSecret("KIVO_METRICS_TOKEN", "kivo_metrics-token");
  if (flags.sampleInterval < 0)
    return fail("Unable to start usage sampling",
                util::Error("the sample interval must be 0 or more seconds"));

  // The license server and its start-up utilities are never bound to a
  // request: this token is never stopped.
  std::stop_source never;
  auto service = rlm::Service::New(never.get_token(), paths);
  if (!service) return fail("Unable to initialize the RLM service", service.error());

  api::Installation installation;
  installation.tlsDir = environment("KIVO_TLS_DIR");
  installation.initialPassword = std::move(initialPassword);
  // Once listening, start-up is over: the code only it ran (the TLS key,
  // the history's schema, the flags) need not stay in memory.
  installation.listening = [](std::uint16_t) { util::releaseCodePages(); };
  installation.metricsToken = std::move(metricsToken);
  installation.paths = paths;
  installation.accountsFile = installedAccounts();

  // The history is opened first, so a damaged file is set aside at start;
  // nothing here depends on it opening (it reports why and tries again).
  store::Store history(installedDatabase());
  (void)history.open();
  installation.store = &history;
  installation.sampleInterval = std::chrono::seconds(flags.sampleInterval);

  // Notices: judged at each sample, sent by a thread of their own.
  notify::NotifierOptions notifyOptions;
  notifyOptions.settingsPath = installedNotifySettings();
  notifyOptions.statePath = installedNotifyState();
  notifyOptions.queuePath = installedNotifyQueue();
  notifyOptions.appliance = applianceOf(flags);
  notifyOptions.attempted = api::reportDelivery(&history);
  auto notifier = notify::Notifier::New(std::move(notifyOptions));
  if (!notifier) return fail("Unable to start notifications", notifier.error());
  installation.notifier = notifier->get();
  api::Server* serving = nullptr;  // set once the server is made, before it serves
  // The sampler waits on a timer of the web server's I/O thread and runs
  // its status reports and writes on the server's handler pool, from the
  // start of serving to its end (it is stopped before the pool is joined).
  api::UsageSampler* sampler = nullptr;  // while serving
  if (flags.sampleInterval > 0) {
    installation.background = [&sampler, &service, &history, &serving, notices = notifier->get(),
                               interval = std::chrono::seconds(flags.sampleInterval)](
                                  const http::EngineExecutors& on) -> std::function<void()> {
      auto started =
          std::make_shared<api::UsageSampler>(on.io, on.pool, **service, history, interval);
      started->onSample([&serving, notices](const rlm::RLMStatus& s) {
        if (serving) notices->observe(api::observationOf(*serving, s));
      });
      started->start();
      sampler = started.get();
      // The server keeps the sampler until its pool has joined.
      return [started] { started->stop(); };
    };
    // Only requests read statuses: they come after the sampler has started
    // and end before it goes.
    installation.statusSeen = [&sampler](const rlm::RLMStatus& s) {
      if (sampler) sampler->offer(s);
    };
  }

  auto server = api::Server::New(
      **service, {.requireAuth = !flags.noPassword, .port = flags.port, .listen = flags.bind},
      std::move(installation));
  if (!server) return fail("Unable to initialize API web server", server.error());
  serving = server->get();

  if (util::Error e = (*service)->Start()) return fail("Unable to initilaize RLM service", e);

  std::printf("Starting KIVO API webserver on %s:%lld\n", flags.bind.c_str(),
              static_cast<long long>(flags.port));
  std::fflush(stdout);

  const util::Error e = (*server)->ListenAndServe();
  fail("Unable to start API webserver", e);
  (*service)->Close();
  return 1;
}

}  // namespace kivo::cmd
