#include "store/store.hpp"

#include "common/file_io.hpp"
#include "common/os_error.hpp"

#include <cerrno>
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

std::expected<void, std::string> save_text_atomic(const fs::path& path, const std::string& text) {
  auto lock = lock_file(path);
  auto tmp = temp_path_for(path);
  // Stored files hold passwords and tokens: private to the user.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("Failed to write " + tmp.string() + ": " + common::os_error(errno));
  ::fchmod(fd, 0600);
  if (int err = common::write_all(fd, text)) {
    ::close(fd);
    return std::unexpected("Failed to write " + tmp.string() + ": " + common::os_error(err));
  }
  if (::close(fd) != 0) return std::unexpected("Failed to write " + tmp.string() + ": " + common::os_error(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected("Failed to replace " + path.string() + ": " + common::os_error(err));
  }
  return {};
}

ReadResult read_document(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {ReadOutcome::absent, {}, {}};
  auto read = common::read_file(path);
  if (!read) return {ReadOutcome::failed, {}, "Failed to read " + path.string() + ": " + common::os_error(read.error())};
  std::string bytes = std::move(*read);
  if (!bwjson::valid_utf8(bytes))
    return {ReadOutcome::failed, {}, "Failed to read " + path.string() + ": stream did not contain valid UTF-8", true};
  auto doc = bwjson::parse_document(bytes);
  if (!doc) return {ReadOutcome::failed, {}, "Failed to parse " + path.string() + ": " + doc.error(), true};
  return {ReadOutcome::ok, std::move(*doc), {}, false, std::move(bytes)};
}

void set_aside(const fs::path& path) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  auto aside = path;
  aside += ".corrupt-" + std::to_string(ms);
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) std::fprintf(stderr, "[store] could not keep %s aside: %s\n", path.c_str(), ec.message().c_str());
}

}  // namespace store
