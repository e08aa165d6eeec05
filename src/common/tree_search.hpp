// A search of a folder's tree for one entry, links not followed, which says so when it could not see the whole
// tree, so that a judge that meets such a search refuses.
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

// A search that stopped short of the whole tree: it goes deeper than the search does (err 0), or a folder in it
// could not be read or changed while it was read (the error number).
struct Unchecked {
  std::string tree;  // the folder whose tree was searched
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
// `shown` is that folder's path as refusals name it.
Finding search_tree(int at, const std::string& name, const std::string& shown, const PickEntry& pick,
                    const MatchEntry& match);
// The same for the folder at `path` (its links followed), where it is still the folder `id`.
Finding search_tree(const std::string& path, NodeId id, const PickEntry& pick, const MatchEntry& match);

}  // namespace common
