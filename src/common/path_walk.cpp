#include "common/path_walk.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/os_error.hpp"
#include "common/text.hpp"

namespace common {

namespace {

// As many links as the kernel follows in one path before it answers ELOOP.
constexpr int kMaxLinks = 40;

// Pushes the names of `path` onto the stack of names still to walk, so that its first name is taken next. A path
// that ends in "/" ends in "." too: its last name must then be a folder, as the kernel has it.
void push_names(std::vector<std::string>& pending, std::string_view path) {
  std::vector<std::string> names;
  for (std::size_t start = 0; start <= path.size();) {
    auto end = std::min(path.find('/', start), path.size());
    if (end > start) names.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (path.ends_with('/')) names.emplace_back(".");
  pending.insert(pending.end(), names.rbegin(), names.rend());
}

std::expected<std::string, int> read_link_at(int folder, const std::string& name, std::size_t size_hint) {
  std::string target(std::max<std::size_t>(size_hint, 64) + 1, '\0');
  for (;;) {
    auto n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() > 65536) return std::unexpected(ENAMETOOLONG);
    target.resize(target.size() * 2);
  }
}

}  // namespace

bool link_followable(const struct stat& folder, const struct stat& link) {
  if (link.st_uid == ::geteuid()) return true;
  if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return link.st_uid == folder.st_uid;
}

std::string WalkError::message() const {
  if (link.empty()) return os_error(err);
  return text::quoted(link) +
         " is a symbolic link that another user left in a folder that others can write to; it is not followed";
}

std::string WalkedPath::path() const {
  if (name.empty()) return folder_path;
  return folder_path == "/" ? "/" + name : folder_path + "/" + name;
}

bool WalkedPath::lies_within(const std::filesystem::path& folder_in) const {
  struct stat home {};
  if (folder_in.empty() || ::stat(folder_in.c_str(), &home) != 0 || !S_ISDIR(home.st_mode)) return false;
  for (const auto& [dev, ino] : folders)
    if (dev == home.st_dev && ino == home.st_ino) return true;
  struct stat st {};
  return !name.empty() && ::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         st.st_dev == home.st_dev && st.st_ino == home.st_ino;
}

std::expected<WalkedPath, WalkError> walk_path(std::string_view path, bool follow_last) {
  auto fail = [](int err, std::string link = {}) { return std::unexpected(WalkError{err, std::move(link)}); };
  if (path.empty()) return fail(ENOENT);
  if (path.find('\0') != std::string_view::npos) return fail(EINVAL);

  std::vector<std::string> pending;
  push_names(pending, path);
  if (!path.starts_with('/')) {
    std::string cwd(4096, '\0');
    while (!::getcwd(cwd.data(), cwd.size())) {
      if (errno != ERANGE || cwd.size() > (1u << 20)) return fail(errno);
      cwd.resize(cwd.size() * 2);
    }
    push_names(pending, cwd.c_str());
  }

  WalkedPath w;
  std::vector<std::string> names;  // the real names from "/" down to the folder
  auto to_root = [&]() -> int {
    Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (root.fd < 0 || ::fstat(root.fd, &st) != 0) return errno;
    w.folder = std::move(root);
    w.folders.assign(1, {st.st_dev, st.st_ino});
    names.clear();
    return 0;
  };
  if (int err = to_root()) return fail(err);

  int links = 0, changes = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    const bool last = pending.empty();
    if (name == ".") continue;
    if (name == "..") {
      if (names.empty()) continue;
      Fd up(::openat(w.folder.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (up.fd < 0) return fail(errno);
      w.folder = std::move(up);
      w.folders.pop_back();
      names.pop_back();
      continue;
    }
    struct stat st {};
    if (::fstatat(w.folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && last) {
        w.name = std::move(name);
        break;
      }
      return fail(errno);
    }
    if (S_ISLNK(st.st_mode) && (!last || follow_last)) {
      struct stat here {};
      if (::fstat(w.folder.fd, &here) != 0) return fail(errno);
      if (!link_followable(here, st)) {
        std::string link = "/";
        for (const auto& n : names) link += n + "/";
        return fail(EACCES, link + name);
      }
      if (++links > kMaxLinks) return fail(ELOOP);
      auto target = read_link_at(w.folder.fd, name, static_cast<std::size_t>(st.st_size));
      if (!target && target.error() == EINVAL && ++changes <= kMaxLinks) {
        pending.push_back(std::move(name));  // no longer a link: looked at again
        continue;
      }
      if (!target) return fail(target.error());
      if (target->empty()) return fail(ENOENT);
      if (target->starts_with('/'))
        if (int err = to_root()) return fail(err);
      push_names(pending, *target);
      continue;
    }
    if (last) {
      w.name = std::move(name);
      break;
    }
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
    Fd next(::openat(w.folder.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) {
      // The folder was swapped for a link or a file since it was looked at: the name is judged again as it is now.
      if ((errno == ELOOP || errno == ENOTDIR) && ++changes <= kMaxLinks) {
        pending.push_back(std::move(name));
        continue;
      }
      return fail(errno);
    }
    if (::fstat(next.fd, &st) != 0) return fail(errno);
    w.folder = std::move(next);
    w.folders.emplace_back(st.st_dev, st.st_ino);
    names.push_back(std::move(name));
  }
  w.folder_path = "/";
  for (std::size_t i = 0; i < names.size(); ++i) w.folder_path += (i ? "/" : "") + names[i];
  return w;
}

}  // namespace common
