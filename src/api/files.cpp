#include "api/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>

#include "api/json_request.hpp"
#include "api/server.hpp"
#include "util/json_writer.hpp"

namespace kivo::api {

namespace {

using Digest = std::array<unsigned char, 32>;

// Big enough that a typical license file is one read.
constexpr std::size_t kHashBuffer = 64 << 10;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256, looked up once: OpenSSL's implicit per-call lookup costs more
// than hashing a small license file.
const EVP_MD* sha256() {
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? static_cast<const EVP_MD*>(fetched) : EVP_sha256();
  }();
  return md;
}

// Hashes what `fd` reads to its end; `path` names it in failures.
util::Result<Digest> hashFd(int fd, const std::string& path, std::span<char> buf) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256(), nullptr) != 1)
    return util::Error("sha256: unable to initialise digest");
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Error::fromErrno("read", path, errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), d.data(), &len);
  return d;
}

// The digest of a regular file; nullopt for a FIFO, a device or a socket,
// which is never read: the open does not wait for a writer, and a read
// could wait for ever. A folder fails its read as before.
util::Result<std::optional<Digest>> hashAt(int dirFd, const char* name, const std::string& path,
                                           std::span<char> buf) {
  Fd fd(::openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return util::Error::fromErrno("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return util::Error::fromErrno("stat", path, errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::optional<Digest>();
  auto digest = hashFd(fd.get(), path, buf);
  if (!digest) return digest.error();
  return std::optional<Digest>(*digest);
}

std::string hex(const Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(d.size() * 2, '0');
  for (std::size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = kDigits[d[i] >> 4];
    out[2 * i + 1] = kDigits[d[i] & 0xf];
  }
  return out;
}

// The extension: from the last "." to the end, not looking past the last "/".
std::string_view extensionOf(std::string_view name) {
  for (std::size_t i = name.size(); i-- > 0 && name[i] != '/';)
    if (name[i] == '.') return name.substr(i);
  return {};
}

util::Error renameExtension(const std::string& path, std::string_view ext) {
  std::string target = path.substr(0, path.size() - extensionOf(path).size());
  target += ext;
  if (::rename(path.c_str(), target.c_str()) != 0)
    return util::Error::fromErrno("rename", path + " " + target, errno);
  return {};
}

std::string timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return util::rfc3339(util::SysSeconds(secs.time_since_epoch()), static_cast<std::int32_t>(nanos),
                       static_cast<std::int32_t>(tm.tm_gmtoff));
}

void runAction(Request& req, Response& res, util::Error (*op)(const std::string&)) {
  if (req.verifiedPath.empty()) {
    res.error(500, "unable to decode filename from context");
    return;
  }
  if (auto err = op(req.verifiedPath)) res.error(500, err.message());
}

}  // namespace

util::Result<std::array<unsigned char, 32>> hashFile(const std::string& path) {
  std::vector<char> buf(kHashBuffer);
  auto digest = hashAt(AT_FDCWD, path.c_str(), path, buf);
  if (!digest) return digest.error();
  if (!*digest) return util::Error("not a regular file: " + path, util::ErrorKind::NotFound);
  return **digest;
}

util::Error enableFile(const std::string& path) {
  return renameExtension(path, ".lic");
}
util::Error disableFile(const std::string& path) {
  return renameExtension(path, ".disabled");
}
util::Error destroyFile(const std::string& path) {
  return renameExtension(path, ".destroyed");
}

util::Result<FilesResponse> listFiles(const std::string& directory) {
  const std::string failure = "error reading license directory: " + directory;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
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

  std::vector<char> buf(kHashBuffer);
  FilesResponse list;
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
    if (e.name == "default.lic") continue;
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
    if (ext != ".lic" && ext != ".disabled") continue;
    using namespace std::chrono;
    const auto mtime = system_clock::time_point(duration_cast<system_clock::duration>(
        seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
    list.push_back(FileResponse{e.name.substr(0, e.name.size() - ext.size()), hex(**digest),
                                ext == ".lic", mtime});
  }
  std::sort(list.begin(), list.end(),
            [](const FileResponse& a, const FileResponse& b) { return a.Timestamp < b.Timestamp; });
  return list;
}

std::string toJson(const FilesResponse& files) {
  util::JsonWriter w;
  w.reserve(files.size() * 140 + 2);
  w.beginArray();
  for (const auto& f : files) {
    w.beginObject()
        .key("name")
        .string(f.Name)
        .key("hash")
        .string(f.Hash)
        .key("enabled")
        .boolean(f.Enabled)
        .key("timestamp")
        .string(timestamp(f.Timestamp))
        .endObject();
  }
  w.endArray();
  return w.take();
}

void getFiles(Server& s, Request&, Response& res) {
  auto list = listFiles(s.installation().paths.licenseDir);
  if (!list) {
    res.error(400, "error reading license directory: " + list.error().message());
    return;
  }
  res.json(toJson(*list));
}

Middleware verifyHash(const Server& s) {
  return [&s](Handler next) -> Handler {
    return [&s, next = std::move(next)](Request& req, Response& res) {
      // The id is the raw path segment; it is never percent-decoded, so an
      // encoded "../" stays a harmless file name.
      const std::string id(req.param("id"));
      auto body = JsonObject::fromBody(*req.body);
      std::string hash;
      bool enabled = false;
      if (!body || body->getString("hash", hash) || body->getBool("enabled", enabled)) {
        res.error(400, "unable to parse request");
        return;
      }
      if (id.empty() || hash.empty()) {
        res.error(400, "please submit both an id and a hash: (got " + id + ", " + hash + ")");
        return;
      }
      // The license server's own file is never listed, so no action may
      // touch it either.
      if (id == "default") {
        res.error(404, "requested file not found");
        return;
      }
      if (id == "." || id == ".." ||
          id.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
        res.error(400, "filename and hash do not match any files");
        return;
      }
      std::string path = s.installation().paths.licenseDir + "/" + id;
      path += enabled ? ".lic" : ".disabled";
      auto digest = hashFile(path);
      if (!digest) {
        if (digest.error().kind() == util::ErrorKind::NotFound)
          res.error(404, "requested file not found");
        else
          res.error(500, "error computing hash: " + digest.error().message());
        return;
      }
      if (hex(*digest) != hash) {
        res.error(400, "filename and hash do not match any files");
        return;
      }
      req.verifiedPath = std::move(path);
      next(req, res);
    };
  };
}

void postEnableFile(Server&, Request& req, Response& res) {
  runAction(req, res, enableFile);
}
void postDisableFile(Server&, Request& req, Response& res) {
  runAction(req, res, disableFile);
}
void postDestroyFile(Server&, Request& req, Response& res) {
  runAction(req, res, destroyFile);
}

}  // namespace kivo::api
