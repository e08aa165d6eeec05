#include "store/store.hpp"

#include "common/file_io.hpp"
#include "common/os_error.hpp"

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace store {

namespace {


// Creates the folder and its missing parents; the data directory itself is kept private (0700).
std::expected<void, std::error_code> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

std::expected<fs::path, std::string> data_dir(shell::Shell& shell) {
  auto dir = shell.app_data_dir();
  if (!dir) return std::unexpected("Failed to resolve app data dir: " + dir.error());
  bool existed = fs::exists(*dir);
  if (auto r = create_dirs(*dir); !r) return std::unexpected("Failed to create app data dir: " + r.error().message());
  if (!existed) ::chmod(dir->c_str(), 0700);
  return *dir;
}

fs::path lock_key(const fs::path& path) {
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  return (ec ? path : abs).lexically_normal();
}

}  // namespace

std::expected<fs::path, std::string> app_data_file(shell::Shell& shell, std::string_view name) {
  auto dir = data_dir(shell);
  if (!dir) return std::unexpected(dir.error());
  return *dir / name;
}

std::expected<fs::path, std::string> app_data_sub_file(shell::Shell& shell, std::string_view folder,
                                                       std::string_view name) {
  auto dir = shell.app_data_dir();
  if (!dir) return std::unexpected("Failed to resolve app data dir: " + dir.error());
  bool existed = fs::exists(*dir);
  auto sub = *dir / folder;
  if (auto r = create_dirs(sub); !r)
    return std::unexpected("Failed to create " + sub.string() + ": " + r.error().message());
  if (!existed) ::chmod(dir->c_str(), 0700);
  return sub / name;
}

fs::path temp_path_for(const fs::path& path) {
  // The final name as the platform reads it: trailing separators and "." components do not count, so
  // "/a/b/" names "b" in "/a", while "/" and "/a/.." have no name.
  std::vector<fs::path> parts(path.begin(), path.end());
  while (parts.size() > 1 && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
  if (parts.empty() || parts.back() == "." || parts.back() == ".." || parts.back() == parts.back().root_path())
    return path / "store.tmp";
  fs::path folder;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) folder /= parts[i];
  return folder / (parts.back().string() + ".tmp");
}

std::unique_lock<std::recursive_mutex> lock_file(const fs::path& path) {
  static std::mutex map_mutex;
  static std::map<fs::path, std::shared_ptr<std::recursive_mutex>> locks;
  std::shared_ptr<std::recursive_mutex> m;
  {
    std::lock_guard lock(map_mutex);
    auto& slot = locks[lock_key(path)];
    if (!slot) slot = std::make_shared<std::recursive_mutex>();
    m = slot;
  }
  // The map keeps every mutex alive for the life of the process, so the reference stays valid.
  return std::unique_lock<std::recursive_mutex>(*m);
}

namespace {

// An existing target must be readable before it may be replaced: a file left unreadable (by another user, an I/O
// fault) keeps the only copy of its record. One that is too large is set aside like a damaged one.
std::expected<void, std::string> check_replaceable(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};  // a folder: the rename answers
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};  // a dangling link is replaced
    return std::unexpected("Failed to read " + path.string() + ": " + common::os_error(errno));
  }
  bool fstat_ok = ::fstat(fd, &st) == 0;
  int err = errno;
  ::close(fd);
  if (!fstat_ok) return std::unexpected("Failed to read " + path.string() + ": " + common::os_error(err));
  if (!S_ISREG(st.st_mode)) return std::unexpected("Failed to read " + path.string() + ": Not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes) return set_aside(path);
  return {};
}

}  // namespace

std::expected<void, std::string> save_text_atomic(const fs::path& path, const std::string& text) {
  auto lock = lock_file(path);
  if (auto ok = check_replaceable(path); !ok) return ok;
  // Stored files hold passwords and tokens: private to the user.
  auto written = common::write_file_atomic(path, text, {.mode = 0600, .temp_base = temp_path_for(path)});
  if (written) return {};
  const auto& e = written.error();
  switch (e.stage) {
    case common::WriteError::Stage::create:
    case common::WriteError::Stage::write:
      return std::unexpected("Failed to write " + e.path.string() + ": " + common::os_error(e.err));
    case common::WriteError::Stage::replace:
      return std::unexpected("Failed to replace " + path.string() + ": " + common::os_error(e.err));
    case common::WriteError::Stage::sync_folder: break;
  }
  return std::unexpected("Failed to sync " + path.parent_path().string() + ": " + common::os_error(e.err));
}

ReadResult read_document(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {ReadOutcome::absent, {}, {}};
  auto read = common::read_regular_file(path, {.max_bytes = kMaxFileBytes});
  if (!read) {
    bool too_large = read.error().kind == common::ReadError::Kind::too_large;
    return {ReadOutcome::failed, {}, "Failed to read " + path.string() + ": " + read.error().message(), too_large};
  }
  std::string bytes = std::move(*read);
  if (!bwjson::valid_utf8(bytes))
    return {ReadOutcome::failed, {}, "Failed to read " + path.string() + ": stream did not contain valid UTF-8", true};
  auto doc = bwjson::parse_document(bytes);
  if (!doc) return {ReadOutcome::failed, {}, "Failed to parse " + path.string() + ": " + doc.error(), true};
  return {ReadOutcome::ok, std::move(*doc), {}, false, std::move(bytes)};
}

std::expected<void, std::string> set_aside(const fs::path& path) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Never over an earlier copy: a second one within the same millisecond takes the next free number.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto aside = path;
    aside += ".corrupt-" + std::to_string(ms + attempt);
    int moved = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && errno == EINVAL) {  // a file system without the flag
      struct stat st {};
      if (::lstat(aside.c_str(), &st) == 0) continue;
      moved = ::rename(path.c_str(), aside.c_str());
    }
    if (moved == 0) {
      auto folder = path.parent_path();
      (void)common::sync_folder(folder.empty() ? fs::path(".") : folder);
      return {};
    }
    if (errno != EEXIST) break;
  }
  auto message = "Failed to keep " + path.string() + " aside: " + common::os_error(errno);
  std::fprintf(stderr, "[store] %s\n", message.c_str());
  return std::unexpected(message);
}

}  // namespace store
