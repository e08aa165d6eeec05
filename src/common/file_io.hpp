// Whole-file reading and complete writes on file descriptors, with failures as error numbers; reads of regular
// files that never block and stay bounded; and atomic, synced replacement of a file.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <sys/types.h>

namespace common {

// The whole content of the file, or the error number of the open or read that failed (EISDIR for a folder).
std::expected<std::string, int> read_file(const std::filesystem::path& path);

// Closes a descriptor on every way out, unless it is released.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Writes every byte to fd, retrying interrupted and partial writes; 0, or the error number of the failed write.
int write_all(int fd, std::string_view bytes);

// A path holding NUL would be cut at it by every system call: such a path is refused with this text.
inline constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";
inline bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Why read_regular_file failed: the error number of the open, fstat or read, or a refusal of what the path names.
struct ReadError {
  enum class Kind { os, not_regular, too_large };
  Kind kind = Kind::os;
  int err = 0;                // Kind::os
  std::size_t max_bytes = 0;  // Kind::too_large: the ceiling that was passed
  // "Not a regular file", "Larger than {} bytes", or the system's text as common::os_error gives it.
  std::string message() const;
};

struct ReadOptions {
  std::size_t max_bytes = 64u << 20;
  bool follow_links = true;  // false: a symbolic link at the path fails with ELOOP
  int folder = -1;           // a folder descriptor (O_PATH will do) that a relative path starts from
};

// Reads the whole of a regular file. The open never waits (a FIFO with no writer, a device); anything that is not
// a regular file after the open (FIFO, device, socket, folder) is refused before a byte is read, and a file
// holding more than max_bytes is refused without reading past the ceiling.
std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path, ReadOptions options = {});

// Why write_file_atomic failed, and on which path: `create` and `write` name the temporary file (removed again),
// `replace` the target. The target is unchanged unless the stage is `sync_folder`, which comes after the rename.
struct WriteError {
  enum class Stage { create, write, replace, sync_folder };
  Stage stage = Stage::create;
  std::filesystem::path path;
  int err = 0;
};

struct WriteOptions {
  mode_t mode = 0600;  // permission bits of the new file, whatever the process's file-creation mask
  // The temporary file is this path followed by "." and random hex digits; empty: the target followed by ".tmp".
  std::filesystem::path temp_base;
};

// Replaces the program's own file with the bytes so that a crash or power cut leaves either the old or the new
// content: a temporary sibling with a fresh name is created exclusively (never through a symbolic link), written and
// fsync'ed, renamed over the target, and the folder is fsync'ed. Concurrent writers never share a temporary file.
// Files that the person names go through replace_file.hpp instead, which keeps what the replaced file is.
std::expected<void, WriteError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                  const WriteOptions& options = {});

// "." and 12 random hex digits: what makes a temporary name fresh.
std::string random_suffix();

// The longest file name that the folder's file system takes; 255 where it cannot be asked.
std::size_t name_max(const std::filesystem::path& folder);

// A temp_base for a temporary sibling in `folder`: `prefix`, `name` and `suffix` joined, the name cut (at a UTF-8
// character boundary) where needed so that the temporary file's name, with random_suffix, stays within the
// folder's name limit.
std::filesystem::path temp_base(const std::filesystem::path& folder, std::string_view prefix, std::string_view name,
                                std::string_view suffix);
// The same name for an open folder (O_PATH will do), without the folder.
std::string temp_base_at(int folder, std::string_view prefix, std::string_view name, std::string_view suffix);

// The suffix of a temporary name stamped with this process's id: ".tmp." and the id. A hidden temporary file named
// ".{name}.tmp.{pid}.{12 hex digits}" belongs to the save of that process.
std::string stamped_temp_suffix();

// Removes from an open folder (O_PATH will do) the temporary files that saves of ended processes left there:
// regular files of this user named as stamped_temp_suffix describes, hidden, whose process is gone. Links, other
// names, other users' files and those of running processes (this one included) are left. Answers how many were
// removed.
int remove_ended_temps_at(int folder);

// fsync of the folder itself, so that a rename or a removal in it survives a power cut; 0 or the error number.
// A file system that cannot sync folders (EINVAL) counts as success.
int sync_folder(const std::filesystem::path& folder);
// The same for an open folder (O_PATH will do).
int sync_open_folder(int folder);

}  // namespace common
