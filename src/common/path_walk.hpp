// Paths followed one name at a time from an open folder, as the kernel walks them, so that a check judges where a
// path really leads and the file is then made in the very folder that was judged. A link in a sticky folder that
// others may write to is followed only where the kernel's protected_symlinks rule allows it, whatever that
// setting is on this machine.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "common/file_io.hpp"

namespace common {

struct WalkedPath {
  Fd folder{-1};            // the folder that holds the last name (opened with O_PATH)
  std::string folder_path;  // its real path: absolute, without links, "." or ".."
  // The last name, not followed when it is a link that the walk was told to keep; it need not exist. Empty when
  // the path ends at a folder ("/", ".", "..").
  std::string name;
  std::vector<std::pair<dev_t, ino_t>> folders;  // every folder from "/" down to `folder`

  // folder_path joined with name.
  std::string path() const;
  // Whether `folder` (a path, its own links followed) is the folder that holds the name or one of its parents,
  // or the name itself.
  bool lies_within(const std::filesystem::path& folder) const;
};

struct WalkError {
  int err = 0;       // the error number of the step that failed; EACCES for a refused link
  std::string link;  // the refused link, as the walk reached it (a real folder and the link's name); else empty
  // Why the link was refused, or the system's text for the error number.
  std::string message() const;
};

// Walks the path (a relative one from the working folder). `follow_last`: a link at the last name is followed too;
// otherwise it is the name the walk ends at. Every link followed is judged by link_followable first.
std::expected<WalkedPath, WalkError> walk_path(std::string_view path, bool follow_last);

// The kernel's rule for links in shared folders: a link in a folder that is sticky and writable by others is
// followed only by its owner, or when the folder's owner owns it too.
bool link_followable(const struct stat& folder, const struct stat& link);

}  // namespace common
