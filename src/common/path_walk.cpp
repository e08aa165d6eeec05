#include "common/path_walk.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "common/os_error.hpp"
#include "common/text.hpp"

namespace common {

namespace {

// As many links as the kernel follows in one path before it answers ELOOP.
constexpr int kMaxLinks = 40;
// How often a name may turn out to have changed between being looked at and being used, as another process swaps
// it back and forth, before the walk gives up (EAGAIN); each time costs a few calls, so the bound is high.
constexpr int kMaxChanges = 1000;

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

// Another user's entry in a sticky folder that those `writers` bits let others write to.
bool others_in_shared(const struct stat& folder, const struct stat& entry, mode_t writers) {
  if (entry.st_uid == ::geteuid()) return false;
  if (!(folder.st_mode & S_ISVTX) || !(folder.st_mode & writers)) return false;
  return entry.st_uid != folder.st_uid;
}

// The identity of an entry as statx found it, and whether it is a mount's root: as statx tells, or, where it cannot,
// by a device that differs from the parent's (which misses a bind mount of a folder of the same file system).
FolderId folder_id(const struct statx& sx, const FolderId* parent) {
  FolderId id{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, parent == nullptr};
  if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) id.mount_root = sx.stx_attributes & STATX_ATTR_MOUNT_ROOT;
  else if (parent) id.mount_root = id.dev != parent->dev;
  return id;
}

// The same for the entry `name` of the open folder (the open folder itself, for an empty name), its link not
// followed.
std::expected<FolderId, int> identify(int fd, const char* name, const FolderId* parent) {
  struct statx sx {};
  const int flags = *name ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH;
  if (::statx(fd, name, flags, STATX_TYPE | STATX_INO, &sx) != 0) return std::unexpected(errno);
  return folder_id(sx, parent);
}

}  // namespace

bool left_by_another_user(const struct stat& folder, const struct stat& entry) {
  return others_in_shared(folder, entry, S_IWOTH);
}

bool file_left_by_another_user(const struct stat& folder, const struct stat& entry) {
  return others_in_shared(folder, entry, S_IWOTH | S_IWGRP);
}

OwnFolder OwnFolder::at(const std::filesystem::path& path) {
  OwnFolder own;
  Fd here(path.empty() ? -1 : ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (here.fd < 0 || ::fstat(here.fd, &st) != 0) return own;
  own.path = path.string();
  own.dev = st.st_dev;
  own.ino = st.st_ino;
  // Up through "..", as far as "/" (which is its own parent).
  for (int depth = 0; depth < 4096; ++depth) {
    Fd up(::openat(here.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (up.fd < 0 || ::fstat(up.fd, &above) != 0) break;
    if (above.st_dev == st.st_dev && above.st_ino == st.st_ino) break;
    own.above.emplace_back(above.st_dev, above.st_ino);
    here = std::move(up);
    st = above;
  }
  return own;
}

Finding OwnFolder::holds_file(int folder, const std::string& name) const {
  if (!known()) return false;
  struct statx sx {};
  const int flags = name.empty() ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  if (::statx(folder, name.c_str(), flags, STATX_TYPE | STATX_NLINK | STATX_INO, &sx) != 0) return false;
  const auto inside = mounts_of(*this);
  if (!inside) return std::unexpected(inside.error());
  return holds_file(sx, **inside);
}

Finding OwnFolder::holds_file(const struct statx& sx, const MountRoots& inside) const {
  if (!known() || !S_ISREG(sx.stx_mode)) return false;
  const dev_t dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  const ino_t ino = sx.stx_ino;
  if (inside.writes_inside(dev)) return true;
  // The file a mount in the folder shows (a file mounted on one of its files).
  if (inside.has(dev, ino)) return true;
  // A file with one name that is no mount of another can only be itself, and its one name lies outside this folder
  // (a path into the folder, through any mount, is refused before). Otherwise the folder's files are looked through.
  const bool mount_known = sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT;
  if (sx.stx_nlink <= 1 && mount_known && !(sx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) return false;
  auto same = [&](const struct stat& st, int, const char*) {
    return S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
  };
  return search_tree(path, {this->dev, this->ino}, [&](const dirent& e) { return e.d_ino == ino; }, same);
}

Finding OwnFolder::holds_mounted_folder(const FolderId& folder, const MountRoots& inside) const {
  if (!known()) return false;
  if (folder.dev == dev && folder.ino == ino) return true;
  if (inside.has(folder.dev, folder.ino) || inside.shows(folder.dev, folder.ino)) return true;
  // Only a folder of a file system that has folders in the tree can be one inside; the folders that hold this one
  // are not.
  if (folder.dev != dev && !inside.on(folder.dev)) return false;
  if (std::find(above.begin(), above.end(), NodeId{folder.dev, folder.ino}) != above.end()) return false;
  auto same = [&](const struct stat& st, int, const char*) {
    return S_ISDIR(st.st_mode) && st.st_dev == folder.dev && st.st_ino == folder.ino;
  };
  return search_tree(path, {dev, ino}, [](const dirent&) { return false; }, same);
}

std::string OwnFolder::folder_refusal() const {
  return "Brindlewick keeps its own files in that folder (" + path + "). Choose another folder.";
}

std::string OwnFolder::file_refusal() const {
  return "That file is one of the files Brindlewick keeps in its own folder (" + path +
         "), under another name. Choose another file.";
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

Finding WalkedPath::lies_within(const OwnFolder& own_folder) const {
  if (!own_folder.known()) return false;
  struct statx sx {};
  const bool named =
      !name.empty() && ::statx(folder.fd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &sx) == 0;
  const auto inside = mounts_of(own_folder);
  if (!inside) return std::unexpected(inside.error());
  return lies_within(own_folder, named ? &sx : nullptr, **inside);
}

Finding WalkedPath::lies_within(const OwnFolder& own_folder, const struct statx* last,
                                const MountRoots& inside) const {
  if (!own_folder.known()) return false;
  for (const auto& f : folders)
    if (f.dev == own_folder.dev && f.ino == own_folder.ino) return true;
  // A folder that a mount in the tree or an overlay shows is inside wherever it is reached, also where it lies on
  // its own disk.
  for (const auto& f : folders) {
    if (inside.has(f.dev, f.ino) || inside.shows(f.dev, f.ino) || inside.writes_inside(f.dev)) return true;
    if (!f.mount_root) continue;
    auto held = own_folder.holds_mounted_folder(f, inside);
    if (!held || *held) return held;
  }
  if (!last) return false;
  if (inside.writes_inside(makedev(last->stx_dev_major, last->stx_dev_minor))) return true;
  if (!S_ISDIR(last->stx_mode)) return false;
  const auto id = folder_id(*last, &folders.back());
  if ((id.dev == own_folder.dev && id.ino == own_folder.ino) || inside.has(id.dev, id.ino) ||
      inside.shows(id.dev, id.ino))
    return true;
  if (!id.mount_root) return false;
  return own_folder.holds_mounted_folder(id, inside);
}

std::string PathRefusal::message() const {
  switch (kind) {
    case Kind::os: return os_error(err);
    case Kind::link: return WalkError{EACCES, link}.message();
    case Kind::own_folder: return OwnFolder{.path = own}.folder_refusal();
    case Kind::own_file: return OwnFolder{.path = own}.file_refusal();
    case Kind::unchecked: return unchecked.message();
  }
  return os_error(err);
}

std::expected<WalkedPath, PathRefusal> judge_path(std::string_view path, const OwnFolder& own, JudgeOptions options) {
  auto walked = walk_path(path, options.follow_last);
  if (!walked) {
    auto& e = walked.error();
    if (e.link.empty()) return std::unexpected(PathRefusal{.err = e.err});
    return std::unexpected(PathRefusal{.kind = PathRefusal::Kind::link, .err = e.err, .link = std::move(e.link)});
  }
  auto refuse = [&](PathRefusal::Kind kind) {
    return std::unexpected(PathRefusal{.kind = kind, .own = own.path, .reached = walked->path()});
  };
  auto unchecked = [&](Unchecked why) {
    return std::unexpected(PathRefusal{
        .kind = PathRefusal::Kind::unchecked, .own = own.path, .reached = walked->path(), .unchecked = std::move(why)});
  };
  // The last name, looked at once for all that is judged of it, and what the mount table tells of the own folder.
  struct statx last {};
  const bool named = !walked->name.empty() &&
                     ::statx(walked->folder.fd, walked->name.c_str(), AT_SYMLINK_NOFOLLOW,
                             STATX_TYPE | STATX_MODE | STATX_UID | STATX_NLINK | STATX_INO, &last) == 0;
  const auto told = mounts_of(own);
  if (!told) return unchecked(told.error());
  const MountRoots& inside = **told;
  auto within = walked->lies_within(own, named ? &last : nullptr, inside);
  if (!within) return unchecked(std::move(within.error()));
  if (*within) return refuse(PathRefusal::Kind::own_folder);
  if (options.content && !options.follow_last && named && S_ISLNK(last.stx_mode)) {
    // A link that is the name itself is replaced, never written through; another user's link in a shared folder
    // cannot be, so it is refused at once, as a path through it is.
    struct stat here {}, entry {};
    entry.st_mode = last.stx_mode;
    entry.st_uid = last.stx_uid;
    if (::fstat(walked->folder.fd, &here) == 0 && left_by_another_user(here, entry))
      return std::unexpected(PathRefusal{.kind = PathRefusal::Kind::link, .err = EACCES, .link = walked->path()});
  }
  if (options.whole_entry && named && S_ISDIR(last.stx_mode)) {
    const NodeId id{makedev(last.stx_dev_major, last.stx_dev_minor), last.stx_ino};
    if (std::find(own.above.begin(), own.above.end(), id) != own.above.end() ||
        std::find(inside.shown_above.begin(), inside.shown_above.end(), id) != inside.shown_above.end())
      return refuse(PathRefusal::Kind::own_folder);
    // Nor one that holds a folder mounted in the own folder, or the file mounted on one of its files, where they
    // lie on their own disk.
    if (inside.on(id.first)) {
      auto shown = [&](const struct stat& e, int, const char*) {
        return (S_ISDIR(e.st_mode) || S_ISREG(e.st_mode)) && inside.has(e.st_dev, e.st_ino);
      };
      auto found = search_tree(walked->folder.fd, walked->name, walked->path(),
                               [](const dirent& e) { return e.d_type == DT_REG; }, shown);
      if (!found) return unchecked(std::move(found.error()));
      if (*found) return refuse(PathRefusal::Kind::own_folder);
    }
  }
  if ((options.content || options.whole_entry) && named) {
    auto held = own.holds_file(last, inside);
    if (held && !*held && S_ISREG(last.stx_mode))
      if (auto upper = upper_file(walked->folder_path, walked->folders, walked->name,
                                  makedev(last.stx_dev_major, last.stx_dev_minor), inside))
        held = own.holds_file(*upper, inside);
    if (!held) return unchecked(std::move(held.error()));
    if (*held) return refuse(PathRefusal::Kind::own_file);
  }
  walked->own = own;
  return std::move(*walked);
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
    if (root.fd < 0) return errno;
    auto id = identify(root.fd, "", nullptr);
    if (!id) return id.error();
    w.folder = std::move(root);
    w.folders.assign(1, *id);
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
      if (left_by_another_user(here, st)) {
        std::string link = "/";
        for (const auto& n : names) link += n + "/";
        return fail(EACCES, link + name);
      }
      auto target = read_link_at(w.folder.fd, name, static_cast<std::size_t>(st.st_size));
      if (!target && target.error() == EINVAL) {
        if (++changes > kMaxChanges) return fail(EAGAIN);
        pending.push_back(std::move(name));  // no longer a link: looked at again
        continue;
      }
      if (!target) return fail(target.error());
      if (++links > kMaxLinks) return fail(ELOOP);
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
      if (errno == ELOOP || errno == ENOTDIR) {
        if (++changes > kMaxChanges) return fail(EAGAIN);
        pending.push_back(std::move(name));
        continue;
      }
      return fail(errno);
    }
    auto id = identify(next.fd, "", &w.folders.back());
    if (!id) return fail(id.error());
    w.folder = std::move(next);
    w.folders.push_back(*id);
    names.push_back(std::move(name));
  }
  w.folder_path = "/";
  for (std::size_t i = 0; i < names.size(); ++i) w.folder_path += (i ? "/" : "") + names[i];
  return w;
}

}  // namespace common
