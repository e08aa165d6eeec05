// Paths followed one name at a time from an open folder, as the kernel walks them, so that a check judges where a
// path really leads and the file is then made in the very folder that was judged. A link in a sticky folder that
// others may write to is followed only where the kernel's protected_symlinks rule allows it, whatever that
// setting is on this machine. judge_path is the one judge of a path that the person names for a change: the walk,
// other users' links, and the program's own folder and files under any name, by what the mount table tells
// (mount_table.hpp) and what searches of its tree find (tree_search.hpp). What the kernel does not describe is out
// of its reach: a FUSE mirror of a folder, a network mount of the home folder from this machine.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "common/file_io.hpp"
#include "common/mount_table.hpp"
#include "common/tree_search.hpp"

namespace common {

// The folder where the program keeps its own files, known by identity, so that no path reaches it, a folder in it
// or one of its files under another name (a link, a hard link, a bind mount).
struct OwnFolder {
  std::string path;  // as refusals show it; empty when unknown
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<NodeId> above;  // the folders that hold it, up to "/"

  // The folder at `path`, its links followed; unknown where the path is empty or names no folder.
  static OwnFolder at(const std::filesystem::path& path);
  bool known() const { return !path.empty(); }
  // Whether the entry `name` of the open folder (or, for an empty name, the open file itself) is one of the files
  // in this folder, whatever name it has here.
  Finding holds_file(int folder, const std::string& name) const;
  // The same for an entry as statx (links not followed) found it, with its type, link count and identity, beside
  // what the mount table tells of this folder.
  Finding holds_file(const struct statx& entry, const MountRoots& inside) const;
  // Whether a folder, found to be the root of a mount, is this folder or one inside it.
  Finding holds_mounted_folder(const FolderId& folder, const MountRoots& inside) const;
  // "Brindlewick keeps its own files in that folder ({path}). Choose another folder."
  std::string folder_refusal() const;
  // The same for a file that is one of those files under another name.
  std::string file_refusal() const;
};

struct WalkedPath {
  Fd folder{-1};            // the folder that holds the last name (opened with O_PATH)
  std::string folder_path;  // its real path: absolute, without links, "." or ".."
  // The last name, not followed when it is a link that the walk was told to keep; it need not exist. Empty when
  // the path ends at a folder ("/", ".", "..").
  std::string name;
  std::vector<FolderId> folders;  // every folder from "/" down to `folder`
  OwnFolder own;  // what judge_path judged the path against: a file written there is judged against it again

  // folder_path joined with name.
  std::string path() const;
  // Whether `folder` is the folder that holds the name or one of its parents, or the name itself, or holds one of
  // them: a folder of its tree is reached by another name only through a mount on the way, by the folder that a
  // mount in the tree shows, where it lies on its own file system, or through an overlay that shows it.
  Finding lies_within(const OwnFolder& folder) const;
  // The same with the last name as statx (its link not followed) found it, or nullptr where it is not there, and
  // what the mount table tells of the folder.
  Finding lies_within(const OwnFolder& folder, const struct statx* last, const MountRoots& inside) const;
};

struct WalkError {
  int err = 0;       // the error number of the step that failed; EACCES for a refused link
  std::string link;  // the refused link, as the walk reached it (a real folder and the link's name); else empty
  // Why the link was refused, or the system's text for the error number.
  std::string message() const;
};

// Walks the path (a relative one from the working folder). `follow_last`: a link at the last name is followed too;
// otherwise it is the name the walk ends at. Every link followed is judged by left_by_another_user first.
std::expected<WalkedPath, WalkError> walk_path(std::string_view path, bool follow_last);

// The kernel's rule for links in shared folders (protected_symlinks): a link that another user (one who owns neither
// it nor the folder) left in a folder that is sticky and writable by others is not followed.
bool left_by_another_user(const struct stat& folder, const struct stat& entry);
// The stricter level of the rule for files (protected_regular = 2): another user's file in a sticky folder that
// others or a group may write to is not written.
bool file_left_by_another_user(const struct stat& folder, const struct stat& entry);

// Why judge_path refused a path.
struct PathRefusal {
  enum class Kind { os, link, own_folder, own_file, unchecked };
  Kind kind = Kind::os;
  int err = 0;       // Kind::os: the error number of the walk
  std::string link;  // Kind::link: the refused link, as the walk reached it
  std::string own;      // Kind::own_folder and Kind::own_file: the program's own folder
  std::string reached;  // Kind::own_folder, Kind::own_file and Kind::unchecked: the path as the walk reached it
  Unchecked unchecked;  // Kind::unchecked: the search that could not see a whole tree
  // The system's text for the error number, or why the link, folder or file is refused.
  std::string message() const;
};

struct JudgeOptions {
  bool follow_last = false;  // a link at the last name is followed (and judged) too
  // The file's content is written or read: one of the program's files is refused, and so is a link at the last name
  // (when not followed) that another user left in a shared folder.
  bool content = false;
  // The entry is moved or removed with all it holds: one of the program's files under another name is refused, and
  // so is a folder holding the own folder, a folder mounted in it, or the file a mount in it shows.
  bool whole_entry = false;
};

// Walks the path and judges where it leads: never through a link that another user left in a shared folder, never
// into the program's own folder, and, as the options ask, never at one of its files under another name or at a
// folder that holds it. The walked path carries `own`, so the file written there is judged against it again.
std::expected<WalkedPath, PathRefusal> judge_path(std::string_view path, const OwnFolder& own, JudgeOptions options);

}  // namespace common
