// Named accounts with roles, beside the shared password (the built-in
// account "admin"). Sign-in checks go through AccountDirectory, so another
// source of accounts can take the file's place; the file is what the
// service and the shell's `kivo user` commands share.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace kivo::api {

// Where the accounts live on an installed appliance, beside the history.
inline constexpr const char* kAccountsFile = "/var/lib/kivo/accounts";

// Each role includes the rights of the ones before it.
enum class Role { Viewer, Operator, Admin };

std::string_view roleName(Role role);
std::optional<Role> parseRole(std::string_view text);

inline constexpr std::size_t kMaxAccountName = 64;
// 1 to 64 of A-Z a-z 0-9 . _ - : safe in a file line, a path segment, a
// cookie and a journal line without quoting.
bool validAccountName(std::string_view name);
// Why a new password is refused, or no Error: empty, only blanks, or
// shorter than `minLength` bytes.
util::Error passwordProblem(std::string_view password, std::size_t minLength);

struct Account {
  std::string name;
  Role role = Role::Viewer;
  std::string hash;  // bcrypt
  std::int64_t created = 0;
  std::int64_t lastLogin = 0;  // 0: never signed in
  // Drawn afresh when the account is made, its role changes or its password
  // is reset; sessions and device cookies carry it, so those made before
  // the change stop opening anything.
  std::uint64_t stamp = 0;
};

// The one place a named sign-in is checked and an account looked up.
class AccountDirectory {
 public:
  virtual ~AccountDirectory() = default;
  // The account when `password` is its password. An unknown name costs the
  // same as a wrong password, so a guess learns nothing about names.
  virtual std::optional<Account> authenticate(std::string_view name, std::string_view password) = 0;
  // The account as it is now; nullopt when there is none of that name.
  virtual std::optional<Account> find(std::string_view name) = 0;
  // Notes a successful sign-in (best effort: a failure is no reason to
  // turn the person away).
  virtual void signedIn(std::string_view name, std::int64_t now) = 0;
};

// Why a change to the accounts failed.
enum class AccountProblem { None, Invalid, InUse, Unknown, Saving };

struct AccountChange {
  AccountProblem problem = AccountProblem::None;
  util::Error error;  // the reason, for the administrator
  Account account;    // the account after the change
};

// The accounts file: one line per account
//   name:role:bcrypt hash:created:last sign-in:stamp
// (times in seconds since 1970, 0 for never; the stamp in hex), mode 0600,
// replaced whole through a temporary file. Every change re-reads the file
// under an exclusive lock of its folder, so the service and the shell never
// undo each other's changes. Lookups re-read it when its inode, size or
// modification time changed since the last read: a cheap stat per request,
// and no watcher thread.
class AccountFile final : public AccountDirectory {
 public:
  static constexpr int kBcryptCost = 10;
  static constexpr mode_t kMode = 0600;
  // A file past this is refused rather than read (about 20,000 accounts).
  static constexpr std::size_t kMaxFileSize = 4 << 20;

  explicit AccountFile(std::string path);

  const std::string& path() const { return path_; }

  // Every account, in the file's order; fails when the file cannot be read
  // or is damaged (the service then signs no named account in).
  util::Result<std::vector<Account>> list();

  AccountChange add(std::string_view name, Role role, std::string_view password, std::int64_t now);
  // A role, a password or both; a change of either ends the account's
  // sessions.
  AccountChange change(std::string_view name, std::optional<Role> role,
                       std::optional<std::string_view> password);
  AccountChange remove(std::string_view name);

  std::optional<Account> authenticate(std::string_view name, std::string_view password) override;
  std::optional<Account> find(std::string_view name) override;
  void signedIn(std::string_view name, std::int64_t now) override;

 private:
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    std::int64_t mtimeNs = -1;
    bool operator==(const Identity&) const = default;
  };
  using Snapshot = std::shared_ptr<const util::Result<std::vector<Account>>>;

  // The accounts as the file holds them now, read again only when it changed.
  Snapshot current();
  // Under the folder's lock: reads the file afresh, lets `edit` change the
  // list (it answers the outcome; a problem leaves the file alone) and
  // writes the list back.
  template <class Edit>
  AccountChange update(Edit edit);

  const std::string& dummyHash();

  const std::string path_;
  std::once_flag dummyOnce_;
  std::string dummyHash_;  // checked against for unknown names
  std::mutex mu_;          // guards what follows
  Identity seen_;
  Snapshot cached_;
};

// The file's text and its reading, for the file and its tests.
std::string formatAccounts(const std::vector<Account>& accounts);
util::Result<std::vector<Account>> parseAccounts(std::string_view text);

}  // namespace kivo::api
