#include "rlm/license_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "rlm/license_text.hpp"
#include "util/atomic_file.hpp"
#include "util/fd.hpp"
#include "util/sha256.hpp"

namespace kivo::rlm {

namespace {

// Big enough that a typical license file is one read.
constexpr std::size_t kHashBuffer = 64 << 10;
constexpr std::size_t kCopyBuffer = 32 << 10;

// Hashes what `fd` reads to its end; `path` names it in failures.
util::Result<Digest> hashFd(int fd, const std::string& path, std::span<char> buf) {
  util::Sha256 hash;
  util::FdSource source(fd, path);
  for (;;) {
    auto n = source.read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
    hash.update({buf.data(), *n});
  }
  auto d = hash.finish();
  if (!d) return util::Error(d.error().message() + " of " + path);
  return *d;
}

// The digest of a regular file; nullopt for a FIFO, a device or a socket,
// which is never read: the open does not wait for a writer, and a read
// could wait for ever. A folder fails its read as before.
util::Result<std::optional<Digest>> hashAt(int dirFd, const char* name, const std::string& path,
                                           std::span<char> buf) {
  const util::UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return util::Error::fromErrno("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return util::Error::fromErrno("stat", path, errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::optional<Digest>();
  auto digest = hashFd(fd.get(), path, buf);
  if (!digest) return digest.error();
  return std::optional<Digest>(*digest);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Places a finished file under the first free name from `from` on. `place`
// fails with code() EEXIST when another file took the name meanwhile.
util::Result<std::string> placeUnderFreeName(
    const std::string& dir, std::time_t from,
    const std::function<util::Error(const std::string&)>& place) {
  // Names have a resolution of one second: a name already taken in any state
  // moves on to the next second.
  for (std::time_t n = from;; ++n) {
    const std::string id = std::to_string(n);
    if (exists(licensePath(dir, id, LicenseState::Disabled)) ||
        exists(licensePath(dir, id, LicenseState::Destroyed)))
      continue;
    const std::string path = licensePath(dir, id, LicenseState::Enabled);
    if (util::Error e = place(path)) {
      if (e.code() == EEXIST) continue;
      return e;
    }
    return path;
  }
}

// What a draft holds: its size and digest.
struct Copied {
  std::uint64_t size = 0;
  Digest digest{};
};

// The name of an enabled or disabled file in `dir` with the same bytes as
// `copied`, or "". Only files of the same size are read. A file that cannot
// be read is no match: the check keeps seats from counting twice, it does
// not vouch for the folder.
std::string sameContentAs(const std::string& dir, const Copied& copied) {
  const util::UniqueDir d(::opendir(dir.c_str()));
  if (!d) return {};
  std::vector<char> buf(kHashBuffer);
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    const std::string_view ext = extensionOf(name);
    if (ext != extensionFor(LicenseState::Enabled) && ext != extensionFor(LicenseState::Disabled))
      continue;
    struct stat st {};
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != copied.size)
      continue;
    auto digest = hashAt(::dirfd(d.get()), e->d_name, dir + "/" + std::string(name), buf);
    if (digest && *digest && **digest == copied.digest) return std::string(name);
  }
  return {};
}

// Checking for the same content and linking the new file in are one step
// for the uploads of this process, so two copies sent at once store one.
std::mutex storeMutex;

util::Error duplicateOf(const std::string& name) {
  return util::Error("license file already installed as " + name, util::ErrorKind::Generic, EEXIST);
}

}  // namespace

std::string_view extensionFor(LicenseState state) {
  switch (state) {
    case LicenseState::Enabled:
      return ".lic";
    case LicenseState::Disabled:
      return ".disabled";
    case LicenseState::Destroyed:
      return ".destroyed";
  }
  return {};
}

std::string_view extensionOf(std::string_view name) {
  for (std::size_t i = name.size(); i-- > 0 && name[i] != '/';)
    if (name[i] == '.') return name.substr(i);
  return {};
}

std::string licensePath(const std::string& dir, std::string_view id, LicenseState state) {
  std::string path = dir;
  path += '/';
  path += id;
  path += extensionFor(state);
  return path;
}

util::Error setLicenseState(const std::string& path, LicenseState state) {
  std::string target = path.substr(0, path.size() - extensionOf(path).size());
  target += extensionFor(state);
  if (::rename(path.c_str(), target.c_str()) != 0)
    return util::Error::fromErrno("rename", path + " " + target, errno);
  return {};
}

struct LicenseDraft::Impl {
  std::string dir;
  Content content = Content::Any;
  // An unnamed file, or, where the file system has none, a file under a
  // temporary name that is no license file.
  util::UniqueFd fd;
  std::optional<util::AtomicFile> named;
  std::string name;  // the draft as failure texts name it
  util::Sha256 hash;
  LicenseTextCheck check;
  std::uint64_t size = 0;
  Digest digest{};
};

LicenseDraft::LicenseDraft(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LicenseDraft::~LicenseDraft() = default;

util::Result<std::unique_ptr<LicenseDraft>> LicenseDraft::create(const std::string& dir,
                                                                 Content content) {
  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  impl->content = content;
  impl->fd.reset(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (!impl->fd) {
    if (errno != EOPNOTSUPP && errno != EISDIR) return util::Error::fromErrno("open", dir, errno);
    auto file = util::AtomicFile::create(dir, "upload");
    if (!file) return file.error();
    impl->name = file->tempPath();
    impl->named.emplace(std::move(*file));
  } else {
    impl->name = dir + " (new license file)";
  }
  return std::make_unique<LicenseDraft>(std::move(impl));
}

util::Error LicenseDraft::write(std::string_view bytes) {
  Impl& d = *impl_;
  if (util::Error e = d.named ? d.named->write(bytes) : util::writeAll(d.fd.get(), bytes, d.name))
    return e;
  d.hash.update(bytes);
  if (d.content == Content::License) d.check.update(bytes);
  d.size += bytes.size();
  return {};
}

const Digest& LicenseDraft::digest() const {
  return impl_->digest;
}

util::Error LicenseDraft::writeFrom(util::ByteSource& source) {
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto n = source.read(buf);
    if (!n) return n.error();
    if (*n == 0) return {};
    if (util::Error e = write({buf.data(), *n})) return e;
  }
}

util::Result<std::string> LicenseDraft::store(std::time_t from, Duplicates duplicates) {
  Impl& d = *impl_;
  if (d.content == Content::License) {
    if (const auto why = d.check.finish())
      return util::Error(std::string(*why), util::ErrorKind::Generic, kNotALicense);
  }
  auto digest = d.hash.finish();
  if (!digest) return digest.error();
  d.digest = *digest;
  const Copied copied{d.size, *digest};
  if (!d.named && ::fsync(d.fd.get()) != 0) return util::Error::fromErrno("sync", d.name, errno);

  const std::lock_guard lk(storeMutex);
  if (duplicates == Duplicates::Refuse) {
    if (const std::string same = sameContentAs(d.dir, copied); !same.empty())
      return duplicateOf(same);
  }
  if (d.named)
    return placeUnderFreeName(d.dir, from,
                              [&](const std::string& path) { return d.named->commitNew(path); });

  // A link never replaces an existing name.
  const std::string self = "/proc/self/fd/" + std::to_string(d.fd.get());
  auto path = placeUnderFreeName(d.dir, from, [&](const std::string& target) {
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0)
      return util::Error::fromErrno("link", target, errno);
    return util::Error();
  });
  if (!path) return path;
  if (util::Error e = util::syncDir(d.dir)) return e;
  return path;
}

util::Result<Digest> hashFile(const std::string& path) {
  std::vector<char> buf(kHashBuffer);
  auto digest = hashAt(AT_FDCWD, path.c_str(), path, buf);
  if (!digest) return digest.error();
  if (!*digest) return util::Error("not a regular file: " + path, util::ErrorKind::NotFound);
  return **digest;
}

util::Result<std::vector<LicenseFile>> listLicenseFiles(const std::string& directory) {
  const std::string failure = "error reading license directory: " + directory;
  const util::UniqueDir dir(::opendir(directory.c_str()));
  if (!dir) return util::wrap(failure, util::Error::fromErrno("open", directory, errno));
  const int dirFd = ::dirfd(dir.get());

  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0)
        return util::wrap(failure, util::Error::fromErrno("readdirent", directory, errno));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), e->d_type});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  const std::string serverFile =
      std::string(kServerLicenseId) + std::string(extensionFor(LicenseState::Enabled));
  std::vector<char> buf(kHashBuffer);
  std::vector<LicenseFile> list;
  for (const Entry& e : entries) {
    const std::string path = directory + "/" + e.name;
    // Entries that went away since the folder was read (renamed by an
    // action, an upload's temporary file put in place) are no unreadable
    // files: they are passed over, not reported.
    const auto readInfo = [&](struct stat& st) -> util::Error {
      if (::fstatat(dirFd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return {};
      return util::wrap("unable to read info for file: " + e.name,
                        util::Error::fromErrno("lstat", path, errno));
    };
    struct stat st {};
    bool haveInfo = false;
    if (e.type == DT_UNKNOWN) {
      // Some file systems leave the type out of directory entries.
      if (auto err = readInfo(st)) {
        if (err.kind() == util::ErrorKind::NotFound) continue;
        return err;
      }
      haveInfo = true;
      if (S_ISDIR(st.st_mode)) continue;
    } else if (e.type == DT_DIR) {
      continue;
    }
    if (e.name == serverFile) continue;
    // Every other entry is read in full, even ones that end up unlisted, so
    // an unreadable file anywhere in the folder shows up as a failure.
    auto digest = hashAt(dirFd, e.name.c_str(), path, buf);
    if (!digest) {
      // A link to nothing is still there, and fails the listing; a name that
      // is gone, or that a rename took away and brought back meanwhile, is
      // passed over.
      if (digest.error().kind() == util::ErrorKind::NotFound) {
        struct stat now {};
        const util::Error info = readInfo(now);
        if (info.kind() == util::ErrorKind::NotFound || (!info && !S_ISLNK(now.st_mode))) continue;
      }
      return util::wrap("Unable to hash file: " + e.name, digest.error());
    }
    if (!*digest) continue;  // no license file is a FIFO or a device
    if (!haveInfo) {
      if (auto err = readInfo(st)) {
        if (err.kind() == util::ErrorKind::NotFound) continue;
        return err;
      }
    }
    const std::string_view ext = extensionOf(e.name);
    const bool enabled = ext == extensionFor(LicenseState::Enabled);
    if (!enabled && ext != extensionFor(LicenseState::Disabled)) continue;
    using namespace std::chrono;
    const auto mtime = system_clock::time_point(duration_cast<system_clock::duration>(
        seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
    list.push_back(LicenseFile{e.name.substr(0, e.name.size() - ext.size()), util::toHex(**digest),
                               enabled, mtime});
  }
  std::sort(list.begin(), list.end(),
            [](const LicenseFile& a, const LicenseFile& b) { return a.modified < b.modified; });
  return list;
}

}  // namespace kivo::rlm
