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

// Stores what `source` reads as a new enabled license file, numbered from
// `from` on; the stored path. The file has no name until it is whole and on
// disk, so neither the license server nor the listing ever sees a partial
// file, and a failure leaves nothing behind. With Duplicates::Refuse, content
// byte for byte the same as an enabled or disabled file already there is not
// stored a second time (its seats would count twice): that fails with
// code() EEXIST, "license file already installed as <name>".
// With Content::License, bytes that are not text or hold no license line
// are not stored either: that fails with code() kNotALicense and the reason
// as the message (see license_text.hpp).
enum class Duplicates { Store, Refuse };
enum class Content { Any, License };
util::Result<std::string> storeLicense(const std::string& dir, std::time_t from,
                                       util::ByteSource& source,
                                       Duplicates duplicates = Duplicates::Store,
                                       Content content = Content::Any);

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
