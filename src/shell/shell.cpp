/*
 * Works out the app's data folder and prepares it for use. default_app_data_dir only builds a
 * path, while prepare_data_dir creates what is missing and then checks type and owner. Its faults
 * carry an errno value or the owner's uid, which foreign_data_dir_message puts into a sentence.
 */
#include "shell/shell.hpp"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace shell {

std::expected<std::filesystem::path, std::string> default_app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An empty or relative XDG_DATA_HOME is passed over in favour of HOME.
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg) / kAppId;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::unexpected(std::string("the home directory is unknown (HOME is not set)"));
  return std::filesystem::path(home) / ".local" / "share" / kAppId;
}

std::expected<void, DataDirFault> prepare_data_dir(const std::filesystem::path& dir) {
  auto fault = [](DataDirFault::Kind kind, int err, unsigned owner = 0) {
    return std::unexpected(DataDirFault{kind, err, owner});
  };
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    std::filesystem::path current;
    for (const auto& part : dir) {
      current /= part;
      if (part.empty() || part == current.root_path()) continue;
      if (::mkdir(current.c_str(), 0700) == 0) {
        ::chmod(current.c_str(), 0700);  // whatever the mask took away
        continue;
      }
      int err = errno;
      // Parents that already exist, or a folder another process has just made, are fine.
      if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      if (current == dir) break;  // the checks below name what is in the way
      // EEXIST here means that something other than a directory has the name, so ENOTDIR tells
      // more.
      return fault(DataDirFault::Kind::create, err == EEXIST ? ENOTDIR : err);
    }
  }
  // A link in the folder's place is only as good as its owner: another user's link (or folder) is refused.
  if (::lstat(dir.c_str(), &st) != 0) return fault(DataDirFault::Kind::create, errno);
  uid_t me = ::geteuid();
  if (S_ISLNK(st.st_mode)) {
    if (st.st_uid != me) return fault(DataDirFault::Kind::foreign, 0, st.st_uid);
    // Following the link makes the checks below apply to its target: the user's own link to
    // another user's folder is still refused.
    if (::stat(dir.c_str(), &st) != 0) return fault(DataDirFault::Kind::create, errno);
  }
  if (!S_ISDIR(st.st_mode)) return fault(DataDirFault::Kind::create, ENOTDIR);
  if (st.st_uid != me) return fault(DataDirFault::Kind::foreign, 0, st.st_uid);
  return {};
}

std::string foreign_data_dir_message(const std::filesystem::path& dir, unsigned owner) {
  return "The app data folder " + dir.string() + " belongs to another user (uid " + std::to_string(owner) +
         "); refusing to use it";
}

}  // namespace shell
