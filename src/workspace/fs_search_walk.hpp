// The walk behind the file-name index: which folders it skips, how names on disk become the index's text, and the
// breadth-first walk of one or more folders.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "workspace/fs_search.hpp"

namespace fs_search {

// Folder names the index never enters, compared byte for byte.
bool skipped_name(std::string_view name);

// The name's bytes as text: unchanged when ASCII, else read as UTF-8 with U+FFFD for what is ill-formed.
std::string lossy(std::string_view bytes);

// Whether a listed entry of the folder open as fd is a folder itself (not following links); none when the file system
// gives no type and the entry is gone by the time it is asked.
std::optional<bool> listed_folder(int fd, const dirent& e);

// The name as the index's key holds it: lower-cased.
std::string lower_name(std::string_view name);

// dir, one "/" and the name.
std::string join(std::string_view dir, std::string_view name);

// The path without trailing "/"; a path of slashes only stays whole.
std::string_view strip_slashes(std::string_view path);

// What a folder's children must begin with: "" for the empty text, else the text followed by "/".
std::string prefix_of(std::string_view s);

// A fresh id for the entries of one folder listing.
std::uint64_t new_group();

struct FileId {
  dev_t dev;
  ino_t ino;
};

// A breadth-first walk below one or more folders. Folders are opened relative to nothing but their own path, with
// O_NOFOLLOW below the start, so a link swapped in for a folder is never entered; a folder that is already one of
// its own ancestors (a bind-mount loop) is not entered again; folder names that are not UTF-8 are walked by their
// bytes while the index keeps their text with U+FFFD.
class Walk {
 public:
  struct Item {
    std::string path;  // bytes on disk
    std::string rel;
    std::string key;
    std::uint32_t parent;  // node of the folder above, or kNone
  };
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // A folder to walk; ancestors lists the identities of the folders above it, outermost first.
  void add(std::string path, std::string rel, std::string key, const std::vector<FileId>& ancestors) {
    std::uint32_t parent = kNone;
    for (const auto& id : ancestors) {
      nodes_.push_back({id, parent});
      parent = static_cast<std::uint32_t>(nodes_.size() - 1);
    }
    queue_.push_back({std::move(path), std::move(rel), std::move(key), parent});
  }

  // Walks until the queue is empty, `room` entries were added to out (then capped() is true), or the flag is set
  // (answers false). after_dir runs after each folder and answers false to stop the walk.
  template <class AfterDir>
  bool run(std::size_t room, const std::atomic<bool>& cancel, bool follow_first, std::vector<Indexed>& out,
           std::size_t& added, AfterDir&& after_dir) {
    bool first = follow_first;
    while (!queue_.empty()) {
      if (cancel.load(std::memory_order_relaxed)) return false;
      Item item = std::move(queue_.front());
      queue_.pop_front();
      int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (first ? 0 : O_NOFOLLOW);
      first = false;
      int fd = ::open(item.path.c_str(), flags);
      if (fd < 0) continue;
      struct stat st {};
      if (::fstat(fd, &st) != 0 || looped(item.parent, {st.st_dev, st.st_ino})) {
        ::close(fd);
        continue;
      }
      nodes_.push_back({{st.st_dev, st.st_ino}, item.parent});
      auto node = static_cast<std::uint32_t>(nodes_.size() - 1);
      auto group = new_group();
      DIR* dir = ::fdopendir(fd);
      if (!dir) {
        ::close(fd);
        continue;
      }
      while (dirent* e = ::readdir(dir)) {
        std::string_view raw = e->d_name;
        if (raw == "." || raw == "..") continue;
        if (added >= room) {
          capped_ = true;
          queue_.clear();
          break;
        }
        auto folder = listed_folder(fd, *e);
        if (!folder) continue;
        bool is_dir = *folder;
        if (is_dir && skipped_name(raw)) continue;
        out.push_back(Indexed::make(item.rel, item.key, lossy(raw), is_dir, group));
        ++added;
        if (is_dir) {
          const auto& made = out.back();
          queue_.push_back({join(item.path, raw), std::string(made.rel()), std::string(made.key()), node});
        }
      }
      ::closedir(dir);
      if (!after_dir()) return false;
    }
    return true;
  }

  bool capped() const { return capped_; }

 private:
  struct Node {
    FileId id;
    std::uint32_t parent;
  };

  bool looped(std::uint32_t from, FileId id) const {
    for (auto n = from; n != kNone; n = nodes_[n].parent)
      if (nodes_[n].id.dev == id.dev && nodes_[n].id.ino == id.ino) return true;
    return false;
  }

  std::deque<Item> queue_;
  std::vector<Node> nodes_;
  bool capped_ = false;
};

}  // namespace fs_search
