/*
 * Reads and writes whole files through POSIX calls and hands failures back as values.
 * write_file_atomic fills a new file under a random temporary name, syncs it, renames it over the
 * target and then syncs the folder, so a reader opening the target finds the old content or the
 * new, not a part. temp_base and temp_base_at build the fixed part of such names within the
 * folder's length limit. A name that carries stamped_temp_suffix lets remove_ended_temps_at see
 * which process made it and delete what an ended one left.
 */
#include "common/file_io.hpp"

#include "common/large_buffer.hpp"
#include "common/os_error.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace common {

// Takes a file of whatever type and size and follows links; read_regular_file is the one that
// applies limits.
std::expected<std::string, int> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string bytes;
  char buf[65536];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// write may take fewer bytes than offered, so the rest is offered again from off. Returns 0 or the
// errno; after a failure the bytes already taken stay in the file.
int write_all(int fd, std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    auto n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor the object goes on holding.
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = other.release();
  }
  return *this;
}

namespace {

std::string random_hex(std::size_t bytes) {
  std::array<unsigned char, 16> raw{};
  // At most 16 bytes are made, so at most 32 digits come back even when more are asked for.
  bytes = std::min(bytes, raw.size());
  std::size_t got = 0;
  while (got < bytes) {
    auto n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got < bytes) {
    // No kernel randomness: the O_EXCL create still keeps names apart, retrying on a clash.
    static std::atomic<unsigned> counter{0};
    auto v = static_cast<unsigned long>(::getpid()) * 2654435761u + counter.fetch_add(1, std::memory_order_relaxed);
    // The modulus keeps the shift below the width of v, where a larger one would be undefined.
    for (std::size_t i = 0; i < bytes; ++i) raw[i] = static_cast<unsigned char>(v >> (8 * (i % sizeof v)));
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    out.push_back(digits[raw[i] >> 4]);
    out.push_back(digits[raw[i] & 15]);
  }
  return out;
}

// A bare file name has an empty parent, which cannot be opened, so it becomes ".".
std::filesystem::path folder_of(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// What random_suffix puts after a temporary base: "." and 6 random bytes in hex.
constexpr std::size_t kRandomBytes = 6;
// 1 + 2 * 6 = 13 characters, as in ".0123456789ab". stamped_pid and cut_temp_base both rely on
// random_suffix adding exactly this many.
constexpr std::size_t kRandomPart = 1 + 2 * kRandomBytes;

bool all_of(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

// The process id in a name ".{name}.tmp.{pid}.{12 hex digits}", or 0.
long stamped_pid(std::string_view name) {
  constexpr std::string_view hex = "0123456789abcdef", digits = "0123456789";
  if (!name.starts_with('.') || name.size() < kRandomPart || name[name.size() - kRandomPart] != '.' ||
      !all_of(name.substr(name.size() - kRandomPart + 1), hex))
    return 0;
  // ".a.txt.tmp.123.0123456789ab" loses its last 13 characters here; the last dot left then parts
  // the id "123" from the head ".a.txt.tmp".
  name.remove_suffix(kRandomPart);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return 0;
  auto id = name.substr(dot + 1), head = name.substr(0, dot);
  // Nine digits fit even a 32-bit long, so stol cannot overflow. A head longer than 5 has at least
  // one character between its first dot and ".tmp".
  if (id.size() > 9 || !all_of(id, digits) || head.size() <= 5 || !head.ends_with(".tmp")) return 0;
  return std::stol(std::string(id));
}

}  // namespace

std::size_t name_max(const std::filesystem::path& folder) {
  // pathconf gives -1 both for an error and for no limit; 255 is used for either.
  long n = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : 255;
}

namespace {

std::string cut_temp_base(std::size_t limit, std::string_view prefix, std::string_view name, std::string_view suffix) {
  const std::size_t fixed = prefix.size() + suffix.size() + kRandomPart;
  // With limit 255, prefix "." and suffix ".tmp.1234", fixed is 1 + 9 + 13 = 23, so up to 232
  // bytes of the name are kept. When the fixed parts alone reach the limit, none are.
  std::size_t keep = fixed < limit ? std::min(name.size(), limit - fixed) : 0;
  // Never half a character: the temporary name shows in file managers.
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  std::string base;
  base.append(prefix).append(name.substr(0, keep)).append(suffix);
  return base;
}

}  // namespace

std::filesystem::path temp_base(const std::filesystem::path& folder, std::string_view prefix, std::string_view name,
                                std::string_view suffix) {
  return folder / cut_temp_base(name_max(folder), prefix, name, suffix);
}

std::string temp_base_at(int folder, std::string_view prefix, std::string_view name, std::string_view suffix) {
  long n = ::fpathconf(folder, _PC_NAME_MAX);
  return cut_temp_base(n > 0 ? static_cast<std::size_t>(n) : 255, prefix, name, suffix);
}

std::string random_suffix() { return "." + random_hex(kRandomBytes); }

std::string stamped_temp_suffix() { return ".tmp." + std::to_string(::getpid()); }

// Returns how many files were removed. A folder that cannot be opened or listed gives 0, the same
// as one with nothing to remove.
int remove_ended_temps_at(int folder) {
  Fd dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return 0;
  // closedir closes the descriptor its stream was given, so the stream gets a duplicate and dir
  // keeps its own for fstatat and unlinkat.
  int listed = ::dup(dir.fd);
  if (listed < 0) return 0;
  DIR* d = ::fdopendir(listed);
  if (!d) {
    ::close(listed);
    return 0;
  }
  const long self = static_cast<long>(::getpid());
  int removed = 0;
  while (auto* e = ::readdir(d)) {
    long pid = stamped_pid(e->d_name);
    // An own temporary file may still be in use by another thread. Zero must not reach kill, where
    // it means the caller's process group.
    if (pid <= 0 || pid == self) continue;
    struct stat st {};
    if (::fstatat(dir.fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    // Gone for good: a process of another user still answers EPERM.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    // Signal 0 sends nothing and only tests whether the process exists. If the id now belongs to a
    // new process, the file is simply left for a later call.
    if (::unlinkat(dir.fd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

std::string ReadError::message() const {
  switch (kind) {
    case Kind::not_regular: return "Not a regular file";
    case Kind::too_large: return "Larger than " + std::to_string(max_bytes) + " bytes";
    case Kind::os: break;
  }
  return os_error(err);
}

std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path, ReadOptions options) {
  // The file's type is known only after the open, so O_NONBLOCK keeps a FIFO without a writer from
  // blocking it and O_NOCTTY keeps a terminal from becoming the controlling one.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  // Covers only the last part of the path; links among the folders before it are still followed.
  if (!options.follow_links) flags |= O_NOFOLLOW;
  Fd fd(::openat(options.folder >= 0 ? options.folder : AT_FDCWD, path.c_str(), flags));
  if (fd.fd < 0) {
    // Opening a folder read-only succeeds, but some systems answer EISDIR; a socket answers ENXIO.
    int err = errno;
    if (err == EISDIR || err == ENXIO) return std::unexpected(ReadError{ReadError::Kind::not_regular, err, 0});
    return std::unexpected(ReadError{ReadError::Kind::os, err, 0});
  }
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the one read even if the
  // path is replaced meanwhile.
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(ReadError{ReadError::Kind::os, errno, 0});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadError{ReadError::Kind::not_regular, 0, 0});
  if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > options.max_bytes)
    return std::unexpected(ReadError{ReadError::Kind::too_large, 0, options.max_bytes});
  std::string bytes;
  large_buffer::reserve_exact(bytes, static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    auto n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadError{ReadError::Kind::os, errno, 0});
    }
    if (n == 0) break;
    // The size from fstat may be stale (a file still growing) or zero (some virtual files).
    if (bytes.size() + static_cast<std::size_t>(n) > options.max_bytes)
      return std::unexpected(ReadError{ReadError::Kind::too_large, 0, options.max_bytes});
    // Reached only while the total stays within max_bytes, so a file of exactly that size is still
    // returned.
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

namespace {

int sync_folder_at(int at, const char* path) {
  Fd fd(::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) return errno;
  // EINVAL means the file system does not support syncing a folder, which is not counted as a
  // failure.
  if (::fsync(fd.fd) != 0 && errno != EINVAL) return errno;
  return 0;
}

}  // namespace

int sync_folder(const std::filesystem::path& folder) { return sync_folder_at(AT_FDCWD, folder.c_str()); }

// Opening "." again gives a descriptor fsync accepts even if `folder` was opened with O_PATH.
int sync_open_folder(int folder) { return sync_folder_at(folder, "."); }

std::expected<void, WriteError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                  const WriteOptions& options) {
  auto base = options.temp_base.empty() ? std::filesystem::path(target.string() + ".tmp") : options.temp_base;
  std::filesystem::path tmp;
  int fd = -1;
  // Private while the bytes go in; the mode is set before the rename, whatever the process's mask.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = base.string() + random_suffix();
    // O_EXCL refuses a name that already exists, so no other file or link is written through; such
    // a clash gets a new random name, up to 16 tries.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(WriteError{WriteError::Stage::create, tmp, errno});
  }
  if (fd < 0) return std::unexpected(WriteError{WriteError::Stage::create, tmp, EEXIST});
  Fd file(fd);
  // The errno comes in as an argument, read before close and unlink can change it.
  auto fail = [&](WriteError::Stage stage, int err) {
    file = Fd(-1);
    ::unlink(tmp.c_str());
    return std::unexpected(WriteError{stage, stage == WriteError::Stage::replace ? target : tmp, err});
  };
  if (::fchmod(fd, options.mode & 07777) != 0) return fail(WriteError::Stage::write, errno);
  if (int err = write_all(fd, bytes)) return fail(WriteError::Stage::write, err);
  // Must come before the rename, or a crash could leave the target's name on a file whose bytes
  // never reached the disk.
  if (::fsync(fd) != 0) return fail(WriteError::Stage::write, errno);
  // Ownership is given up before the close, so neither fail nor the destructor closes the same
  // number again, which by then another thread may have been given.
  if (::close(file.release()) != 0) return fail(WriteError::Stage::write, errno);
  // Both names must be on one file system, or rename fails with EXDEV; this matters when
  // options.temp_base is set.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(WriteError::Stage::replace, errno);
  // The target already holds the new bytes here and no temporary file is left, so the error skips
  // fail(): it says only that the rename may not survive a crash.
  if (int err = sync_folder(folder_of(target)))
    return std::unexpected(WriteError{WriteError::Stage::sync_folder, target, err});
  return {};
}

}  // namespace common
