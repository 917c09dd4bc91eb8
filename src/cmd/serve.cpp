#include "cmd/serve.hpp"

#include <malloc.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "api/server.hpp"
#include "api/usage_sampler.hpp"
#include "cmd/installed_paths.hpp"
#include "rlm/parser.hpp"
#include "rlm/rlm.hpp"
#include "store/store.hpp"

namespace kivo::cmd {

namespace {

// A setting of the installation; an empty value counts as unset.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// A secret setting, taken out of the environment once read so that the
// license server and the utilities (which inherit it) never see it.
std::optional<std::string> takeSecret(const char* name) {
  std::optional<std::string> value = environment(name);
  ::unsetenv(name);
  return value;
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
  // Every connection has a thread of its own; with glibc's default of an
  // allocator arena per thread, memory freed after a burst of connections
  // stays spread over many arenas. Two arenas keep an idle server small at
  // no measurable cost in throughput.
  mallopt(M_ARENA_MAX, 2);
  rlm::initPatterns();
  const rlm::Paths paths = installedPaths();
  // Taken out of the environment before any child is started: the host ID
  // utility below would inherit them as well as the license server.
  std::optional<std::string> initialPassword = takeSecret("KIVO_INITIAL_PASSWORD");
  std::optional<std::string> metricsToken = takeSecret("KIVO_METRICS_TOKEN");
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
  installation.metricsToken = std::move(metricsToken);
  installation.paths = paths;

  // The history is opened first, so a damaged file is set aside at start;
  // nothing here depends on it opening (it reports why and tries again).
  store::Store history(installedDatabase());
  (void)history.open();
  installation.store = &history;
  installation.sampleInterval = std::chrono::seconds(flags.sampleInterval);
  // The sampler's timer and its blocking work share one small context of
  // their own for now; both are executors, so they can move onto the web
  // server's I/O and pool threads without changing the sampler.
  boost::asio::io_context samplerContext;
  std::optional<api::UsageSampler> sampler;
  if (flags.sampleInterval > 0) {
    sampler.emplace(samplerContext.get_executor(), samplerContext.get_executor(), **service,
                    history, std::chrono::seconds(flags.sampleInterval));
    installation.statusSeen = [&sampler](const rlm::RLMStatus& s) { sampler->offer(s); };
  }

  auto server = api::Server::New(
      **service, {.requireAuth = !flags.noPassword, .port = flags.port, .listen = flags.bind},
      std::move(installation));
  if (!server) return fail("Unable to initialize API web server", server.error());

  if (util::Error e = (*service)->Start()) return fail("Unable to initilaize RLM service", e);

  auto keepRunning = boost::asio::make_work_guard(samplerContext);
  std::thread samplerThread;
  if (sampler) {
    sampler->start();
    samplerThread = std::thread([&samplerContext] { samplerContext.run(); });
  }

  std::printf("Starting KIVO API webserver on %s:%lld\n", flags.bind.c_str(),
              static_cast<long long>(flags.port));
  std::fflush(stdout);

  const util::Error e = (*server)->ListenAndServe();
  fail("Unable to start API webserver", e);
  if (sampler) sampler->stop();
  keepRunning.reset();
  samplerContext.stop();
  if (samplerThread.joinable()) samplerThread.join();
  (*service)->Close();
  return 1;
}

}  // namespace kivo::cmd
