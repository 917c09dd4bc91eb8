/*
 * Builds the command that stores a license file through rlm and then has the license server reread
 * its licenses. newAddCmd() attaches two callbacks: checkLicenseFile() runs first and lets through
 * exactly one path that is not a directory, and addLicense() relies on that when it reads args[0].
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "cmd/commands.hpp"
#include "cmd/installed_paths.hpp"
#include "rlm/license_text.hpp"
#include "rlm/rlm.hpp"
#include "util/byte_stream.hpp"
#include "util/fd.hpp"

namespace kivo::cmd {
namespace {

util::Error checkLicenseFile(const Invocation& inv) {
  if (inv.args.size() != 1) return util::Error("please specify a file");
  const std::string& path = inv.args[0];
  struct stat info {};
  // stat() follows symbolic links, so a link to a directory is refused below as well.
  if (::stat(path.c_str(), &info) != 0) return util::Error::fromErrno("stat", path, errno);
  if (S_ISDIR(info.st_mode)) return util::Error("please specify a file, not a directory");
  return {};
}

ActionResult addLicense(Invocation& inv) {
  const std::string& path = inv.args[0];
  const util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return util::Error::fromErrno("open", path, errno);
  util::FdSource source(file.get(), path);
  if (auto stored = rlm::AddLicense(inv.stop, source, installedPaths()); !stored) {
    if (stored.error().code() == rlm::kNotALicense)
      return util::Error(rlm::notALicense(path, stored.error().message()));
    return util::wrap("unable to write license", stored.error());
  }
  // The license is already stored at this point. Without the switch the outcome of the reload
  // becomes the outcome of the command, so a failure from here on does not mean that the file was
  // not added.
  if (inv.flags.switchValue("no-reload")) return {};
  return reloadLicenses(inv);
}

}  // namespace

std::unique_ptr<Command> newAddCmd() {
  auto addCmd = std::make_unique<Command>(
      "add <license file>", "Add a license file to the license server",
      "Add a license file to the license server and reload for it to take effect.\n"
      "This command is useful if you are unable to use the web interface to add a license.\n"
      "\n"
      "This is equivalent to copying the license file to the correct location, and asking\n"
      "the license server to reread the directory.");
  addCmd->checkArgs = checkLicenseFile;
  addCmd->action = addLicense;
  addCmd->addSwitch("no-reload", 0, "Don't reload the license server");
  return addCmd;
}

}  // namespace kivo::cmd
