// A small ext4 without extents, which cannot allocate ahead (fallocate answers EOPNOTSUPP), loop-mounted on a fresh
// folder for the object's lifetime, with 1 KiB blocks and no blocks kept for root. Needs root, mkfs.ext4 and loop
// devices.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/test_host.hpp"

namespace bwtest {

class NoFallocateDisk {
 public:
  explicit NoFallocateDisk(std::uint64_t kib = 4096);
  ~NoFallocateDisk();
  NoFallocateDisk(const NoFallocateDisk&) = delete;
  NoFallocateDisk& operator=(const NoFallocateDisk&) = delete;

  // Why the disk could not be made here; nothing when it is mounted.
  const std::optional<std::string>& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return mount_point_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return path() / name; }

  // Fills the disk so that exactly `blocks` free blocks remain; false where that could not be reached exactly.
  bool leave_free(std::uint64_t blocks);
  std::uint64_t free_blocks() const;

 private:
  TempDir image_dir_, mount_point_;
  std::optional<std::string> why_not_;
  bool mounted_ = false;
};

}  // namespace bwtest
