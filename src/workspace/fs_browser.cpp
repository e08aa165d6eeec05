#include "workspace/fs_browser.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/statvfs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "common/file_io.hpp"
#include "common/path_walk.hpp"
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

// The folder that holds the entry a path names, walked as a save walks it so that a link another user left in a
// shared folder is refused, and the entry's name there. `name` keeps the path's trailing slashes, so the call made on
// it answers as it would on the whole path; the entry itself is never followed.
struct Entry {
  common::WalkedPath at;
  std::string name;
};

std::expected<Entry, std::string> walk_to_entry(const std::string& path) {
  if (path.size() >= PATH_MAX) return os_failure(ENAMETOOLONG);  // as the kernel refuses it, before any name
  std::string_view stripped = path;
  while (stripped.size() > 1 && stripped.back() == '/') stripped.remove_suffix(1);
  auto at = common::walk_path(stripped, false);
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

// Removes what `fd` (a folder) holds, then the folder `name` inside `parent`. Walks by descriptor with an explicit
// stack, opening every child folder with O_NOFOLLOW relative to its parent, so a link swapped in for a folder
// during the walk is removed as a link and never followed.
int remove_tree_at(int parent, const std::string& name, int fd) {
  struct Frame {
    DIR* dir;
    std::string name;  // in the folder of the frame below
  };
  std::vector<Frame> stack;
  DIR* top = ::fdopendir(fd);
  if (!top) {
    int err = errno;
    ::close(fd);
    return err;
  }
  stack.push_back({top, name});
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
      if (::unlinkat(in, done.c_str(), AT_REMOVEDIR) != 0) err = errno;
      continue;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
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
        if (::unlinkat(dfd, e->d_name, 0) == 0 || errno == ENOENT) continue;
      }
      err = errno;
      break;
    }
    DIR* cd = ::fdopendir(child);
    if (!cd) {
      err = errno;
      ::close(child);
      break;
    }
    stack.push_back({cd, std::string(n)});
  }
  for (auto& f : stack) ::closedir(f.dir);
  return err;
}

WriteError io_error(std::string message) { return WriteError{"io", {}, {}, std::move(message)}; }

// Makes room for `size` bytes in the file without changing its content or length: the blocks, holes included,
// are allocated ahead (past the end too, the length kept). Where the file system cannot allocate ahead, the free
// space must hold what the file grows by. 0 or the error number.
int reserve(int fd, off_t old_size, std::size_t size) {
  if (size == 0) return 0;
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return 0;
  int err = errno;
  if (err != EOPNOTSUPP && err != ENOSYS) {
    [[maybe_unused]] int kept = ::ftruncate(fd, old_size);  // gives back what was allocated past the end
    return err;
  }
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) return errno;
  if (size <= static_cast<std::size_t>(old_size)) return 0;
  auto room = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
  return size - static_cast<std::size_t>(old_size) > room ? ENOSPC : 0;
}

// Writes over the open file's content. The room for the new content is made before the first byte is overwritten
// and the file is cut to its new length last, so a full disk leaves the old content whole.
std::expected<void, WriteError> write_in_place(int fd, off_t old_size, const std::string& bytes) {
  if (int err = reserve(fd, old_size, bytes.size())) return std::unexpected(io_error(common::os_error(err)));
  if (int err = common::write_all(fd, bytes)) return std::unexpected(io_error(common::os_error(err)));
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return std::unexpected(io_error(common::os_error(errno)));
  if (::fsync(fd) != 0) return std::unexpected(io_error(common::os_error(errno)));
  return {};
}

// Whether a new file renamed over the open one would be the same file to everyone: it has one name, it is this
// user's, it has no extended attributes (ACLs, labels), and its folder lets this user create and rename there.
bool replaceable(int fd, const struct stat& st, int folder) {
  if (st.st_nlink != 1 || st.st_uid != ::geteuid()) return false;
  ssize_t attrs = ::flistxattr(fd, nullptr, 0);
  if (attrs > 0 || (attrs < 0 && errno != ENOTSUP)) return false;
  return ::faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

enum class Replaced { done, in_place };

// The options of a temporary file in the walked folder, named so that a later save there can tell it was left by a
// save that was killed.
common::WriteOptions temp_in(const common::WalkedPath& at) {
  common::WriteOptions options;
  options.folder = at.folder.fd;
  options.temp_base = common::temp_base(at.folder_path, ".", at.name, common::stamped_temp_suffix()).filename();
  return options;
}

// Puts a synced copy with the file's group, mode and lack of an ACL in its place. Answers in_place, having changed
// nothing, where the copy could not be the same file (its group cannot be given, the folder refuses the copy or the
// rename).
std::expected<Replaced, WriteError> replace_with_copy(const common::WalkedPath& at, const struct stat& st,
                                                      const std::string& bytes) {
  auto options = temp_in(at);
  options.mode = st.st_mode & 07777;
  options.keep_mode = true;
  auto file = common::PendingFile::create(at.name, options);
  auto refused = [](int err) { return err == EACCES || err == EPERM || err == EROFS || err == EBUSY || err == EXDEV; };
  if (!file) {
    if (refused(file.error().err)) return Replaced::in_place;
    return std::unexpected(io_error(common::os_error(file.error().err)));
  }
  struct stat made {};
  if (::fstat(file->fd(), &made) != 0) return std::unexpected(io_error(common::os_error(errno)));
  if (made.st_gid != st.st_gid) {
    if (::fchown(file->fd(), static_cast<uid_t>(-1), st.st_gid) != 0) return Replaced::in_place;
    // A change of group takes the set-id bits away.
    if (::fchmod(file->fd(), st.st_mode & 07777) != 0) return std::unexpected(io_error(common::os_error(errno)));
  }
  if (int err = common::write_all(file->fd(), bytes)) return std::unexpected(io_error(common::os_error(err)));
  auto committed = file->commit();
  if (committed || committed.error().stage == common::WriteError::Stage::sync_folder) return Replaced::done;
  if (committed.error().stage == common::WriteError::Stage::replace && refused(committed.error().err))
    return Replaced::in_place;
  return std::unexpected(io_error(common::os_error(committed.error().err)));
}

// Saves the bytes so that the file stays what it is: the same owner, group, mode, ACL, extended attributes and
// links. Where a copy renamed over it keeps all of that, the copy is used, so a failure leaves the old content
// whole; otherwise the file is written in place, its room reserved first. A file this user may not write is
// refused as a plain write would be. A link is followed, unless another user left it in a shared folder, and the
// file it names is saved. A new file is made through a copy too. Copies that killed saves left in the folder go.
std::expected<void, WriteError> save(const std::string& path, const std::string& bytes) {
  auto at = common::walk_path(path, true);
  if (!at) return std::unexpected(io_error(at.error().message()));
  if (at->name.empty()) return std::unexpected(io_error(common::os_error(EISDIR)));
  common::remove_ended_temps_at(at->folder.fd);
  struct stat st {};
  if (::fstatat(at->folder.fd, at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return std::unexpected(io_error(common::os_error(errno)));
    auto options = temp_in(*at);
    options.mode = 0666;
    options.apply_umask = true;
    auto written = common::write_file_atomic(at->name, bytes, options);
    if (written || written.error().stage == common::WriteError::Stage::sync_folder) return {};
    return std::unexpected(io_error(common::os_error(written.error().err)));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(io_error(common::os_error(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(io_error(std::string(kNotRegular)));
  Fd fd(::openat(at->folder.fd, at->name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return std::unexpected(io_error(common::os_error(errno)));
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(io_error(common::os_error(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(io_error(std::string(kNotRegular)));
  if (replaceable(fd.fd, st, at->folder.fd)) {
    auto replaced = replace_with_copy(*at, st, bytes);
    if (!replaced) return std::unexpected(replaced.error());
    if (*replaced == Replaced::done) return {};
  }
  return write_in_place(fd.fd, st.st_size, bytes);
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

std::expected<void, std::string> create_file(const std::string& path) {
  if (auto refused = refusal(path, true)) return Fail(std::move(*refused));
  auto entry = walk_to_entry(path);
  if (!entry) return Fail(std::move(entry.error()));
  int fd = ::openat(entry->at.folder.fd, entry->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC,
                    0666);
  if (fd < 0) return errno == EEXIST ? Fail(std::string(kExists)) : os_failure(errno);
  ::close(fd);
  return {};
}

std::expected<void, std::string> create_dir(const std::string& path) {
  if (auto refused = refusal(path, true)) return Fail(std::move(*refused));
  auto entry = walk_to_entry(path);
  if (!entry) return Fail(std::move(entry.error()));
  if (::mkdirat(entry->at.folder.fd, entry->name.c_str(), 0777) != 0)
    return errno == EEXIST ? Fail(std::string(kExists)) : os_failure(errno);
  return {};
}

std::expected<void, std::string> rename_path(const std::string& from, const std::string& to) {
  if (auto refused = refusal(from, true)) return Fail(std::move(*refused));
  if (auto refused = refusal(to, true)) return Fail(std::move(*refused));
  auto source = walk_to_entry(from);
  if (!source) return Fail(std::move(source.error()));
  auto target = walk_to_entry(to);
  if (!target) return Fail(std::move(target.error()));
  if (int err = rename_noreplace(*source, *target)) return err == EEXIST ? Fail(std::string(kExists)) : os_failure(err);
  return {};
}

std::expected<void, std::string> delete_path(const std::string& path, bool is_dir) {
  if (auto refused = refusal(path, true)) return Fail(std::move(*refused));
  auto entry = walk_to_entry(path);
  if (!entry) return Fail(std::move(entry.error()));
  const int parent = entry->at.folder.fd;
  if (!is_dir) {
    if (::unlinkat(parent, entry->name.c_str(), 0) != 0) return os_failure(errno);
    return {};
  }
  const std::string& name = entry->at.name;
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_failure(errno == ELOOP ? ENOTDIR : errno);  // a link is not a folder to empty
  if (int err = remove_tree_at(parent, name, fd)) return os_failure(err);
  return {};
}

std::expected<text_encoding::Decoded, std::string> read_text_file(const std::string& path) {
  if (auto refused = refusal(path, false)) return Fail(std::move(*refused));
  auto bytes = common::read_regular_file(path, {.max_bytes = kMaxReadBytes});
  if (!bytes) {
    if (bytes.error().kind == common::ReadError::Kind::too_large) return std::unexpected(std::string(kTooLarge));
    return std::unexpected(bytes.error().message());
  }
  return text_encoding::decode_owned(std::move(*bytes));
}

std::expected<void, WriteError> write_text_file(const std::string& path, const std::string& contents,
                                                const std::string& encoding) {
  if (auto refused = refusal(path, true)) return std::unexpected(io_error(std::move(*refused)));
  auto bytes = text_encoding::encode(contents, encoding);
  if (!bytes) {
    if (auto* unknown = std::get_if<text_encoding::UnknownLabel>(&bytes.error()))
      return std::unexpected(io_error("Unknown encoding " + text::quoted(unknown->label)));
    const auto& un = std::get<text_encoding::Unmappable>(bytes.error());
    return std::unexpected(WriteError{"unmappable", un.encoding, text::utf8_of(un.character), {}});
  }
  return save(path, *bytes);
}

}  // namespace fs_browser
