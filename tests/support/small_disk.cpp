#include "support/small_disk.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/file_io.hpp"

namespace bwtest {

namespace {

bool run(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()) == 0; }

// Writes `chunk` bytes at a time to the end of a file until the disk takes no more; the bytes that went in, and
// whether the disk was found full (ENOSPC) rather than the file refused.
std::pair<std::uint64_t, bool> fill(const std::filesystem::path& file, std::size_t chunk) {
  common::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd.fd < 0) return {0, false};
  std::string bytes(chunk, 'f');
  std::uint64_t written = 0;
  for (;;) {
    auto n = ::write(fd.fd, bytes.data(), bytes.size());
    if (n <= 0) return {written, n < 0 && errno == ENOSPC};
    written += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

LoopDisk::LoopDisk(std::uint64_t kib, const std::string& mkfs, const std::string& what) {
  if (::geteuid() != 0) {
    why_not_ = "mounting a file system needs root";
    return;
  }
  const auto image = image_dir_ / "disk.img";
  common::Fd made(::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (made.fd < 0 || ::ftruncate(made.fd, static_cast<off_t>(kib * 1024)) != 0) {
    why_not_ = "cannot make the image";
    return;
  }
  if (!run(mkfs + " " + shell_quoted(image.string()))) {
    why_not_ = "cannot make " + what + " (" + mkfs + ")";
    return;
  }
  if (!run("mount -o loop " + shell_quoted(image.string()) + " " + shell_quoted(path().string()))) {
    why_not_ = "cannot loop-mount " + what + " here";
    return;
  }
  mounted_ = true;
}

LoopDisk::~LoopDisk() {
  if (mounted_) ::umount2(path().c_str(), MNT_DETACH);
}

std::uint64_t LoopDisk::free_blocks() const {
  struct statvfs vfs {};
  if (::statvfs(path().c_str(), &vfs) != 0) return 0;
  return vfs.f_bavail;
}

std::uint64_t LoopDisk::block_size() const {
  struct statvfs vfs {};
  if (::statvfs(path().c_str(), &vfs) != 0) return 0;
  return vfs.f_frsize;
}

NoFallocateDisk::NoFallocateDisk(std::uint64_t kib)
    : LoopDisk(kib, "mkfs.ext4 -q -F -b 1024 -m 0 -O ^extents,^64bit,^has_journal,^resize_inode",
               "an ext4 without extents") {
  if (why_not_) return;
  const auto probe = path() / "probe";
  common::Fd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  const bool allocates = fd.fd >= 0 && ::fallocate(fd.fd, 0, 0, 4096) == 0;
  ::unlink(probe.c_str());
  if (allocates) why_not_ = "this ext4 allocates ahead after all";
}

bool NoFallocateDisk::leave_free(std::uint64_t blocks) {
  // Spacers of one block each are made first and removed last: what they give back is exactly their blocks.
  std::vector<std::filesystem::path> spacers;
  for (std::uint64_t i = 0; i < blocks; ++i) {
    spacers.push_back(path() / ("spacer-" + std::to_string(i)));
    common::Fd fd(::open(spacers.back().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (fd.fd < 0 || ::write(fd.fd, "s", 1) != 1) return false;
  }
  fill(path() / "filler", 64 * 1024);
  fill(path() / "filler", 1024);
  // Blocks the filler's own index could not use: small files of one block each, while any are free.
  for (int i = 0; free_blocks() > 0 && i < 100000; ++i) {
    common::Fd fd(::open((path() / ("crumb-" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (fd.fd < 0 || ::write(fd.fd, "c", 1) != 1) break;
  }
  ::sync();
  if (free_blocks() != 0) return false;
  for (const auto& s : spacers) ::unlink(s.c_str());
  ::sync();
  return free_blocks() == blocks;
}

BtrfsDisk::BtrfsDisk(std::uint64_t mib)
    : LoopDisk(mib * 1024, "mkfs.btrfs -q -f --mixed", "a btrfs (mkfs.btrfs from btrfs-progs)") {}

bool BtrfsDisk::leave_free(std::uint64_t bytes) {
  // The spacer is written and synced first and removed last: the blocks it gives back are free for data.
  const auto spacer = path() / "spacer";
  {
    common::Fd fd(::open(spacer.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.fd < 0 || common::write_all(fd.fd, std::string(bytes, 's')) != 0 || ::fsync(fd.fd) != 0) return false;
  }
  bool full = fill(path() / "filler", 64 * 1024).second;
  full = fill(path() / "filler", 4096).second && full;
  ::sync();
  if (!full || ::unlink(spacer.c_str()) != 0) return false;
  ::sync();  // a transaction that ends after the unlink frees its blocks
  return true;
}

XfsDisk::XfsDisk(std::uint64_t mib)
    : LoopDisk(mib * 1024, "mkfs.xfs -q -f -b size=4096 -m reflink=1", "an XFS (mkfs.xfs from xfsprogs)") {}

bool XfsDisk::leave_free(std::uint64_t blocks) {
  // Allocated rather than written: the blocks are taken at once.
  const auto filler = path() / "filler";
  common::Fd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (fd.fd < 0) return false;
  struct stat st {};
  for (int tries = 0; tries < 64 && free_blocks() != blocks; ++tries) {
    const auto have = free_blocks();
    if (::fstat(fd.fd, &st) != 0) return false;
    if (have > blocks) {
      // Short of the mark by the blocks that index the filler, then a block at a time.
      const auto more = have - blocks > 64 ? have - blocks - 32 : 1;
      if (::fallocate(fd.fd, 0, st.st_size, static_cast<off_t>(more * block_size())) != 0) return false;
    } else if (::ftruncate(fd.fd, st.st_size - static_cast<off_t>(block_size())) != 0) {
      return false;
    }
    ::fsync(fd.fd);
  }
  return free_blocks() == blocks;
}

bool reflink_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
  common::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  common::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  return in.fd >= 0 && out.fd >= 0 && ::ioctl(out.fd, FICLONE, in.fd) == 0;
}

}  // namespace bwtest
