// A search of a folder's tree for one entry, links not followed, which says where it stopped when it could not see
// the whole tree, so that a judge that meets such a search refuses in words that name that folder.
#pragma once

#include <cstddef>
#include <dirent.h>
#include <expected>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <utility>

namespace common {

// The identity of a file or folder.
using NodeId = std::pair<dev_t, ino_t>;
inline NodeId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Where a search stopped short of the whole tree: the folder, as reached from the tree's top, that holds folders
// deeper than the search goes (err 0), or that could not be read or changed while it was read (the error number).
struct Unchecked {
  std::string tree;
  int err = 0;
  std::string message() const;
};

// What a search answers: found, not found, or where it could not tell.
using Finding = std::expected<bool, Unchecked>;

// As many folders down as a search goes: each level holds one open.
inline constexpr std::size_t kSearchDepth = 128;

// Which listed entries are looked at (folders always are, to go down), and which of those is sought: given its
// status, the open folder that holds it and its name.
using PickEntry = std::function<bool(const dirent&)>;
using MatchEntry = std::function<bool(const struct stat&, int folder, const char* name)>;

// Whether an entry below the folder `name` of the open folder `at` (a link there is not followed) answers `match`;
// `shown` is that folder's path as refusals name it. A folder that the person may neither read nor make entries in,
// and does not own, holds nothing the program made as the person, and is passed by; one of their own that they shut
// may, and stops the search there.
Finding search_tree(int at, const std::string& name, const std::string& shown, const PickEntry& pick,
                    const MatchEntry& match);
// The same for the folder at `path` (its links followed), where it is still the folder `id`.
Finding search_tree(const std::string& path, NodeId id, const PickEntry& pick, const MatchEntry& match);

}  // namespace common
