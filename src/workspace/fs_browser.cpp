#include "workspace/fs_browser.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <stdio.h>
#include <sys/stat.h>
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

// Saves the bytes so that the file stays what it is (common::replace_file). A link is followed, unless another user
// left it in a shared folder, and the file it names is saved.
std::expected<void, WriteError> save(const std::string& path, const std::string& bytes, const common::OwnFolder& own) {
  auto at = common::judge_path(path, own, {.follow_last = true, .content = true});
  if (!at) return std::unexpected(io_error(at.error().message()));
  if (auto saved = common::replace_file(*at, bytes); !saved) return std::unexpected(io_error(saved.error().message()));
  return {};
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
                                                const std::string& encoding, const std::filesystem::path& own_folder) {
  if (auto refused = refusal(path, true)) return std::unexpected(io_error(std::move(*refused)));
  auto bytes = text_encoding::encode(contents, encoding);
  if (!bytes) {
    if (auto* unknown = std::get_if<text_encoding::UnknownLabel>(&bytes.error()))
      return std::unexpected(io_error("Unknown encoding " + text::quoted(unknown->label)));
    const auto& un = std::get<text_encoding::Unmappable>(bytes.error());
    return std::unexpected(WriteError{"unmappable", un.encoding, text::utf8_of(un.character), {}});
  }
  return save(path, *bytes, common::OwnFolder::at(own_folder));
}

}  // namespace fs_browser
