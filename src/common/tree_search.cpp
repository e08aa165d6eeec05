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

// Whether the person may make entries in the folder (write in it and enter it): the program, which runs as the
// person, can have put something there only then. Where the kernel cannot tell, they may.
bool may_make_entries(int at, const char* name, int flags) {
  if (::faccessat(at, name, W_OK | X_OK, AT_EACCESS | flags) == 0) return true;
  return errno == EINVAL || errno == ENOSYS;
}

// A folder the person may not read: where they neither own it nor may make entries in it, nothing there is searched
// for. One of their own may have held their files before they shut it (its owner may open it again at any time).
bool passed_by(int err, int at, const char* name, int flags) {
  if (err != EACCES) return false;
  struct stat st {};
  if (::fstatat(at, name, &st, flags & (AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) == 0 && st.st_uid == ::geteuid())
    return false;
  return !may_make_entries(at, name, flags);
}

// The search of the tree under the open folder `root` (taken), named `shown`.
Finding search_open(int root, const std::string& shown, const PickEntry& pick, const MatchEntry& match) {
  std::vector<DIR*> stack;
  std::vector<std::string> names;  // of the folders on the stack below the top
  std::optional<Unchecked> unseen;
  // The first place the search could not see; it goes on, since an entry found elsewhere still answers.
  auto miss = [&](int err, const char* entry = nullptr) {
    if (unseen) return;
    std::string path = shown;
    auto add = [&](std::string_view n) {
      if (!path.ends_with('/')) path += '/';
      path += n;
    };
    for (const auto& n : names) add(n);
    if (entry) add(entry);
    unseen = Unchecked{std::move(path), err};
  };
  auto leave = [&] {
    ::closedir(stack.back());
    stack.pop_back();
    if (!names.empty()) names.pop_back();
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
      const int err = errno;
      if (err == ENOENT) continue;  // gone since the listing: nothing to find there
      // Listed but not entered: the folder is passed by as one that cannot be listed is.
      if (passed_by(err, ::dirfd(d), "", AT_EMPTY_PATH)) leave();
      else miss(err);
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
      // Gone since it was looked at: nothing to find there.
      const int err = errno;
      if (err != ENOENT && !passed_by(err, ::dirfd(d), e->d_name, AT_SYMLINK_NOFOLLOW)) miss(err, e->d_name);
      continue;
    }
    struct stat opened {};
    if (::fstat(child, &opened) != 0 || id_of(opened) != id_of(entry)) {
      // Another entry put in its place since it was looked at: what is there now was not searched.
      miss(EAGAIN, e->d_name);
      ::close(child);
      continue;
    }
    if (DIR* cd = ::fdopendir(child)) {
      names.emplace_back(e->d_name);
      stack.push_back(cd);
    } else {
      miss(errno, e->d_name);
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
  if (root < 0) {
    const int err = errno;
    if (passed_by(err, at, name.c_str(), AT_SYMLINK_NOFOLLOW)) return false;
    return std::unexpected(Unchecked{shown, err});
  }
  return search_open(root, shown, pick, match);
}

Finding search_tree(const std::string& path, NodeId id, const PickEntry& pick, const MatchEntry& match) {
  int root = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (root < 0) {
    const int err = errno;
    if (passed_by(err, AT_FDCWD, path.c_str(), 0)) return false;
    return std::unexpected(Unchecked{path, err});
  }
  int err = ::fstat(root, &st) != 0 ? errno : id_of(st) != id ? ESTALE : 0;  // ESTALE: another folder there now
  if (err) {
    ::close(root);
    return std::unexpected(Unchecked{path, err});
  }
  return search_open(root, path, pick, match);
}

}  // namespace common
