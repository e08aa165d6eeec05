#include "common/tree_search.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "common/os_error.hpp"
#include "common/text.hpp"

namespace common {

namespace {

// The search of the tree under the open folder `root` (taken), named `shown`.
Finding search_open(int root, const std::string& shown, const PickEntry& pick, const MatchEntry& match) {
  std::vector<DIR*> stack;
  std::optional<Unchecked> unseen;
  // The first thing the search could not see; it goes on, since an entry found elsewhere still answers.
  auto miss = [&](int err) {
    if (!unseen) unseen = Unchecked{shown, err};
  };
  auto leave = [&] {
    ::closedir(stack.back());
    stack.pop_back();
  };
  if (DIR* d = ::fdopendir(root)) {
    stack.push_back(d);
  } else {
    miss(errno);
    ::close(root);
  }
  bool found = false;
  while (!stack.empty() && !found) {
    DIR* d = stack.back();
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      if (errno) miss(errno);
      leave();
      continue;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (!pick(*e) && e->d_type != DT_UNKNOWN && e->d_type != DT_DIR) continue;
    struct stat entry {};
    if (::fstatat(::dirfd(d), e->d_name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) miss(errno);  // gone since the listing: nothing to find there
      continue;
    }
    if (match(entry, ::dirfd(d), e->d_name)) found = true;
    if (found || !S_ISDIR(entry.st_mode)) continue;
    if (stack.size() >= kSearchDepth) {
      miss(0);
      continue;
    }
    int child = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      if (errno != ENOENT) miss(errno);  // gone since it was looked at: nothing to find there
      continue;
    }
    struct stat opened {};
    if (::fstat(child, &opened) != 0 || id_of(opened) != id_of(entry)) {
      // Another entry put in its place since it was looked at: what is there now was not searched.
      miss(EAGAIN);
      ::close(child);
      continue;
    }
    if (DIR* cd = ::fdopendir(child)) {
      stack.push_back(cd);
    } else {
      miss(errno);
      ::close(child);
    }
  }
  while (!stack.empty()) leave();
  if (found) return true;
  if (unseen) return std::unexpected(std::move(*unseen));
  return false;
}

}  // namespace

std::string Unchecked::message() const {
  if (err == 0)
    return text::quoted(tree) + " holds folders too deep to check for Brindlewick's own files; nothing was changed";
  return text::quoted(tree) + " could not be checked for Brindlewick's own files (" + os_error(err) +
         "); nothing was changed";
}

Finding search_tree(int at, const std::string& name, const std::string& shown, const PickEntry& pick,
                    const MatchEntry& match) {
  int root = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) return std::unexpected(Unchecked{shown, errno});
  return search_open(root, shown, pick, match);
}

Finding search_tree(const std::string& path, NodeId id, const PickEntry& pick, const MatchEntry& match) {
  int root = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (root < 0) return std::unexpected(Unchecked{path, errno});
  int err = ::fstat(root, &st) != 0 ? errno : id_of(st) != id ? ESTALE : 0;  // ESTALE: another folder there now
  if (err) {
    ::close(root);
    return std::unexpected(Unchecked{path, err});
  }
  return search_open(root, path, pick, match);
}

}  // namespace common
