// The activity trail as the appliance's shell writes to it: the service's
// own history file, with every row marked as the shell's.
#pragma once

#include <memory>
#include <string>

#include "cmd/command.hpp"
#include "store/activity.hpp"

namespace kivo::store {
class Store;
}

namespace kivo::cmd {

// The address of a row the shell recorded. It is no client address, and the
// row names the system user who ran the command, so it is never taken for
// an outsider's row (those have an address and no account, and are only
// counted per minute).
inline constexpr std::string_view kShellAddress = "shell";

class ShellTrail final : public store::Activity {
 public:
  explicit ShellTrail(const Streams& io);
  ~ShellTrail() override;
  ShellTrail(const ShellTrail&) = delete;
  ShellTrail& operator=(const ShellTrail&) = delete;

  // Records `event` as the shell's (its address and user are set here).
  // The history is opened at the first row, never created: with no history
  // yet no service has run, and the command says on standard error that its
  // row was not kept, once, and goes on.
  void record(const store::Event& event) override;

 private:
  const Streams& io_;
  std::unique_ptr<store::Store> history_;
  bool tried_ = false;
};

// The system user running this program, as the shell's rows name it.
std::string shellUser();

}  // namespace kivo::cmd
