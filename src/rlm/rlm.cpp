// Placeholder until the supervisor lands.
#include "rlm/rlm.hpp"

namespace kivo::rlm {

void OutputLog::append(std::string_view) {}
void OutputLog::clear() {}
std::string OutputLog::read() const { return {}; }

struct Service::Impl {};
Service::Service(Paths paths) : paths_(std::move(paths)) {}
Service::~Service() = default;
Result<std::unique_ptr<Service>> Service::New(std::stop_token, Paths) {
  return Error("not implemented");
}
Error Service::Start() { return Error("not implemented"); }
void Service::Close() {}
Result<RLMStatus> Service::Status(std::stop_token) { return Error("not implemented"); }
Error Service::Shutdown(std::stop_token) { return Error("not implemented"); }
void Service::Lock() {}
void Service::Unlock() {}
bool Service::running() { return false; }

Result<std::string> Hostid(std::stop_token, const Paths&) { return Error("not implemented"); }
proc::RunResult Reread(std::stop_token, const Paths&) { return {{}, Error("not implemented")}; }
Result<std::string> AddLicense(std::stop_token, ByteSource&, const Paths&) {
  return Error("not implemented");
}

}  // namespace kivo::rlm
