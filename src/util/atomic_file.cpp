/*
 * Creates a temporary file in the given folder, takes writes on it, then flushes, closes and
 * renames it to the wanted name. create() hands out an object that holds the descriptor and the
 * temporary path, and write() works until a commit closes that descriptor. commit() and
 * commitNew() both go through finish(), which sets done_ once the new name is in place. While
 * done_ is unset, discard() unlinks the temporary file on destruction or assignment.
 */
#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace kivo::util {

namespace {

std::string randomSuffix() {
  std::uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    // Uniqueness, not secrecy, is what counts here; O_EXCL settles the rest.
    static std::atomic<std::uint64_t> counter{0};
    bits = (static_cast<std::uint64_t>(getpid()) << 32) ^ counter.fetch_add(1) ^
           static_cast<std::uint64_t>(time(nullptr));
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return std::string(text, 12);
}

// renameat2 gives EINVAL when the file system does not know the flag and ENOSYS when the kernel
// lacks the call.
bool unsupportedRename(int err) {
  return err == EINVAL || err == ENOSYS || err == ENOTSUP;
}

}  // namespace

Result<AtomicFile> AtomicFile::create(const std::string& dir, std::string_view stem, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    std::string path = dir + "/." + std::string(stem) + "-" + randomSuffix() + ".tmp";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      // Only a name already taken earns another try: attempts 0 to 99 go on, so the 101st
      // collision is reported.
      if (errno == EEXIST && attempt < 100) continue;
      return Error::fromErrno("open", path, errno);
    }
    AtomicFile f;
    f.dir_ = dir;
    f.temp_ = std::move(path);
    f.fd_.reset(fd);
    return f;
  }
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is removed first; once temp_ is overwritten, nothing would know its
    // name.
    discard();
    dir_ = std::move(other.dir_);
    temp_ = std::move(other.temp_);
    fd_ = std::move(other.fd_);
    // Marks the source as done, so its destructor does not unlink the file that now belongs here.
    done_ = std::exchange(other.done_, true);
  }
  return *this;
}

AtomicFile::~AtomicFile() {
  discard();
}

void AtomicFile::discard() {
  fd_.reset();
  if (!done_ && !temp_.empty()) ::unlink(temp_.c_str());
  done_ = true;
}

Error AtomicFile::write(std::string_view data) {
  if (!fd_) return Error("write " + temp_ + ": file already closed");
  return writeAll(fd_.get(), data, temp_);
}

Error AtomicFile::commit(const std::string& target) {
  return finish(target, Replace::Yes);
}
Error AtomicFile::commitNew(const std::string& target) {
  return finish(target, Replace::No);
}

Error AtomicFile::finish(const std::string& target, Replace replace) {
  if (done_) return Error("rename " + temp_ + " " + target + ": file already committed");
  // After a commitNew() that met an existing name the descriptor is already closed, so a second
  // try goes straight to the rename.
  if (fd_) {
    // The data must be on disk before the name changes, or a power loss could leave the final name
    // on a file with missing contents.
    if (::fsync(fd_.get()) != 0) return Error::fromErrno("sync", temp_, errno);
    if (Error e = fd_.close(temp_)) return e;
  }
  int rc;
  if (replace == Replace::Yes) {
    rc = ::rename(temp_.c_str(), target.c_str());
  } else {
    rc = ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && unsupportedRename(errno)) {
      // File systems without the flag: a hard link also refuses an existing name.
      rc = ::link(temp_.c_str(), target.c_str());
      if (rc == 0) ::unlink(temp_.c_str());
    }
  }
  if (rc != 0) return Error::fromErrno("rename", temp_ + " " + target, errno);
  // Set before the folder is synced: the temporary name is gone by now, whether or not the sync
  // succeeds.
  done_ = true;
  return syncDir(dir_);
}

Error syncDir(const std::string& dir) {
  const UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return Error::fromErrno("open", dir, errno);
  if (::fsync(d.get()) != 0) return Error::fromErrno("sync", dir, errno);
  return {};
}

}  // namespace kivo::util
