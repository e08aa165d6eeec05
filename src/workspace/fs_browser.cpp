#include "workspace/fs_browser.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "common/file_io.hpp"
#include "common/path_walk.hpp"
#include "common/replace_file.hpp"
#include "common/os_error.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace fs_browser {

namespace {

using Fail = std::unexpected<std::string>;

Fail os_failure(int err) { return std::unexpected(common::os_error(err)); }

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Whether the folder holds an entry whose name is not valid UTF-8 and lists as `shown` (bad bytes as U+FFFD).
bool holds_undecodable(const std::string& folder, std::string_view shown) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    std::string_view raw = e->d_name;
    std::string lossy = text::utf8_lossy(raw);
    if (lossy != raw && lossy == shown) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Why a path must not be used, or nothing. A listed name that is not valid UTF-8 shows U+FFFD for its bad bytes, so
// its path may spell a sibling's real name: a path with a segment that an undecodable entry lists as is refused,
// whichever entry was meant. `named`: the path must end with an entry's name, not "." or ".." (which resolve to
// a folder that the path does not name) and not an empty name. A path that is not absolute is refused.
std::optional<std::string> refusal(const std::string& path, bool named) {
  if (common::has_nul(path)) return std::string(common::kNulInPath);
  if (named) {
    std::string_view p = path;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    auto slash = p.rfind('/');
    std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return std::string(kNoName);
  }
  if (auto relative = common::not_absolute(path)) return relative;
  if (path.find(kReplacement) == std::string::npos) return std::nullopt;
  for (std::size_t start = 0; start < path.size();) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view segment = std::string_view(path).substr(start, end - start);
    if (segment.find(kReplacement) != std::string_view::npos &&
        holds_undecodable(start == 0 ? std::string(".") : path.substr(0, start), segment))
      return std::string(kUndecodable);
    start = end + 1;
  }
  return std::nullopt;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

using common::Fd;

// The folder that holds the entry a path names, judged as a save's path is (common::judge_path), and the entry's
// name there. `name` keeps the path's trailing slashes, so the call made on it answers as it would on the whole
// path; the entry itself is never followed. `whole`: the entry goes or moves with what it holds.
struct Entry {
  common::WalkedPath at;
  std::string name;
};

std::expected<Entry, std::string> walk_to_entry(const std::string& path, const common::OwnFolder& own,
                                                bool whole = false) {
  if (path.size() >= PATH_MAX) return os_failure(ENAMETOOLONG);  // as the kernel refuses it, before any name
  std::string_view stripped = path;
  while (stripped.size() > 1 && stripped.back() == '/') stripped.remove_suffix(1);
  auto at = common::judge_path(stripped, own, {.whole_entry = whole});
  if (!at) return Fail(at.error().message());
  std::string name = at->name + path.substr(stripped.size());
  return Entry{std::move(*at), std::move(name)};
}

// Renames without replacing anything at `to`: renameat2 with RENAME_NOREPLACE, or, where the file system lacks it,
// link + unlink for a non-folder and an empty placeholder folder that rename(2) may replace for a folder.
int rename_noreplace(const Entry& from, const Entry& to) {
  const int fd = from.at.folder.fd, td = to.at.folder.fd;
  const char *f = from.name.c_str(), *t = to.name.c_str();
  if (::renameat2(fd, f, td, t, RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  struct stat st {};
  if (::fstatat(fd, f, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) {
    if (::linkat(fd, f, td, t, 0) != 0) return errno;
    if (::unlinkat(fd, f, 0) != 0) {
      err = errno;
      ::unlinkat(td, t, 0);
      return err;
    }
    return 0;
  }
  if (::mkdirat(td, t, 0700) != 0) return errno;
  if (::renameat(fd, f, td, t) != 0) {
    err = errno;
    ::unlinkat(td, t, AT_REMOVEDIR);
    return err;
  }
  return 0;
}

// Whether the entry `name` of the open folder (or, for an empty name, the open file or folder itself) is the root
// of a mount: another file system, or a bind mount of a file or folder. Where statx cannot tell, a folder on another
// device than `parent_dev` is one.
bool mount_root_at(int folder, const char* name, dev_t parent_dev) {
  struct statx sx {};
  const int flags = *name ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH;
  if (::statx(folder, name, flags, STATX_TYPE, &sx) != 0) return false;
  if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return sx.stx_attributes & STATX_ATTR_MOUNT_ROOT;
  return S_ISDIR(sx.stx_mode) && makedev(sx.stx_dev_major, sx.stx_dev_minor) != parent_dev;
}

// A folder's tree is walked by descriptor with an explicit stack, every child folder opened with O_NOFOLLOW relative
// to its parent, so a link swapped in for a folder during the walk is taken as a link and never followed; and no
// walk goes past its own file system: a mount met on the way ends it with EXDEV, and `mount` names it below the
// folder.
struct TreeWalk {
  bool remove = false;  // removes what the folder holds, then the folder; else only looks for a mount
  std::string mount;    // the mount met, as a path relative to the folder
};

// Walks the folder `fd`, which is `name` inside `parent`. Removing, it goes only into folders that are no mount, so
// what is mounted there is never reached; looking, it checks every entry, files too.
int walk_tree_at(int parent, const std::string& name, int fd, TreeWalk& walk) {
  struct Frame {
    DIR* dir;
    std::string name;  // in the folder of the frame below
    dev_t dev;
  };
  std::vector<Frame> stack;
  struct stat top_st {};
  DIR* top = ::fstat(fd, &top_st) == 0 ? ::fdopendir(fd) : nullptr;
  if (!top) {
    int err = errno;
    ::close(fd);
    return err;
  }
  stack.push_back({top, name, top_st.st_dev});
  auto met = [&](std::string_view entry) {
    walk.mount.clear();
    for (std::size_t i = 1; i < stack.size(); ++i) walk.mount += stack[i].name + "/";
    walk.mount += entry;
    return EXDEV;
  };
  int err = 0;
  while (!stack.empty() && !err) {
    Frame& f = stack.back();
    int dfd = ::dirfd(f.dir);
    errno = 0;
    dirent* e = ::readdir(f.dir);
    if (!e) {
      if (errno) {
        err = errno;
        break;
      }
      std::string done = std::move(f.name);
      ::closedir(f.dir);
      stack.pop_back();
      int in = stack.empty() ? parent : ::dirfd(stack.back().dir);
      if (walk.remove && ::unlinkat(in, done.c_str(), AT_REMOVEDIR) != 0) err = errno;
      continue;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (!walk.remove && mount_root_at(dfd, e->d_name, f.dev)) {
      err = met(n);
      break;
    }
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        err = errno;
        break;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (!is_dir) {
      if (!walk.remove) continue;
      if (::unlinkat(dfd, e->d_name, 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR) {
        err = errno;
        break;
      }
      // A folder took the file's place since the listing: remove it as a folder.
    }
    int child = ::openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      if (errno == ENOENT) continue;
      if (errno == ELOOP || errno == ENOTDIR) {
        // No longer a folder (a link or a file swapped in): remove the entry itself.
        if (!walk.remove || ::unlinkat(dfd, e->d_name, 0) == 0 || errno == ENOENT) continue;
      }
      err = errno;
      break;
    }
    struct stat child_st {};
    if (::fstat(child, &child_st) != 0 || mount_root_at(child, "", f.dev)) {
      err = errno;
      if (child_st.st_ino) err = met(n);
      ::close(child);
      break;
    }
    DIR* cd = ::fdopendir(child);
    if (!cd) {
      err = errno;
      ::close(child);
      break;
    }
    stack.push_back({cd, std::string(n), child_st.st_dev});
  }
  for (auto& f : stack) ::closedir(f.dir);
  return err;
}

WriteError io_error(std::string message) { return WriteError{"io", {}, {}, std::move(message), {}}; }

std::string stamp_of(const struct stat& st) {
  char text[96];
  std::snprintf(text, sizeof text, "%ju:%ju:%jd:%jd.%09ld", static_cast<std::uintmax_t>(st.st_dev),
                static_cast<std::uintmax_t>(st.st_ino), static_cast<std::intmax_t>(st.st_size),
                static_cast<std::intmax_t>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec));
  return text;
}

// The stamp of the entry `name` of the open folder, not followed, or the error number.
std::expected<std::string, int> stamp_in(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return stamp_of(st);
  if (errno == ENOENT || errno == ENOTDIR) return std::string(kNoFile);
  return std::unexpected(errno);
}

// Saves the bytes so that the file stays what it is (common::replace_file). A link is followed, unless another user
// left it in a shared folder, and the file it names is saved. The save runs on the window's thread: it waits only
// briefly for a file that another program keeps locked. `expected` is checked in the folder that was judged, the
// last thing before the content goes in place (under the file's lock where it goes into the file itself).
std::expected<std::string, WriteError> save(const std::string& path, const std::string& bytes,
                                            const common::OwnFolder& own, const std::optional<std::string>& expected) {
  auto at = common::judge_path(path, own, {.follow_last = true, .content = true});
  if (!at) return std::unexpected(io_error(at.error().message()));
  const int folder = at->folder.fd;
  std::string seen;  // the stamp the check found
  common::StillAsSeen still;
  if (expected) {
    still = [&](const struct stat* now) {
      seen = now ? stamp_of(*now) : std::string(kNoFile);
      return seen == *expected;
    };
  }
  if (auto saved = common::replace_file(*at, bytes, common::kWindowLockWait, {}, still); !saved) {
    if (saved.error().kind == common::ReplaceError::Kind::changed)
      return std::unexpected(WriteError{"io", {}, {}, kChangedOnDisk, std::move(seen)});
    return std::unexpected(io_error(saved.error().message()));
  }
  // The file written is at the name unless another program took it away at once; a stamp that matches no file then
  // has the next checked save refused.
  return stamp_in(folder, at->name).value_or("unknown");
}

}  // namespace

std::expected<std::vector<FsEntry>, std::string> list_dir(const std::string& path) {
  if (auto refused = refusal(path, false)) return Fail(std::move(*refused));
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return os_failure(errno);
  struct Item {
    FsEntry entry;
    std::string key;
  };
  std::vector<Item> items;
  while (dirent* e = ::readdir(dir)) {
    std::string raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string name = text::utf8_lossy(raw);
    std::string full = text::utf8_lossy(join(path, raw));
    items.push_back({{name, full, S_ISDIR(st.st_mode)}, text::lower(name)});
  }
  ::closedir(dir);
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.entry.isDir != b.entry.isDir) return a.entry.isDir;
    return a.key < b.key;  // byte order of UTF-8 is code point order
  });
  std::vector<FsEntry> out;
  out.reserve(items.size());
  for (auto& it : items) out.push_back(std::move(it.entry));
  return out;
}

std::expected<void, std::string> create_file(const std::string& path, const std::filesystem::path& own_folder) {
  if (auto refused = refusal(path, true)) return Fail(std::move(*refused));
  auto entry = walk_to_entry(path, common::OwnFolder::at(own_folder));
  if (!entry) return Fail(std::move(entry.error()));
  int fd = ::openat(entry->at.folder.fd, entry->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC,
                    0666);
  if (fd < 0) return errno == EEXIST ? Fail(std::string(kExists)) : os_failure(errno);
  ::close(fd);
  return {};
}

std::expected<void, std::string> create_dir(const std::string& path, const std::filesystem::path& own_folder) {
  if (auto refused = refusal(path, true)) return Fail(std::move(*refused));
  auto entry = walk_to_entry(path, common::OwnFolder::at(own_folder));
  if (!entry) return Fail(std::move(entry.error()));
  if (::mkdirat(entry->at.folder.fd, entry->name.c_str(), 0777) != 0)
    return errno == EEXIST ? Fail(std::string(kExists)) : os_failure(errno);
  return {};
}

std::expected<void, std::string> rename_path(const std::string& from, const std::string& to,
                                             const std::filesystem::path& own_folder) {
  if (auto refused = refusal(from, true)) return Fail(std::move(*refused));
  if (auto refused = refusal(to, true)) return Fail(std::move(*refused));
  const auto own = common::OwnFolder::at(own_folder);
  auto source = walk_to_entry(from, own, true);
  if (!source) return Fail(std::move(source.error()));
  auto target = walk_to_entry(to, own);
  if (!target) return Fail(std::move(target.error()));
  if (int err = rename_noreplace(*source, *target)) return err == EEXIST ? Fail(std::string(kExists)) : os_failure(err);
  return {};
}

std::expected<void, std::string> delete_path(const std::string& path, bool is_dir,
                                             const std::filesystem::path& own_folder) {
  if (auto refused = refusal(path, true)) return Fail(std::move(*refused));
  auto entry = walk_to_entry(path, common::OwnFolder::at(own_folder), true);
  if (!entry) return Fail(std::move(entry.error()));
  const int parent = entry->at.folder.fd;
  if (!is_dir) {
    if (::unlinkat(parent, entry->name.c_str(), 0) != 0) return os_failure(errno);
    return {};
  }
  const std::string& name = entry->at.name;
  std::string_view shown = path;
  while (shown.size() > 1 && shown.back() == '/') shown.remove_suffix(1);
  auto mounted = [&](const std::string& below) {
    std::string at(shown);
    if (!below.empty()) at += (at == "/" ? "" : "/") + below;
    return Fail(text::quoted(at) + " is a mount point; a folder is never deleted with what is mounted in it");
  };
  // A folder that holds a mount anywhere in its tree, or is one, is refused before anything goes; the removal itself
  // never goes into a mount either, should one be made meanwhile.
  Fd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.fd < 0) return os_failure(errno == ELOOP ? ENOTDIR : errno);  // a link is not a folder to empty
  if (mount_root_at(folder.fd, "", entry->at.folders.back().dev)) return mounted("");
  for (bool remove : {false, true}) {
    // Both walks read the same folder from its start.
    int fd = ::fcntl(folder.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
      int err = errno;
      if (fd >= 0) ::close(fd);
      return os_failure(err);
    }
    TreeWalk walk{.remove = remove};
    if (int err = walk_tree_at(parent, name, fd, walk))
      return err == EXDEV && !walk.mount.empty() ? mounted(walk.mount) : os_failure(err);
  }
  return {};
}

std::optional<std::string> stamp_at(const std::string& path) {
  if (common::has_nul(path)) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return stamp_of(st);
  if (errno == ENOENT || errno == ENOTDIR) return std::string(kNoFile);
  return std::nullopt;
}

std::expected<text_encoding::Decoded, std::string> read_text_file(const std::string& path) {
  if (auto refused = refusal(path, false)) return Fail(std::move(*refused));
  // Taken before the read: a change made while it runs is one the tab has not seen.
  auto stamp = stamp_at(path);
  auto bytes = common::read_regular_file(path, {.max_bytes = kMaxReadBytes});
  if (!bytes) {
    if (bytes.error().kind == common::ReadError::Kind::too_large) return std::unexpected(std::string(kTooLarge));
    return std::unexpected(bytes.error().message());
  }
  auto decoded = text_encoding::decode_owned(std::move(*bytes));
  decoded.stamp = std::move(stamp);
  return decoded;
}

std::expected<std::string, WriteError> write_text_file(const std::string& path, const std::string& contents,
                                                       const std::string& encoding,
                                                       const std::filesystem::path& own_folder,
                                                       const std::optional<std::string>& expected) {
  if (auto refused = refusal(path, true)) return std::unexpected(io_error(std::move(*refused)));
  auto bytes = text_encoding::encode(contents, encoding);
  if (!bytes) {
    if (auto* unknown = std::get_if<text_encoding::UnknownLabel>(&bytes.error()))
      return std::unexpected(io_error("Unknown encoding " + text::quoted(unknown->label)));
    const auto& un = std::get<text_encoding::Unmappable>(bytes.error());
    return std::unexpected(WriteError{"unmappable", un.encoding, text::utf8_of(un.character), {}, {}});
  }
  return save(path, *bytes, common::OwnFolder::at(own_folder), expected);
}

}  // namespace fs_browser
