#include "store/store.hpp"

#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <csignal>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace store {

namespace {


std::string dir_fault_text(const fs::path& root, const shell::DataDirFault& f) {
  if (f.kind == shell::DataDirFault::Kind::foreign) return shell::foreign_data_dir_message(root, f.owner);
  return common::os_error(f.err);
}

fs::path lock_key(const fs::path& path) {
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  return (ec ? path : abs).lexically_normal();
}

}  // namespace

std::expected<fs::path, std::string> data_folder(shell::Shell& shell) {
  auto dir = shell.app_data_dir();
  if (!dir) return std::unexpected("Failed to resolve app data dir: " + dir.error());
  if (auto r = make_private_dirs(*dir, *dir); !r)
    return std::unexpected(r.error().foreign ? r.error().text : "Failed to create app data dir: " + r.error().text);
  return *dir;
}

std::expected<fs::path, std::string> app_data_file(shell::Shell& shell, std::string_view name) {
  auto dir = data_folder(shell);
  if (!dir) return std::unexpected(dir.error());
  return *dir / name;
}

std::expected<fs::path, std::string> app_data_sub_file(shell::Shell& shell, std::string_view folder,
                                                       std::string_view name) {
  auto dir = shell.app_data_dir();
  if (!dir) return std::unexpected("Failed to resolve app data dir: " + dir.error());
  auto sub = *dir / folder;
  if (auto r = make_private_dirs(*dir, sub); !r)
    return std::unexpected(r.error().foreign ? r.error().text : "Failed to create " + sub.string() + ": " + r.error().text);
  return sub / name;
}

namespace {

std::error_code private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    ::chmod(dir.c_str(), 0700);  // whatever the mask took away
    return {};
  }
  int err = errno;
  std::error_code ec;
  if (err == EEXIST && fs::is_directory(dir, ec)) return {};
  return std::error_code(err, std::generic_category());
}

// Files and folders that an earlier run (or another mask) left open to others.
void tighten(const fs::path& path, bool folder_contents) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode) && (st.st_mode & 077)) ::chmod(path.c_str(), 0600);
  if (!S_ISDIR(st.st_mode)) return;
  if (st.st_mode & 077) ::chmod(path.c_str(), 0700);
  if (!folder_contents) return;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) tighten(it->path(), false);
}

}  // namespace

std::expected<void, DirFault> make_private_dirs(const fs::path& root, const fs::path& dir) {
  if (auto ready = shell::prepare_data_dir(root); !ready)
    return std::unexpected(DirFault{ready.error().kind == shell::DataDirFault::Kind::foreign, dir_fault_text(root, ready.error())});
  auto current = root;
  for (const auto& part : dir.lexically_relative(root)) {
    if (part.empty() || part == ".") continue;
    current /= part;
    if (auto e = private_dir(current)) return std::unexpected(DirFault{false, common::os_error(e.value())});
  }
  return {};
}

void tighten_data_dir(shell::Shell& shell) {
  auto dir = shell.app_data_dir();
  if (!dir) return;
  tighten(*dir, true);
  for (const char* sub : {"session", "metadata", "sso-sessions"}) tighten(*dir / sub, true);
}

fs::path temp_base_for(const fs::path& path) {
  auto base = temp_path_for(path);
  std::string name = base.filename().string();
  name.resize(name.size() - 4);  // ".tmp", put back by the stamp
  return common::temp_base(base.parent_path(), "", name, common::stamped_temp_suffix());
}

namespace {

enum class TempName { none, stamped, unstamped };

bool all_of(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

// Names that saves of this program give their temporary files: a stored file's name ("<x>.json" or "<x>.sql")
// with ".tmp" appended, then "." and the saving process's id and "." and 12 hex digits; earlier builds wrote the
// bare ".tmp" name or ".tmp." and 12 hex digits (unstamped).
TempName temp_name(std::string_view name, long& pid) {
  auto at = name.rfind(".tmp");
  if (at == std::string_view::npos) return TempName::none;
  auto target = name.substr(0, at), rest = name.substr(at + 4);
  if (!((target.size() > 5 && target.ends_with(".json")) || (target.size() > 4 && target.ends_with(".sql"))))
    return TempName::none;
  if (rest.empty()) return TempName::unstamped;
  if (rest[0] != '.') return TempName::none;
  rest.remove_prefix(1);
  constexpr std::string_view hex = "0123456789abcdef", digits = "0123456789";
  auto dot = rest.find('.');
  if (dot == std::string_view::npos) return rest.size() == 12 && all_of(rest, hex) ? TempName::unstamped : TempName::none;
  auto id = rest.substr(0, dot), random = rest.substr(dot + 1);
  if (id.size() > 9 || !all_of(id, digits) || random.size() != 12 || !all_of(random, hex)) return TempName::none;
  pid = std::stol(std::string(id));
  return pid > 0 ? TempName::stamped : TempName::none;
}

// Whether the save that made a temporary file has ended for good. A stamped file belongs to a save still running
// only while its process lives; this process, at start, has none of its own running yet, so a file bearing its id
// was left by an earlier process that had the same id. An unstamped one (an earlier build) is given a minute.
// Removing the file of a save that is in fact still running makes that save's rename fail, so it is answered as
// failed: no save that was answered as done is undone.
bool ended(TempName kind, long pid, const struct stat& st) {
  if (kind == TempName::stamped) {
    if (pid == static_cast<long>(::getpid())) return true;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
  }
  return st.st_mtime < ::time(nullptr) - 60;
}

// Removes the ended saves' temporary files in one open folder (regular files only); answers how many.
int remove_temps_in(int folder) {
  int fd = ::dup(folder);
  if (fd < 0) return 0;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return 0;
  }
  int removed = 0;
  while (auto* e = ::readdir(d)) {
    long pid = 0;
    auto kind = temp_name(e->d_name, pid);
    if (kind == TempName::none) continue;
    struct stat st {};
    if (::fstatat(folder, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (ended(kind, pid, st) && ::unlinkat(folder, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace

void remove_leftover_temps(shell::Shell& shell) {
  auto dir = data_folder(shell);
  if (!dir) return;
  int top = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return;
  int removed = remove_temps_in(top);
  for (const char* sub : {"session", "metadata"}) {
    int fd = ::openat(top, sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    removed += remove_temps_in(fd);
    ::close(fd);
  }
  ::close(top);
  if (removed > 0) std::fprintf(stderr, "[store] removed %d temporary files left by interrupted saves\n", removed);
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

struct ChangeLock::Slot {
  std::recursive_mutex mutex;
  // Under `mutex`: how deep this process holds the change lock, and the lock file while it does.
  int depth = 0;
  int fd = -1;
};

namespace {

std::shared_ptr<ChangeLock::Slot> slot_for(const fs::path& path) {
  // Never destroyed: background tasks may still save while the process exits.
  static auto* map_mutex = new std::mutex;
  static auto* slots = new std::map<fs::path, std::shared_ptr<ChangeLock::Slot>>;
  std::lock_guard lock(*map_mutex);
  auto& slot = (*slots)[lock_key(path)];
  if (!slot) slot = std::make_shared<ChangeLock::Slot>();
  return slot;
}

}  // namespace

std::unique_lock<std::recursive_mutex> lock_file(const fs::path& path) {
  // The map keeps every slot alive for the life of the process, so the reference stays valid.
  return std::unique_lock<std::recursive_mutex>(slot_for(path)->mutex);
}

ChangeLock::ChangeLock(std::shared_ptr<Slot> slot, std::unique_lock<std::recursive_mutex> lock)
    : slot_(std::move(slot)), lock_(std::move(lock)) {}

ChangeLock::~ChangeLock() {
  if (!slot_) return;  // moved from
  if (--slot_->depth == 0 && slot_->fd >= 0) {
    ::close(slot_->fd);  // releases the flock
    slot_->fd = -1;
  }
}

ChangeLock lock_for_change(const fs::path& path) {
  auto slot = slot_for(path);
  std::unique_lock<std::recursive_mutex> lock(slot->mutex);
  if (slot->depth++ == 0) {
    auto lock_path = path;
    lock_path += ".lock";
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);  // a narrow mask would leave it unopenable for writing next time
      int r;
      do r = ::flock(fd, LOCK_EX);
      while (r != 0 && errno == EINTR);
    }
    slot->fd = fd;
  }
  return ChangeLock(std::move(slot), std::move(lock));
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
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes)
    if (auto aside = set_aside(path); !aside) return std::unexpected(aside.error());
  return {};
}

}  // namespace

std::expected<void, std::string> save_text_atomic(const fs::path& path, const std::string& text) {
  // Never a file that the loads would refuse: the one on disk stays as it is.
  if (text.size() > kMaxFileBytes)
    return std::unexpected("Failed to write " + path.filename().string() + ": larger than " +
                           std::to_string(kMaxFileBytes) + " bytes, more than can be read back");
  auto lock = lock_file(path);
  if (auto ok = check_replaceable(path); !ok) return ok;
  // Stored files hold passwords and tokens: private to the user.
  auto written = common::write_file_atomic(path, text, {.mode = 0600, .temp_base = temp_base_for(path)});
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
  // A file edited by hand may start with a byte-order mark; the record after it is read as it is.
  bytes.erase(0, bytes.size() - text::without_bom(bytes).size());
  auto doc = bwjson::parse_document(bytes);
  if (!doc) return {ReadOutcome::failed, {}, "Failed to parse " + path.string() + ": " + doc.error(), true};
  return {ReadOutcome::ok, std::move(*doc), {}, false, std::move(bytes)};
}

std::expected<fs::path, std::string> set_aside(const fs::path& path) {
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
      return aside;
    }
    if (errno != EEXIST) break;
  }
  auto message = "Failed to keep " + path.string() + " aside: " + common::os_error(errno);
  std::fprintf(stderr, "[store] %s\n", message.c_str());
  return std::unexpected(message);
}

}  // namespace store
