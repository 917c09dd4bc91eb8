/*
 * Writes the shell's events into the service's history database. The first event settles, for the
 * object's whole life, whether there is a history to write to; later ones go to the opened store
 * or are dropped without another message.
 */
#include "cmd/shell_trail.hpp"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "cmd/installed_paths.hpp"
#include "store/store.hpp"

namespace kivo::cmd {

std::string shellUser() {
  const uid_t uid = ::geteuid();
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // A missing entry also returns 0 but leaves `found` null. The name points into `buf`, so it is
  // copied into the returned string.
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_name &&
      *found->pw_name)
    return found->pw_name;
  // Not a name an account can have: the blank keeps the two apart.
  return "uid " + std::to_string(uid);
}

ShellTrail::ShellTrail(const Streams& io) : io_(io) {}

// Defined here, where store::Store is complete, as the unique_ptr needs that to delete it.
ShellTrail::~ShellTrail() = default;

void ShellTrail::record(const store::Event& event) {
  if (!tried_) {
    tried_ = true;
    const std::string db = installedDatabase();
    std::error_code ec;
    if (!std::filesystem::exists(db, ec)) {
      io_.err("The activity trail was not written: no history at " + db +
              " (the service has not run yet)\n");
    } else {
      history_ = std::make_unique<store::Store>(db);
      history_->setJournal(store::Store::Journal::Silent);
      if (util::Error e = history_->open()) {
        io_.err("The activity trail was not written: " + e.message() + "\n");
        // A null history_ makes this and later calls return early.
        history_.reset();
      }
    }
  }
  if (!history_) return;
  store::Event row = event;
  row.address = kShellAddress;
  if (row.user.empty()) row.user = shellUser();
  history_->record(row);
}

}  // namespace kivo::cmd
