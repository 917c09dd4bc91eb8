// A file that appears under its final name whole or not at all.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace kivo::util {

// Written under a temporary name in the target's own folder and renamed into
// place only by commit(); until then the temporary file is removed when the
// object goes away, so a failed write never leaves a partial file behind.
class AtomicFile {
 public:
  // Creates ".<stem>-<random>.tmp" in `dir` with `mode` as reduced by the
  // file-creation mask. Fails with "open <temporary path>: <reason>".
  static Result<AtomicFile> create(const std::string& dir, std::string_view stem,
                                   mode_t mode = 0666);

  AtomicFile(AtomicFile&&) noexcept = default;
  AtomicFile& operator=(AtomicFile&&) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  const std::string& tempPath() const { return temp_; }
  Error write(std::string_view data);

  // Flushes the data to disk and renames the file onto `target`, replacing
  // whatever is there. A failure to sync the folder afterwards is reported
  // although the new name is in place: it may not survive a power loss.
  Error commit(const std::string& target);
  // The same, but only when `target` does not exist yet; otherwise fails with
  // code() EEXIST and keeps the temporary file, so another name can be tried.
  Error commitNew(const std::string& target);

 private:
  AtomicFile() = default;
  enum class Replace { Yes, No };
  Error finish(const std::string& target, Replace replace);
  void discard();

  std::string dir_;
  std::string temp_;
  UniqueFd fd_;
  bool done_ = false;  // renamed into place, or nothing left to remove
};

// Flushes a folder's entries to disk, so names just added or changed in it
// survive a power loss.
Error syncDir(const std::string& dir);

}  // namespace kivo::util
