/*
 * Joins the root folder fixed at build time to the file names declared by the store, accounts and
 * notification code. The parts are concatenated as they stand, with no separator added, so the
 * constants have to fit directly after the root.
 */
#include "cmd/installed_paths.hpp"

#include "api/accounts.hpp"
#include "notify/settings.hpp"
#include "store/store.hpp"

#ifndef KIVO_ROOT
#error "KIVO_ROOT must be defined by the build"
#endif

namespace kivo::cmd {

rlm::Paths installedPaths() {
  return rlm::Paths::underRoot(KIVO_ROOT);
}

std::string installedDatabase() {
  return std::string(KIVO_ROOT) + store::kDatabaseFile;
}

std::string installedAccounts() {
  return std::string(KIVO_ROOT) + api::kAccountsFile;
}

std::string installedNotifySettings() {
  return std::string(KIVO_ROOT) + notify::kSettingsFile;
}

std::string installedNotifyState() {
  return std::string(KIVO_ROOT) + notify::kStateFile;
}

std::string installedNotifyQueue() {
  return std::string(KIVO_ROOT) + notify::kQueueFile;
}

}  // namespace kivo::cmd
