#include "support/small_disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/file_io.hpp"

namespace bwtest {

namespace {

bool run(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()) == 0; }

// Writes `chunk` bytes at a time to a new file until the disk takes no more; the bytes that went in.
std::uint64_t fill(const std::filesystem::path& file, std::size_t chunk) {
  common::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd.fd < 0) return 0;
  std::string bytes(chunk, 'f');
  std::uint64_t written = 0;
  for (;;) {
    auto n = ::write(fd.fd, bytes.data(), bytes.size());
    if (n <= 0) break;
    written += static_cast<std::uint64_t>(n);
  }
  return written;
}

}  // namespace

NoFallocateDisk::NoFallocateDisk(std::uint64_t kib) {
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
  if (!run("mkfs.ext4 -q -F -b 1024 -m 0 -O ^extents,^64bit,^has_journal,^resize_inode " + image.string())) {
    why_not_ = "mkfs.ext4 cannot make an ext4 without extents";
    return;
  }
  if (!run("mount -o loop " + image.string() + " " + path().string())) {
    why_not_ = "cannot loop-mount an image here";
    return;
  }
  mounted_ = true;
  const auto probe = path() / "probe";
  common::Fd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  const bool allocates = fd.fd >= 0 && ::fallocate(fd.fd, 0, 0, 4096) == 0;
  ::unlink(probe.c_str());
  if (allocates) why_not_ = "this ext4 allocates ahead after all";
}

NoFallocateDisk::~NoFallocateDisk() {
  if (mounted_) ::umount2(path().c_str(), MNT_DETACH);
}

std::uint64_t NoFallocateDisk::free_blocks() const {
  struct statvfs vfs {};
  if (::statvfs(path().c_str(), &vfs) != 0) return 0;
  return vfs.f_bavail;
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

}  // namespace bwtest
