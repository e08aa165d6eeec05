#include "workspace/fs_browser.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"

namespace fs_browser {

namespace {

std::unexpected<std::string> os_failure(int err) { return std::unexpected(common::os_error(err)); }

bool exists_at(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Removes a folder and everything below it without following links.
int remove_tree(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return errno;
  int err = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string child = join(path, name);
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0) {
      err = errno;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      if ((err = remove_tree(child)) != 0) break;
    } else if (::unlink(child.c_str()) != 0) {
      err = errno;
      break;
    }
  }
  ::closedir(dir);
  if (err) return err;
  return ::rmdir(path.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::expected<std::vector<FsEntry>, std::string> list_dir(const std::string& path) {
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
  if (exists_at(path)) return std::unexpected(std::string(kExists));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_failure(errno);
  ::close(fd);
  return {};
}

std::expected<void, std::string> create_dir(const std::string& path) {
  if (exists_at(path)) return std::unexpected(std::string(kExists));
  if (::mkdir(path.c_str(), 0777) != 0) return os_failure(errno);
  return {};
}

std::expected<void, std::string> rename_path(const std::string& from, const std::string& to) {
  if (exists_at(to)) return std::unexpected(std::string(kExists));
  if (::rename(from.c_str(), to.c_str()) != 0) return os_failure(errno);
  return {};
}

std::expected<void, std::string> delete_path(const std::string& path, bool is_dir) {
  if (is_dir) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return os_failure(errno);
    if (!S_ISDIR(st.st_mode)) return os_failure(ENOTDIR);
    if (int err = remove_tree(path)) return os_failure(err);
    return {};
  }
  if (::unlink(path.c_str()) != 0) return os_failure(errno);
  return {};
}

std::expected<text_encoding::Decoded, std::string> read_text_file(const std::string& path) {
  auto bytes = common::read_file(path);
  if (!bytes) return os_failure(bytes.error());
  return text_encoding::decode(*bytes);
}

std::expected<void, WriteError> write_text_file(const std::string& path, const std::string& contents,
                                                const std::string& encoding) {
  auto bytes = text_encoding::encode(contents, encoding);
  if (!bytes) {
    if (auto* unknown = std::get_if<text_encoding::UnknownLabel>(&bytes.error()))
      return std::unexpected(WriteError{"io", {}, {}, "Unknown encoding " + text::quoted(unknown->label)});
    const auto& un = std::get<text_encoding::Unmappable>(bytes.error());
    return std::unexpected(WriteError{"unmappable", un.encoding, text::utf8_of(un.character), {}});
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(WriteError{"io", {}, {}, common::os_error(errno)});
  if (int err = common::write_all(fd, *bytes)) {
    ::close(fd);
    return std::unexpected(WriteError{"io", {}, {}, common::os_error(err)});
  }
  if (::close(fd) != 0) return std::unexpected(WriteError{"io", {}, {}, common::os_error(errno)});
  return {};
}

}  // namespace fs_browser
