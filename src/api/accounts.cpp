/*
 * Keeps named accounts in a text file, one line each, and checks sign-ins against it. Lookups take
 * a shared, read-only snapshot from current(), which reads the file again once its identity
 * differs from the one last seen. Changes bypass that snapshot: update() locks the folder, parses
 * the file afresh, lets the caller's edit alter the list, saves the whole list as a replacement
 * and then drops the snapshot. parseAccounts and formatAccounts must stay in step, since a change
 * reads with one and writes with the other. mu_ guards the snapshot and its identity, not the
 * file.
 */
#include "api/accounts.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>

#include "api/auth.hpp"
#include "util/atomic_file.hpp"
#include "util/bcrypt.hpp"
#include "util/fd.hpp"
#include "util/read_file.hpp"

namespace kivo::api {

namespace {

// The leading # makes parseAccounts skip this line. Other comment lines added to the file by hand
// are lost at the next saved change, since just this header and the accounts are written.
constexpr std::string_view kHeader =
    "# kivo accounts: name:role:bcrypt hash:created:last sign-in:stamp\n";

std::uint64_t freshStamp() {
  std::uint64_t v = 0;
  // Without random bytes the stamp still changes, which is all it must do.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) ++v;
  // A drawn 0 becomes 1, so a fresh stamp never equals the 0 of an Account that was not filled in.
  return v == 0 ? 1 : v;
}

// The number must fill the whole field: "12x" fails because from_chars stops at the x, short of
// the end, and an overflowing value fails through r.ec. With base 16 no 0x prefix is accepted.
// After a failure `out` may already hold the leading digits, so callers must not use it.
template <class T>
bool readNumber(std::string_view text, T& out, int base = 10) {
  const auto* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, out, base);
  return !text.empty() && r.ec == std::errc() && r.ptr == end;
}

// "/var/lib/kivo/accounts" gives "/var/lib/kivo", "/accounts" gives "/" rather than an empty
// string, and a bare "accounts" gives ".".
std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::vector<Account>::iterator named(std::vector<Account>& list, std::string_view name) {
  return std::find_if(list.begin(), list.end(),
                      [name](const Account& a) { return a.name == name; });
}

AccountChange problem(AccountProblem kind, std::string message) {
  AccountChange c;
  c.problem = kind;
  c.error = util::Error(std::move(message));
  return c;
}

}  // namespace

std::string_view roleName(Role role) {
  switch (role) {
    case Role::Viewer:
      return "viewer";
    case Role::Operator:
      return "operator";
    case Role::Admin:
      return "admin";
  }
  // Reached just by a value outside the enum, which then gets the name with the fewest rights.
  return "viewer";
}

// Compares against roleName, so the spelling read is the spelling written. The match is exact:
// "Admin" is no role.
std::optional<Role> parseRole(std::string_view text) {
  for (Role r : {Role::Viewer, Role::Operator, Role::Admin})
    if (roleName(r) == text) return r;
  return std::nullopt;
}

bool validAccountName(std::string_view name) {
  if (name.empty() || name.size() > kMaxAccountName) return false;
  // Plain ranges do not depend on the locale, as isalnum would. Leaving out the colon and the line
  // end keeps a name from breaking its line in the file.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Even with a minLength of 0, the first two checks still refuse an empty or blank password.
util::Error passwordProblem(std::string_view password, std::size_t minLength) {
  if (password.empty()) return util::Error("new password must not be empty");
  // Blanks alone look like a password in a form and are the first guess.
  if (password.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos)
    return util::Error("new password must not be only blanks");
  if (password.size() < minLength)
    return util::Error("new password must be at least " + std::to_string(minLength) +
                       " characters long");
  return {};
}

std::string formatAccounts(const std::vector<Account>& accounts) {
  std::string out(kHeader);
  for (const Account& a : accounts) {
    // Sixteen hex digits for 64 bits and the closing zero byte; a stamp of 255 becomes
    // 00000000000000ff.
    char stamp[17];
    std::snprintf(stamp, sizeof stamp, "%016llx", static_cast<unsigned long long>(a.stamp));
    out += a.name + ':' + std::string(roleName(a.role)) + ':' + a.hash + ':' +
           std::to_string(a.created) + ':' + std::to_string(a.lastLogin) + ':' + stamp + '\n';
  }
  return out;
}

// One bad line fails the whole text, so a caller never gets a partial list that it might save over
// the full one.
util::Result<std::vector<Account>> parseAccounts(std::string_view text) {
  std::vector<Account> out;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a line end is still read: find gives npos, the line is all that remains,
    // and the text becomes empty to end the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    if (line.empty() || line.front() == '#') continue;
    std::string_view f[6];
    std::size_t n = 0;
    for (; n < 6; ++n) {
      const auto colon = line.find(':');
      f[n] = line.substr(0, colon);
      if (colon == std::string_view::npos) {
        line = {};
        // The break skips the loop's own increment, so the last field is counted here: "a:b" ends
        // with n at 2 and is refused.
        ++n;
        break;
      }
      line = line.substr(colon + 1);
    }
    const auto bad = [lineNo](std::string_view why) {
      return util::Error("line " + std::to_string(lineNo) + ": " + std::string(why));
    };
    if (n != 6 || !line.empty()) return bad("not six fields");
    Account a;
    a.name = f[0];
    // The built-in account's name is refused here as well as in add(), so a line written by hand
    // cannot define it.
    if (!validAccountName(a.name) || a.name == "admin") return bad("not a valid account name");
    const auto role = parseRole(f[1]);
    if (!role) return bad("unknown role");
    a.role = *role;
    if (!util::isBcryptHash(f[2])) return bad("not a bcrypt hash");
    a.hash = f[2];
    if (!readNumber(f[3], a.created) || !readNumber(f[4], a.lastLogin) ||
        !readNumber(f[5], a.stamp, 16))
      return bad("not a number");
    if (std::any_of(out.begin(), out.end(), [&a](const Account& o) { return o.name == a.name; }))
      return bad("the name " + a.name + " appears twice");
    out.push_back(std::move(a));
  }
  return out;
}

AccountFile::AccountFile(std::string path) : path_(std::move(path)) {}

const std::string& AccountFile::dummyHash() {
  // Made at the first check (the shell's commands never need it). It is
  // never matched by any password: only the time of the check counts.
  std::call_once(dummyOnce_, [this] {
    std::string secret(32, '\0');
    (void)RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()),
                     static_cast<int>(secret.size()));
    // Turns each byte into a letter, so no zero byte can cut the secret short: 200 % 26 is 18,
    // which gives 's'.
    for (char& c : secret) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
    auto hash = util::bcryptHash(secret, kBcryptCost);
    if (hash) dummyHash_ = std::move(*hash);
  });
  return dummyHash_;
}

// The stat comes before the read. If the file is replaced in between, the new content is kept
// under the old identity, and the next call sees a difference and reads once more. A missing file
// counts as an empty list, not an error.
AccountFile::Snapshot AccountFile::current() {
  Identity now;
  struct stat st {};
  const bool exists = ::stat(path_.c_str(), &st) == 0;
  if (exists) {
    now = Identity{st.st_dev, st.st_ino, st.st_size,
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  } else if (errno != ENOENT) {
    now.size = -2;  // unreadable: read again, which reports why
  }
  std::scoped_lock lock(mu_);
  // On the first call a missing file has the same identity as the untouched seen_, so cached_ must
  // be tested too. Size -2 is never answered from the cache, and so an unreadable file is tried
  // again at each call.
  if (cached_ && now == seen_ && now.size != -2) return cached_;
  util::Result<std::vector<Account>> read = std::vector<Account>{};
  if (exists || now.size == -2) {
    if (exists && static_cast<std::size_t>(st.st_size) > kMaxFileSize) {
      read = util::Error("accounts file " + path_ + " is larger than it may be");
    } else if (auto text = util::readFile(path_); !text) {
      read = text.error();
    } else if (auto parsed = parseAccounts(*text); !parsed) {
      read = util::wrap("accounts file " + path_, parsed.error());
    } else {
      read = std::move(*parsed);
    }
    if (!read) std::fprintf(stderr, "%s\n", read.error().message().c_str());
  }
  // Failures are kept like lists, so a damaged file is reported once and not at each lookup until
  // it changes. A caller still holding the previous snapshot keeps it intact, as a new object
  // takes its place.
  cached_ = std::make_shared<const util::Result<std::vector<Account>>>(std::move(read));
  seen_ = now;
  return cached_;
}

util::Result<std::vector<Account>> AccountFile::list() {
  return *current();
}

std::optional<Account> AccountFile::find(std::string_view name) {
  const Snapshot s = current();
  if (!*s) return std::nullopt;
  for (const Account& a : s->value())
    if (a.name == name) return a;
  return std::nullopt;
}

std::optional<Account> AccountFile::authenticate(std::string_view name, std::string_view password) {
  const auto found = find(name);
  // The bcrypt check runs before `found` is looked at. Returning early for an unknown name would
  // skip that work and answer noticeably sooner.
  const bool matches = util::bcryptMatches(found ? found->hash : dummyHash(), password);
  if (!found || !matches) return std::nullopt;
  return found;
}

// The edit runs at most once, and its changes reach the file just when it answers None. mu_ is not
// held during the reading and saving, so lookups go on from the old snapshot meanwhile.
template <class Edit>
AccountChange AccountFile::update(Edit edit) {
  const std::string dir = folderOf(path_);
  // The state folder exists on an appliance; a sandbox may lack it.
  std::error_code made;
  std::filesystem::create_directories(dir, made);
  if (made)
    return problem(AccountProblem::Saving,
                   util::Error::fromErrno("mkdir", dir, made.value()).message());
  // The folder is locked and not the file, because the rename puts a new inode in the file's
  // place: a lock on the old one would not hold back whoever opens the new one.
  const util::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder)
    return problem(AccountProblem::Saving, util::Error::fromErrno("open", dir, errno).message());
  // Held until the folder's descriptor closes, after the rename.
  if (::flock(folder.get(), LOCK_EX) != 0)
    return problem(AccountProblem::Saving, util::Error::fromErrno("lock", dir, errno).message());
  // Stays empty when there is no file yet, so the first add creates it. Any other read failure, or
  // a damaged file, ends the change here rather than having it overwritten.
  std::vector<Account> list;
  if (auto text = util::readFile(path_)) {
    auto parsed = parseAccounts(*text);
    if (!parsed)
      return problem(AccountProblem::Saving,
                     util::wrap("accounts file " + path_, parsed.error()).message());
    list = std::move(*parsed);
  } else if (text.error().kind() != util::ErrorKind::NotFound) {
    return problem(AccountProblem::Saving, text.error().message());
  }
  AccountChange outcome = edit(list);
  if (outcome.problem != AccountProblem::None) return outcome;
  // Without a slash, rfind gives npos, and npos + 1 wraps to 0, which takes the whole path as the
  // name.
  const std::string name = path_.substr(path_.rfind('/') + 1);
  auto file = util::AtomicFile::create(dir, name, kMode);
  util::Error err = file ? file->write(formatAccounts(list)) : file.error();
  if (!err) err = file->commit(path_);
  if (err) return problem(AccountProblem::Saving, "unable to save the accounts: " + err.message());
  // Read afresh at the next lookup: a replacement may reuse the old inode
  // within one tick of the file clock, which the identity would miss.
  std::scoped_lock lock(mu_);
  cached_.reset();
  return outcome;
}

AccountChange AccountFile::add(std::string_view name, Role role, std::string_view password,
                               std::int64_t now) {
  if (!validAccountName(name))
    return problem(AccountProblem::Invalid,
                   "an account name is 1 to 64 of the characters A-Z a-z 0-9 . _ -");
  if (name == "admin")
    return problem(AccountProblem::InUse, "the name admin is the built-in account's");
  if (auto err = passwordProblem(password, kMinPasswordLength))
    return problem(AccountProblem::Invalid, err.message());
  // Hashed before update() takes the folder's lock, since bcrypt is slow by design and would hold
  // up other changes.
  auto hash = util::bcryptHash(password, kBcryptCost);
  if (!hash) return problem(AccountProblem::Invalid, hash.error().message());
  return update([&](std::vector<Account>& list) {
    // Must be asked inside the edit, under the lock: another process may have added the name since
    // any earlier lookup.
    if (named(list, name) != list.end())
      return problem(AccountProblem::InUse, "an account named " + std::string(name) + " exists");
    AccountChange c;
    c.account = Account{std::string(name), role, std::move(*hash), now, 0, freshStamp()};
    list.push_back(c.account);
    return c;
  });
}

AccountChange AccountFile::change(std::string_view name, std::optional<Role> role,
                                  std::optional<std::string_view> password) {
  std::string hash;
  if (password) {
    if (auto err = passwordProblem(*password, kMinPasswordLength))
      return problem(AccountProblem::Invalid, err.message());
    auto h = util::bcryptHash(*password, kBcryptCost);
    if (!h) return problem(AccountProblem::Invalid, h.error().message());
    hash = std::move(*h);
  }
  // With neither a role nor a password the account keeps its stamp, though the file is still
  // written again. Setting the role it already has does draw a new stamp and so ends its sessions.
  return update([&](std::vector<Account>& list) {
    const auto it = named(list, name);
    if (it == list.end())
      return problem(AccountProblem::Unknown, "no account named " + std::string(name));
    if (role) it->role = *role;
    if (password) it->hash = hash;
    if (role || password) it->stamp = freshStamp();
    AccountChange c;
    c.account = *it;
    return c;
  });
}

AccountChange AccountFile::remove(std::string_view name) {
  return update([&](std::vector<Account>& list) {
    const auto it = named(list, name);
    if (it == list.end())
      return problem(AccountProblem::Unknown, "no account named " + std::string(name));
    AccountChange c;
    // Copied before the erase, which invalidates the iterator; the caller gets the account as it
    // last stood.
    c.account = *it;
    list.erase(it);
    return c;
  });
}

void AccountFile::signedIn(std::string_view name, std::int64_t now) {
  (void)update([&](std::vector<Account>& list) {
    const auto it = named(list, name);
    // Removed since the check: nothing to note, and nothing to write.
    if (it == list.end()) return problem(AccountProblem::Unknown, "gone");
    // The stamp is left alone, as a new one would end the account's other sessions at each
    // sign-in.
    it->lastLogin = now;
    AccountChange c;
    c.account = *it;
    return c;
  });
}

}  // namespace kivo::api
