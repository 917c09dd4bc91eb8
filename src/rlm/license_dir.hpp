// The license directory: how license files are named, the states a stored
// file goes through, storing a new one, and the listing with digests.
//
// A license file is "<id><state extension>": "N.lic" (enabled, read by the
// license server), "N.disabled", "N.destroyed". New files take the first
// whole number from the current Unix time on that no file has in any state,
// so no stored file is ever replaced.
#pragma once

#include <array>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/byte_stream.hpp"
#include "util/result.hpp"
#include "util/sha256.hpp"

namespace kivo::rlm {

enum class LicenseState { Enabled, Disabled, Destroyed };

// ".lic", ".disabled", ".destroyed".
std::string_view extensionFor(LicenseState state);
// From the last "." to the end, not looking past the last "/"; "" without one.
std::string_view extensionOf(std::string_view name);
// `dir`/`id` with the extension of `state`.
std::string licensePath(const std::string& dir, std::string_view id, LicenseState state);

// The id of the license server's own file ("default.lic"): never listed, and
// no action may touch it.
inline constexpr std::string_view kServerLicenseId = "default";

// Gives the file at `path` the extension of `state` (a rename).
util::Error setLicenseState(const std::string& path, LicenseState state);

enum class Duplicates { Store, Refuse };
enum class Content { Any, License };

// A new license file being written: an unnamed file in the license
// directory, hashed (and with Content::License judged) as its bytes come, and
// given a name by store() only when it is whole and on disk. So neither the
// license server nor the listing ever sees a partial file, and a draft that
// goes without being stored leaves nothing behind.
class LicenseDraft {
 public:
  static util::Result<std::unique_ptr<LicenseDraft>> create(const std::string& dir,
                                                            Content content = Content::Any);
  ~LicenseDraft();
  LicenseDraft(const LicenseDraft&) = delete;
  LicenseDraft& operator=(const LicenseDraft&) = delete;

  util::Error write(std::string_view bytes);
  // Writes what `source` reads, to its end.
  util::Error writeFrom(util::ByteSource& source);
  // Stores the draft as a new enabled license file, numbered from `from`
  // on; the stored path. With Duplicates::Refuse, content byte for byte the
  // same as an enabled or disabled file already there is not stored a second
  // time (its seats would count twice): that fails with code() EEXIST,
  // "license file already installed as <name>". With Content::License, bytes
  // that are not text or hold no license line are not stored either: that
  // fails with code() kNotALicense and the reason as the message (see
  // license_text.hpp). Called at most once.
  util::Result<std::string> store(std::time_t from, Duplicates duplicates = Duplicates::Store);
  // The SHA-256 of what was written, once store() has taken it.
  const util::Sha256Digest& digest() const;

  struct Impl;  // made only by create()
  explicit LicenseDraft(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

using Digest = util::Sha256Digest;

// SHA-256 of a regular file (or a failure to read anything else: a folder
// fails its read, a FIFO, device or socket is ErrorKind::NotFound, "not a
// regular file: <path>").
util::Result<Digest> hashFile(const std::string& path);

struct LicenseFile {
  std::string id;    // the name without its extension
  std::string hash;  // lower-case hex SHA-256
  bool enabled = false;
  std::chrono::system_clock::time_point modified;
};

// The enabled and disabled files of `dir`, oldest change first. Every entry is
// read, so an unreadable file anywhere in the folder fails the listing.
util::Result<std::vector<LicenseFile>> listLicenseFiles(const std::string& dir);

}  // namespace kivo::rlm
