// What this process's mount table tells of the program's own folder: the mounts in its tree (other file systems,
// bind mounts of a folder or a file), and the overlays that show it or write into it, their layers related to it by
// identity. An overlay whose upper layer or work folder cannot be found from here writes where no one can tell, and
// counts as writing into the folder; only the overlay at "/" (a container's, whose layers lie outside) is passed by.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/tree_search.hpp"

namespace common {

struct OwnFolder;

// A folder as a walk passed it: its identity, and whether it is the root of a mount (of another file system, or
// a bind mount of a folder).
struct FolderId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool mount_root = false;
};

// What the mount table tells of a folder, by identity.
struct MountRoots {
  // The roots of the mounts in its tree (of another file system, or bind mounts of a folder or a file): a folder of
  // its tree reached by another name is reached through one of them, or is on one of their devices.
  std::vector<NodeId> roots;
  // Overlays whose upper layer holds the folder: the folder as they show it, or a folder in it, and the folders
  // that hold it there.
  std::vector<NodeId> shown;
  std::vector<NodeId> shown_above;
  // Overlays that write into the folder whatever is changed through them: the upper layer or the work folder is
  // the folder or lies in it, or cannot be found.
  std::vector<dev_t> writing_inside;
  // Every overlay mount whose upper layer is reachable from here: where a file it shows lies in that layer.
  struct Stacked {
    NodeId top;                      // the folder at its mount point
    std::vector<std::string> below;  // the names of that folder below the upper layer's top
    std::string upper;               // the upper layer
    NodeId upper_id;
  };
  std::vector<Stacked> stacked;

  bool has(dev_t dev, ino_t ino) const;
  bool on(dev_t dev) const;  // one of the roots is on that device
  bool shows(dev_t dev, ino_t ino) const;  // an overlay shows the folder, or a folder in it, as this one
  bool writes_inside(dev_t dev) const;
};

// What the mount table tells of the folder, read again only after the kernel tells it changed. Where the table
// cannot be read, the tree is walked for the roots of mounts, and a walk that cannot see all of it says where.
std::expected<std::shared_ptr<const MountRoots>, Unchecked> mounts_of(const OwnFolder& own);

// The file that a write to the entry `name` changes, where the walk to its folder (`folders` from "/" down, the
// real names `folder_path`) passed an overlay's mount point and the entry is on that overlay's device `dev`: the
// one of the overlay's upper layer at the same names, where there is one. (A file of a lower layer is copied up
// first, and the overlay shows it with the lower file's inode number.)
std::optional<struct statx> upper_file(const std::string& folder_path, const std::vector<FolderId>& folders,
                                       const std::string& name, dev_t dev, const MountRoots& inside);

}  // namespace common
