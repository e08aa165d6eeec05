// Small file systems on images, loop-mounted on a fresh folder for the object's lifetime: an ext4 that cannot
// allocate ahead, a btrfs, where every overwrite takes new blocks, and an XFS whose files may share blocks. Need root, the file system's mkfs and loop
// devices; why_not() says what is missing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/test_host.hpp"

namespace bwtest {

class LoopDisk {
 public:
  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;

  // Why the disk could not be made here; nothing when it is mounted.
  const std::optional<std::string>& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return mount_point_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return path() / name; }

  // The blocks free for the person, as statvfs shows them, and their size.
  std::uint64_t free_blocks() const;
  std::uint64_t block_size() const;

 protected:
  // `mkfs`: the command that makes the file system, the image's path appended; `what` names it in why_not().
  LoopDisk(std::uint64_t kib, const std::string& mkfs, const std::string& what);
  ~LoopDisk();

  std::optional<std::string> why_not_;

 private:
  TempDir image_dir_, mount_point_;
  bool mounted_ = false;
};

// An ext4 without extents, which cannot allocate ahead (fallocate answers EOPNOTSUPP), with 1 KiB blocks and no
// blocks kept for root.
class NoFallocateDisk : public LoopDisk {
 public:
  explicit NoFallocateDisk(std::uint64_t kib = 4096);

  // Fills the disk so that exactly `blocks` free blocks remain; false where that could not be reached exactly.
  bool leave_free(std::uint64_t blocks);
};

// A btrfs small enough to keep data and metadata in the same block groups (--mixed), 4 KiB blocks.
class BtrfsDisk : public LoopDisk {
 public:
  explicit BtrfsDisk(std::uint64_t mib = 32);

  // Fills the disk until it takes no more, then frees `bytes` that a file held: what a write can put there then.
  // btrfs keeps room for its own records besides, so statvfs shows more than that. False where the disk could not
  // be filled.
  bool leave_free(std::uint64_t bytes);
};

// An XFS with reflinks, 4 KiB blocks: a file whose blocks another file shares takes new ones where it is overwritten.
// XFS takes no less than 300 MiB; the image is sparse.
class XfsDisk : public LoopDisk {
 public:
  explicit XfsDisk(std::uint64_t mib = 320);

  // Fills the disk so that exactly `blocks` free blocks remain; false where that could not be reached exactly.
  bool leave_free(std::uint64_t blocks);
};

// A copy of the file at `to` that shares all its blocks (cp --reflink); false where the file system cannot.
bool reflink_copy(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace bwtest
