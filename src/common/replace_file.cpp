#include "common/replace_file.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <map>
#include <optional>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/os_error.hpp"
#include "common/text.hpp"

namespace common {

namespace {

using Plan = Replacement::Plan;
using Fail = std::unexpected<ReplaceError>;

// What write_in_place answers where another program kept the file locked for the whole wait.
constexpr int kKeptLocked = -1;

ReplaceError os_error_of(int err) {
  if (err == kKeptLocked) return ReplaceError{.kind = ReplaceError::Kind::locked};
  return ReplaceError{.kind = ReplaceError::Kind::os, .err = err};
}
Fail os_fail(int err) { return Fail(os_error_of(err)); }
Fail not_regular() { return Fail(ReplaceError{ReplaceError::Kind::not_regular, 0}); }

}  // namespace

// What stands at the name, judged as a plain write would judge it.
struct Replacement::Judged {
  Plan plan = Plan::fresh;
  bool link = false;  // a link stands at the name (Plan::fresh): it is replaced itself
  Fd file{-1};        // the file, open for writing (Plan::rename and Plan::in_place)
  struct stat st {};
};

namespace {

using Target = Replacement::Judged;

// Whether a copy renamed over the open file can be the same file to everyone: it has one name, it is this user's,
// and the folder lets this user create and rename there. Its extended attributes are carried to the copy.
bool same_after_rename(const struct stat& st, int folder) {
  if (st.st_nlink != 1 || st.st_uid != ::geteuid()) return false;
  return ::faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

Fail others_file(const std::string& shown) {
  return Fail(ReplaceError{.kind = ReplaceError::Kind::others_file, .file = shown});
}

std::expected<Target, ReplaceError> judge(int folder, const std::string& name, const OwnFolder& own,
                                          const std::string& shown) {
  Target t;
  if (name.empty()) return os_fail(EISDIR);
  if (::fstatat(folder, name.c_str(), &t.st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return t;
    return os_fail(errno);
  }
  struct stat here {};
  if (::fstat(folder, &here) != 0) return os_fail(errno);
  if (S_ISLNK(t.st.st_mode)) {
    // Another user's link in a shared folder is theirs: it could not be replaced.
    if (left_by_another_user(here, t.st))
      return Fail(ReplaceError{.kind = ReplaceError::Kind::others_link, .file = shown});
    t.link = true;
    return t;
  }
  if (S_ISDIR(t.st.st_mode)) return os_fail(EISDIR);
  if (!S_ISREG(t.st.st_mode)) return not_regular();
  if (file_left_by_another_user(here, t.st)) return others_file(shown);
  // The open is the permission check: mode, ACL, owner, immutable and append-only flags. It never waits, should a
  // FIFO have taken the file's place.
  t.file = Fd(::openat(folder, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (t.file.fd < 0) return errno == ENXIO ? not_regular() : os_fail(errno);
  if (::fstat(t.file.fd, &t.st) != 0) return os_fail(errno);
  if (!S_ISREG(t.st.st_mode)) return not_regular();
  if (file_left_by_another_user(here, t.st)) return others_file(shown);  // another file put there since
  auto owned = own.holds_file(t.file.fd, "");
  if (!owned) return Fail(ReplaceError{.kind = ReplaceError::Kind::unchecked, .unchecked = std::move(owned.error())});
  if (*owned) return Fail(ReplaceError{.kind = ReplaceError::Kind::own_file, .own = own.path});
  // Root passes every permission check: a file that no one may write is read-only to root as well.
  if ((t.st.st_mode & 0222) == 0) return os_fail(EACCES);
  t.plan = same_after_rename(t.st, folder) ? Plan::rename : Plan::in_place;
  return t;
}

// Errors of a folder or a mount that refuses a copy or a rename, where writing into the file itself may still work.
bool refused(int err) { return err == EACCES || err == EPERM || err == EROFS || err == EBUSY || err == EXDEV; }

// Where new content comes from: memory, or a private copy read by offset.
struct Source {
  std::string_view bytes;
  int fd = -1;
  off_t size() const { return fd < 0 ? static_cast<off_t>(bytes.size()) : copy_size; }
  off_t copy_size = 0;
  // Writes the bytes [from, to) of the content at the same offsets of `to_fd`; 0 or the error number.
  int put(int to_fd, off_t from, off_t to) const;
};

int pwrite_all(int fd, const char* data, std::size_t size, off_t at) {
  for (std::size_t done = 0; done < size;) {
    auto n = ::pwrite(fd, data + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int Source::put(int to_fd, off_t from, off_t to) const {
  if (from >= to) return 0;
  if (fd < 0) return pwrite_all(to_fd, bytes.data() + from, static_cast<std::size_t>(to - from), from);
  off_t in = from, out = from;
  while (in < to) {
    auto n = ::copy_file_range(fd, &in, to_fd, &out, static_cast<std::size_t>(to - in), 0);
    if (n > 0) continue;
    if (n == 0) return EIO;  // the copy shrank under us
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    // No kernel copy between these two: through a buffer.
    char buf[65536];
    while (in < to) {
      auto got = ::pread(fd, buf, static_cast<std::size_t>(std::min<off_t>(to - in, sizeof buf)), in);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return got < 0 ? errno : EIO;
      if (int err = pwrite_all(to_fd, buf, static_cast<std::size_t>(got), in)) return err;
      in += got;
    }
  }
  return 0;
}

// Fills the holes of the file before `limit` with the zeros they read as: the content stays, and the blocks are
// then there to be overwritten. 0 or the error number.
int fill_holes(int fd, off_t limit) {
  static const char zeros[65536] = {};
  for (off_t pos = 0; pos < limit;) {
    off_t hole = ::lseek(fd, pos, SEEK_HOLE);
    if (hole < 0) return errno == ENXIO || errno == EINVAL ? 0 : errno;
    if (hole >= limit) return 0;
    off_t data = ::lseek(fd, hole, SEEK_DATA);
    const off_t end = data < 0 ? limit : std::min(data, limit);
    for (off_t at = hole; at < end;) {
      auto n = static_cast<std::size_t>(std::min<off_t>(end - at, sizeof zeros));
      if (int err = pwrite_all(fd, zeros, n, at)) return err;
      at += static_cast<off_t>(n);
    }
    pos = end;
  }
  return 0;
}

// The lock that two in-place writes of one file take, so that one never ends the other's content: a write lock on
// the whole file, of the open file description (two writes in one process exclude each other too). Another process
// may hold a lock on the file for ever, even one who may only read it: the wait is bounded, and longer pauses
// between tries keep it cheap. A file system without such locks is written unlocked.
class WriteLock {
 public:
  // 0, or kKeptLocked where the file stayed locked for the whole wait, or the error number.
  int take(int fd, std::chrono::milliseconds wait) {
    constexpr auto kLongestPause = std::chrono::milliseconds(200);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::chrono::milliseconds pause(1);
    for (;;) {
      if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) {
        fd_ = fd;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP) return 0;
      if (errno != EAGAIN && errno != EACCES) return errno;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return kKeptLocked;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, kLongestPause);
    }
  }
  WriteLock() = default;
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  ~WriteLock() {
    if (fd_ < 0) return;
    struct flock whole {};
    whole.l_type = F_UNLCK;
    whole.l_whence = SEEK_SET;
    ::fcntl(fd_, F_OFD_SETLK, &whole);
  }

 private:
  int fd_ = -1;
};

std::expected<std::string, int> attribute_value(int fd, const std::string& name);
int remove_access_acl(int fd);

// File systems on which every overwrite of a block takes a new one.
constexpr unsigned long kBtrfs = 0x9123683E, kZfs = 0x2FC12FC1, kBcachefs = 0xCA451A4E, kNilfs = 0x3434,
                        kXfs = 0x58465342;

// Whether [0, end) of the file holds blocks it shares with another file (a reflink).
bool shares_blocks(int fd, off_t end) {
  constexpr unsigned kExtents = 32;
  alignas(struct fiemap) unsigned char buf[sizeof(struct fiemap) + kExtents * sizeof(struct fiemap_extent)];
  for (off_t at = 0; at < end;) {
    std::memset(buf, 0, sizeof buf);
    auto* map = reinterpret_cast<struct fiemap*>(buf);
    map->fm_start = static_cast<std::uint64_t>(at);
    map->fm_length = static_cast<std::uint64_t>(end - at);
    map->fm_extent_count = kExtents;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return false;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      const auto& e = map->fm_extents[i];
      if (e.fe_flags & FIEMAP_EXTENT_SHARED) return true;
      if (e.fe_flags & FIEMAP_EXTENT_LAST) return false;
    }
    const auto& last = map->fm_extents[map->fm_mapped_extents - 1];
    at = static_cast<off_t>(last.fe_logical + last.fe_length);
  }
  return false;
}

// Whether overwriting [0, end) of the file takes new blocks, so that a full disk can stop it midway however much room
// was made first: on a copy-on-write file system, and where blocks are shared with another file (XFS, and a file
// that btrfs keeps out of copy-on-write, chattr +C, whose shared blocks it copies all the same).
bool overwrite_copies(int fd, off_t end) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  const auto type = static_cast<unsigned long>(fs.f_type);
  if (type == kXfs) return shares_blocks(fd, end);
  if (type != kBtrfs && type != kZfs && type != kBcachefs && type != kNilfs) return false;
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NOCOW_FL)) return shares_blocks(fd, end);
  return true;
}

// A clone of the file open for reading (`reading`: blocks shared, nothing copied) in an unnamed file of the folder.
// The error number where none can be made: no clones on this file system or across these folders, a folder that
// takes no new file.
std::expected<Fd, int> clone_in(int folder, int reading) {
  Fd clone(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (clone.fd < 0) return std::unexpected(errno);
  // btrfs clones only between files alike in being kept out of copy-on-write; an empty file may still change.
  int from = 0, to = 0;
  if (::ioctl(reading, FS_IOC_GETFLAGS, &from) == 0 && ::ioctl(clone.fd, FS_IOC_GETFLAGS, &to) == 0 &&
      (from & FS_NOCOW_FL) != (to & FS_NOCOW_FL)) {
    to = (to & ~FS_NOCOW_FL) | (from & FS_NOCOW_FL);
    ::ioctl(clone.fd, FS_IOC_SETFLAGS, &to);
  }
  if (::ioctl(clone.fd, FICLONE, reading) != 0) return std::unexpected(errno);
  return clone;
}

// Folders of the person's on the file system `dev` besides the file's own, where a clone of the old content or a
// probe for room can go when the file's folder takes no new file: the program's own folder, then the home folder.
std::vector<Fd> other_folders(const std::string& own, dev_t dev) {
  std::vector<std::string> paths;
  if (!own.empty()) paths.push_back(own);
  if (const char* home = ::getenv("HOME"); home && *home == '/') paths.emplace_back(home);
  std::vector<Fd> out;
  for (const auto& path : paths) {
    Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (folder.fd < 0 || ::fstat(folder.fd, &st) != 0 || st.st_dev != dev) continue;
    if (std::none_of(out.begin(), out.end(), [&](const Fd& f) {
          struct stat seen {};
          return ::fstat(f.fd, &seen) == 0 && seen.st_ino == st.st_ino;
        }))
      out.push_back(std::move(folder));
  }
  return out;
}

// Whether the file system shows room for `size` more bytes.
bool shows_room(int fd, off_t size) {
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0 || vfs.f_frsize == 0) return true;
  const auto blocks = (static_cast<std::uint64_t>(size) + vfs.f_frsize - 1) / vfs.f_frsize;
  return vfs.f_bavail >= blocks;
}

// Whether the file system of the file (`st` as it was found) has room for `size` bytes in new blocks, and the
// records that index them: that much is allocated to an unnamed file in one of `folders` (on the file's file system)
// and given back with it, the file untouched; `keep` bytes of it stay allocated in `reserve`, room that is given
// back where the old content is to go back in. Where none of the folders takes a file, the room is allocated past
// the file's end and given back, the file's times then set back as they were (all but its change time). What
// statvfs shows is no guide on btrfs, which keeps room for its own records in the same count. 0, ENOSPC, or the
// error number.
int probe_room(int fd, const struct stat& st, off_t size, off_t keep, const std::vector<int>& folders, Fd& reserve) {
  const off_t unit = std::max<off_t>(st.st_blksize, 512);
  const off_t want = size + unit * 16 + size / 64;
  for (int folder : folders) {
    Fd probe(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (probe.fd < 0) continue;
    if (::fallocate(probe.fd, 0, 0, want) == 0) {
      if (::ftruncate(probe.fd, keep) == 0 && keep > 0) reserve = std::move(probe);
      return 0;
    }
    if (errno == EOPNOTSUPP || errno == ENOSYS) return shows_room(fd, want) ? 0 : ENOSPC;
    return errno;
  }
  const off_t from = (st.st_size + unit - 1) / unit * unit;
  int err = 0;
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, from, want) != 0) {
    err = errno;
    ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, want);
    if (err == EOPNOTSUPP || err == ENOSYS) return shows_room(fd, want) ? 0 : ENOSPC;
  } else if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, want) != 0) {
    if (errno != EOPNOTSUPP) err = errno;
    [[maybe_unused]] int cut = ::ftruncate(fd, st.st_size);  // another way to give back what lies past the end
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(fd, times);
  return err;
}

// Gives the file blocks of its own for [0, end) where it shares them with another file, their content kept: the
// overwrite then takes no new blocks. 0, EOPNOTSUPP where the file system cannot, or the error number (a full disk);
// the content is the same whatever it answers.
int unshare(int fd, off_t end) {
  if (end <= 0 || ::fallocate(fd, FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE, 0, end) == 0) return 0;
  return errno == EINVAL || errno == ENOSYS || errno == ENOTSUP ? EOPNOTSUPP : errno;
}

// As much of the old content as is kept in memory to put back, where no clone of it can be had.
constexpr off_t kHeldLimit = off_t{64} << 20;

// The file's content, read through a descriptor of its own; nothing where the person may not read it, or it is
// larger than kHeldLimit.
std::optional<std::string> read_old(int fd, off_t size) {
  if (size > kHeldLimit) return std::nullopt;
  Fd reading(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (reading.fd < 0) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  for (std::size_t done = 0; done < bytes.size();) {
    auto n = ::pread(reading.fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

// Removes the name keep_beside gave the clone, where it still names the clone. Whoever could have put something
// else there since (in a folder not sticky, or theirs) may remove it themselves: what stands there is left to them.
void drop_kept(int folder, const std::string& kept, int clone) {
  struct stat ours {}, there {};
  if (::fstat(clone, &ours) != 0 || ::fstatat(folder, kept.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (there.st_dev == ours.st_dev && there.st_ino == ours.st_ino) ::unlinkat(folder, kept.c_str(), 0);
}

// The way back to the old content that an in-place write takes should it fail after changing the file, chosen
// once before its first byte changes (choose_way_back): clearing ahead, the room check and the put-back read it.
struct WayBack {
  enum class Kind {
    none,   // the overwrite takes no new blocks, or no old content can be had
    named,  // a clone named beside the file ("NAME~"), which outlasts a kill: blocks may be cleared ahead
    clone,  // an unnamed clone, beside the file or in another folder of its file system: put back by a clone
    held,   // the old content in memory: put back by a write
  };
  Kind kind = Kind::none;
  Fd clone{-1};        // named, clone
  std::string name;    // named: its name beside the file
  std::string held;    // held
  Fd reserve{-1};      // room kept for putting the old content back (clone, held), given back first
};

// What a put-back did: the old content went in whole, and is synced.
struct PutBack {
  bool in = false;
  bool synced = false;
};

// Puts the old content (`old_size` bytes) back after a failed write: from its clone (cloned back, else copied) or
// from memory. The file never grows past what went in: a longer file is cut to the old size first, and the old
// content then goes in from its start.
PutBack put_back(int fd, const WayBack& way, off_t old_size) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return {};
  if (now.st_size > old_size && ::ftruncate(fd, old_size) != 0) return {};
  bool in = false;
  if (way.kind == WayBack::Kind::held) {
    in = pwrite_all(fd, way.held.data(), way.held.size(), 0) == 0;
  } else if (way.clone.fd >= 0) {
    in = ::ioctl(fd, FICLONE, way.clone.fd) == 0 ||
         Source{.fd = way.clone.fd, .copy_size = old_size}.put(fd, 0, old_size) == 0;
  }
  in = in && ::ftruncate(fd, old_size) == 0;
  return {in, in && ::fsync(fd) == 0};
}

// Who may read a copy of the file (as `st` was found) that this user makes with the group `gid`: no one whom the file
// does not let read it. Each entry of the file's ACL (or mode) lets read on the copy what it lets read on the file,
// the mask applied; the file's owner, where that is another user, and the file's group, where the copy has another,
// keep their rights as named entries. The copy's own group then gets what its group's entry in the file gives, or
// failing one, what the file gives others and every group it names alike: its members may be in any of those.
struct ReadingAcl {
  std::map<std::uint32_t, std::uint16_t> users, groups;  // named entries: 4 to read, 0 not
  std::uint16_t group = 0, other = 0;
};

ReadingAcl reading_acl(int file, const struct stat& st, gid_t gid) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;
  std::vector<Entry> entries;
  std::uint16_t mask = 7;
  if (auto acl = attribute_value(file, "system.posix_acl_access");
      acl && acl->size() > 4 && (acl->size() - 4) % sizeof(Entry) == 0) {
    for (std::size_t at = 4; at < acl->size(); at += sizeof(Entry)) {
      Entry e{};
      std::memcpy(&e, acl->data() + at, sizeof e);
      if (e.tag == kMask) mask = e.perm;
      else entries.push_back(e);
    }
  } else {
    const auto bits = [&](int shift) { return static_cast<std::uint16_t>((st.st_mode >> shift) & 7); };
    entries = {{kUserObj, bits(6), 0}, {kGroupObj, bits(3), 0}, {kOther, bits(0), 0}};
  }
  const uid_t me = ::geteuid();
  ReadingAcl out;
  std::optional<std::uint16_t> own_group;  // what the file gives the copy's group by an entry of its own
  std::uint16_t every_group = 4;           // what every group entry of the file lets read
  auto to_group = [&](std::uint32_t id, std::uint16_t reads) {
    every_group &= reads;
    if (id == gid) own_group = own_group.value_or(0) | reads;
    else out.groups[id] |= reads;
  };
  for (const auto& e : entries) {
    switch (e.tag) {
      case kUserObj:
        if (st.st_uid != me) out.users[st.st_uid] = e.perm & 4;
        break;
      // The file's owner is its owner entry's alone; this user owns the copy.
      case kUser:
        if (e.id != st.st_uid && e.id != me) out.users[e.id] = e.perm & mask & 4;
        break;
      case kGroupObj: to_group(st.st_gid, e.perm & mask & 4); break;
      case kGroup: to_group(e.id, e.perm & mask & 4); break;
      case kOther: out.other = e.perm & 4; break;
      default: break;
    }
  }
  out.group = own_group.value_or(out.other & every_group);
  return out;
}

// The ACL's value as the kernel takes it ("system.posix_acl_access"), this user reading and writing.
std::string acl_value(const ReadingAcl& acl) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  constexpr std::uint32_t kVersion = 2, kNoId = 0xFFFFFFFF;
  // Never empty: the kernel reads a file whose group bits are all clear by its mode bits alone, where others would
  // read past a named entry that refuses them.
  std::uint16_t mask = 4;
  std::string out(reinterpret_cast<const char*>(&kVersion), 4);
  auto add = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    const Entry e{tag, perm, id};
    out.append(reinterpret_cast<const char*>(&e), sizeof e);
  };
  add(0x01, 6, kNoId);
  for (const auto& [id, reads] : acl.users) add(0x02, reads, id);
  add(0x04, acl.group, kNoId);
  for (const auto& [id, reads] : acl.groups) add(0x08, reads, id);
  add(0x10, mask, kNoId);
  add(0x20, acl.other, kNoId);
  return out;
}

// Opens the clone to those who may read the file and to no one else: the file's group where this user may give it
// (else a named entry for it), and its reading rights for each one named and for others; this user, who read the
// file, keeps reading.
void open_like(int clone, int file, const struct stat& st) {
  struct stat made {};
  if (::fstat(clone, &made) != 0) return;
  if (made.st_gid != st.st_gid && ::fchown(clone, static_cast<uid_t>(-1), st.st_gid) == 0) made.st_gid = st.st_gid;
  // Not what a default ACL of the folder gave it.
  if (remove_access_acl(clone) != 0) {
    ::fchmod(clone, 0600);
    return;
  }
  const auto acl = reading_acl(file, st, made.st_gid);
  const bool named = !acl.users.empty() || !acl.groups.empty();
  if (named) {
    const auto value = acl_value(acl);
    if (::fsetxattr(clone, "system.posix_acl_access", value.data(), value.size(), 0) == 0) return;
  }
  // By the mode bits alone, those named fall to the group or to others: these read only where all named may.
  std::uint16_t all = 4;
  for (const auto& named_ones : {acl.users, acl.groups})
    for (const auto& entry : named_ones) all &= entry.second;
  ::fchmod(clone, static_cast<mode_t>(0600 | (acl.group & all) << 3 | (acl.other & all)));
}

// Gives the unnamed clone of the old content a name beside the file (`file`, as `st` was found): "NAME~", else
// "NAME~2" and on, open to whoever may read the file. A link never replaces what stands at a name, so a file or link
// of anyone's there is passed by. The clone and the name are synced, so that they outlast a kill or a power cut. The
// name given, or the error number where none could be.
std::expected<std::string, int> keep_beside(int folder, const std::string& name, int clone, int file,
                                            const struct stat& st) {
  open_like(clone, file, st);
  const std::string proc = "/proc/self/fd/" + std::to_string(clone);
  for (int n = 1; n <= 100; ++n) {
    const std::string suffix = n == 1 ? "~" : "~" + std::to_string(n);
    std::string stem = name;
    if (stem.size() + suffix.size() > NAME_MAX) {
      stem.resize(NAME_MAX - suffix.size());
      // Not a character cut in two: the last one goes where its bytes don't all fit.
      std::size_t lead = stem.size();
      while (lead > 0 && (static_cast<unsigned char>(stem[lead - 1]) & 0xC0) == 0x80) --lead;
      if (lead > 0) {
        const auto c = static_cast<unsigned char>(stem[--lead]);
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (stem.size() - lead < length) stem.resize(lead);
      }
    }
    const std::string kept = stem + suffix;
    if (::linkat(AT_FDCWD, proc.c_str(), folder, kept.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      int err = ::fsync(clone) == 0 ? sync_open_folder(folder) : errno;
      if (!err) return kept;
      drop_kept(folder, kept, clone);
      return std::unexpected(err);
    }
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

// Keeps the old content of a torn file under a name in the program's own folder (`own`), named as keep_beside names
// it: the unnamed clone itself where it is on that file system, else a copy of the clone or of the content held.
// The path given, or nothing where it could not be kept there either.
std::optional<std::string> keep_in_own(const std::string& own, const std::string& name, const WayBack& way, int file,
                                       const struct stat& st) {
  if (own.empty()) return std::nullopt;
  Fd folder(::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return std::nullopt;
  if (way.kind == WayBack::Kind::clone)
    if (auto kept = keep_beside(folder.fd, name, way.clone.fd, file, st)) return own + "/" + *kept;
  Fd copy(::openat(folder.fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (copy.fd < 0) return std::nullopt;
  const off_t size = way.kind == WayBack::Kind::held ? static_cast<off_t>(way.held.size()) : st.st_size;
  const Source old = way.kind == WayBack::Kind::held ? Source{.bytes = way.held}
                                                     : Source{.fd = way.clone.fd, .copy_size = st.st_size};
  if (old.put(copy.fd, 0, size) != 0) return std::nullopt;
  auto kept = keep_beside(folder.fd, name, copy.fd, file, st);
  if (!kept) return std::nullopt;
  return own + "/" + *kept;
}

// Chooses the way back of an in-place write of `size` bytes over the file (`st` as it is now, under the write lock)
// and checks the room it needs; the error number where the write is refused before its first byte (no room).
// Where the overwrite takes new blocks, the old content is cloned beside the file and named there; a clone that can
// have no name there stays unnamed, and where the folder takes no clone one goes to another folder of the person's on
// the same file system. Where no clone can be had anywhere, shared blocks are made the file's own first (the
// overwrite then takes no new blocks), and the old content is held in memory. Without a named clone, the disk must
// have room for the new content in new blocks, and for writing the held old content back over it.
std::expected<WayBack, int> choose_way_back(int folder, int fd, const std::string& name, const std::string& own,
                                            const struct stat& st, off_t size) {
  WayBack way;
  const off_t old_size = st.st_size;
  if (old_size == 0 || size == 0 || !overwrite_copies(fd, std::min(old_size, size))) return way;
  Fd reading(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  const auto no_room = [](const std::expected<Fd, int>& c) { return !c && (c.error() == ENOSPC || c.error() == EDQUOT); };
  std::expected<Fd, int> clone = std::unexpected(EACCES);  // a file the person may not read has no clone
  if (reading.fd >= 0) clone = clone_in(folder, reading.fd);
  const bool beside = clone.has_value();
  std::vector<Fd> others;
  std::vector<int> probes = {folder};
  if (!clone && !no_room(clone)) {
    others = other_folders(own, st.st_dev);
    for (const auto& other : others) {
      probes.push_back(other.fd);
      if (reading.fd < 0) continue;
      if (clone = clone_in(other.fd, reading.fd); clone || no_room(clone)) break;
    }
  }
  if (clone) {
    way.clone = std::move(*clone);
    way.kind = WayBack::Kind::clone;
    // A nearly full btrfs takes the clone but no new name, and all of "NAME~" … may be taken: the clone stays
    // unnamed then, as one in another folder is.
    if (beside) {
      if (auto named = keep_beside(folder, name, way.clone.fd, fd, st)) {
        way.kind = WayBack::Kind::named;
        way.name = std::move(*named);
        return way;
      }
    }
    // Cloning back takes room for the records of the blocks.
    const off_t records = std::max<off_t>(st.st_blksize, 512) * 64;
    if (int err = probe_room(fd, st, size + records, records, probes, way.reserve)) return std::unexpected(err);
    return way;
  }
  if (clone.error() == ENOSPC || clone.error() == EDQUOT) return std::unexpected(clone.error());  // no room for one
  if (auto old = read_old(fd, old_size)) {
    way.kind = WayBack::Kind::held;
    way.held = std::move(*old);
  }
  if (int err = unshare(fd, std::min(old_size, size)); err != EOPNOTSUPP) {
    if (err) return std::unexpected(err);
    return way;
  }
  // Writing the held content back takes new blocks again for what the write overwrote; the rest of it goes into
  // those that cutting the file to size gave back.
  const off_t back = way.kind == WayBack::Kind::held ? std::min(old_size, size) : 0;
  if (int err = probe_room(fd, st, size + back, back, probes, way.reserve)) return std::unexpected(err);
  return way;
}

// Allocates the blocks for [0, size) ahead, past the end too; 0, EOPNOTSUPP where the file system cannot, or the
// error number. With `anew` (the size of a block), blocks of the file's own that the writes then fill without
// taking others, for whole blocks (a range that ends inside a block has that block's old bytes cleared first, even
// where the allocation then fails): the content of those blocks is gone.
int allocate(int fd, off_t size, off_t anew) {
  if (anew > 0) {
    const off_t blocks = (size + anew - 1) / anew * anew;
    if (::fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 0, blocks) == 0) return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  }
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return 0;
  return errno == ENOSYS ? EOPNOTSUPP : errno;
}

// How an overwrite ended: 0 or the error number, and whether the old content had changed by then.
struct Overwritten {
  int err = 0;
  bool touched = false;
};

// Overwrites the file with the content, room for all of it made first, then cuts it to size and syncs it.
Overwritten overwrite(int fd, off_t old_size, const Source& src, off_t anew) {
  const off_t size = src.size();
  // Clearing blocks ahead changes the content however it ends.
  const bool cleared = size > 0 && anew > 0;
  if (size > 0) {
    if (int err = allocate(fd, size, anew); err == EOPNOTSUPP) {
      if ((err = fill_holes(fd, std::min(old_size, size)))) return {err, false};
      if ((err = src.put(fd, old_size, size))) {
        [[maybe_unused]] int kept = ::ftruncate(fd, old_size);
        return {err, false};
      }
      if ((err = src.put(fd, 0, std::min(old_size, size)))) return {err, true};
    } else if (err) {
      [[maybe_unused]] int kept = ::ftruncate(fd, old_size);  // gives back what was allocated past the end
      return {err, cleared};
    } else if ((err = src.put(fd, 0, size))) {
      return {err, true};
    }
  }
  if (::ftruncate(fd, size) != 0) return {errno, true};
  if (::fsync(fd) != 0) return {errno, true};
  return {};
}

// Writes the new content into the file itself, under the file's write lock. Room for all of it is made before the
// first old byte is overwritten, so a full disk fails with the old content whole: the blocks are allocated ahead
// (holes and past the end) where the file system can; where it cannot, the holes are filled with zeros and the part
// past the old end is written first, which finds a full disk exactly, the blocks that index the file included.
// Where an overwrite takes new blocks (copy on write, shared blocks), room made ahead is not enough: the write takes
// the way back that choose_way_back gives it, and a failure after the first byte changed puts the old content back
// that way. Only while a clone has a name beside the file are the file's blocks cleared ahead, so that content from
// memory goes into blocks allocated for it anew; otherwise the new bytes go over the old ones, so a kill leaves new
// bytes up to where the write reached and old ones after them. Old content that does not go back whole and synced is
// kept under a name: beside the file, else in the program's own folder, and the answer says where.
std::expected<void, ReplaceError> write_in_place(int folder, int fd, const std::string& name, const std::string& own,
                                                 const Source& src, std::chrono::milliseconds lock_wait) {
  WriteLock lock;
  if (int err = lock.take(fd, lock_wait)) return os_fail(err);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_fail(errno);  // the size now, another write may have changed it
  auto way = choose_way_back(folder, fd, name, own, st, src.size());
  if (!way) return os_fail(way.error());
  const bool named = way->kind == WayBack::Kind::named;
  const auto [err, touched] = overwrite(fd, st.st_size, src, named && src.fd < 0 ? st.st_blksize : 0);
  PutBack back{.in = !touched, .synced = !touched};
  if (err && touched && way->kind != WayBack::Kind::none) {
    way->reserve = Fd(-1);  // its room, for the old content
    back = put_back(fd, *way, st.st_size);
    // The old content back, and the time it was last modified with it.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (back.in) ::futimens(fd, times);
  }
  if (!err || back.synced) {
    // Whole and synced in the file: the new content, or the old one put back.
    if (named) drop_kept(folder, way->name, way->clone.fd);
    if (err) return os_fail(err);
    return {};
  }
  auto failed = os_error_of(err);
  failed.torn = !back.in;
  if (named) {
    failed.kept = way->name;
  } else if (way->kind == WayBack::Kind::clone) {
    if (auto beside = keep_beside(folder, name, way->clone.fd, fd, st)) failed.kept = std::move(*beside);
  }
  if (failed.kept.empty() && way->kind != WayBack::Kind::none) {
    if (auto kept = keep_in_own(own, name, *way, fd, st)) {
      failed.kept = std::move(*kept);
      failed.kept_in_own = true;
    }
  }
  return std::unexpected(std::move(failed));
}

// An answer of unknown size from a call that fills a buffer (`get(buffer, size)`, the size alone for a null
// buffer), as flistxattr and fgetxattr are; read again where it grew between the two calls. The error number else.
template <class Get>
std::expected<std::string, int> read_sized(Get get) {
  std::string out;
  for (int tries = 0; tries < 8; ++tries) {
    auto n = get(nullptr, 0);
    if (n < 0) return std::unexpected(errno);
    out.resize(static_cast<std::size_t>(n));
    if (n > 0) n = get(out.data(), out.size());
    if (n < 0 && errno == ERANGE) continue;  // grew meanwhile
    if (n < 0) return std::unexpected(errno);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::unexpected(ERANGE);
}

// The names of the file's extended attributes; none where the file system keeps none.
std::expected<std::vector<std::string>, int> attribute_names(int fd) {
  auto list = read_sized([fd](char* buf, std::size_t size) { return ::flistxattr(fd, buf, size); });
  if (!list) {
    if (list.error() == ENOTSUP) return std::vector<std::string>{};
    return std::unexpected(list.error());
  }
  std::vector<std::string> names;
  for (std::size_t at = 0; at < list->size();) {
    auto end = list->find('\0', at);
    if (end == std::string::npos) end = list->size();
    if (end > at) names.emplace_back(*list, at, end - at);
    at = end + 1;
  }
  return names;
}

// The value of one attribute; ENODATA where the file has none of that name.
std::expected<std::string, int> attribute_value(int fd, const std::string& name) {
  return read_sized([&](char* buf, std::size_t size) { return ::fgetxattr(fd, name.c_str(), buf, size); });
}

// File capabilities are dropped by any write to a file, as the kernel does; they are not carried.
bool carried(std::string_view name) { return name != "security.capability"; }

// Makes the copy carry the file's extended attributes as they are now, its ACL among them: one the copy has with
// the same value stays, others are set, and what the copy has beyond them goes. False where one cannot be carried
// (a label the person may not set) or the copy's mode or group then differ from the file's.
bool carry_attributes(int file, int copy, const struct stat& st) {
  auto wanted = attribute_names(file);
  auto had = attribute_names(copy);
  if (!wanted || !had) return false;
  std::erase_if(*wanted, [](const std::string& n) { return !carried(n); });
  for (const auto& name : *had)
    if (std::find(wanted->begin(), wanted->end(), name) == wanted->end() &&
        ::fremovexattr(copy, name.c_str()) != 0 && errno != ENODATA)
      return false;
  for (const auto& name : *wanted) {
    auto value = attribute_value(file, name);
    if (!value) {
      if (value.error() == ENODATA) continue;  // removed since it was listed
      return false;
    }
    auto present = attribute_value(copy, name);
    if (present && *present == *value) continue;
    if (::fsetxattr(copy, name.c_str(), value->data(), value->size(), 0) != 0) return false;
  }
  struct stat made {};
  return ::fstat(copy, &made) == 0 && (made.st_mode & 07777) == (st.st_mode & 07777) && made.st_gid == st.st_gid;
}

int remove_access_acl(int fd) {
  if (::fremovexattr(fd, "system.posix_acl_access") == 0 || errno == ENODATA || errno == ENOTSUP ||
      errno == EOPNOTSUPP)
    return 0;
  return errno;
}

Fail changed() { return Fail(ReplaceError{.kind = ReplaceError::Kind::changed}); }

// Whether what stands at the name is still as the caller saw it (`still`, where given), or the error number.
std::expected<bool, int> still_there(const StillAsSeen& still, int folder, const std::string& name) {
  if (!still) return true;
  struct stat now {};
  if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) return still(&now);
  if (errno == ENOENT) return still(nullptr);
  return std::unexpected(errno);
}

// write_in_place, with `still` asked under the file's lock before anything is written. The lock is this open file's:
// write_in_place takes it again at once.
std::expected<void, ReplaceError> checked_in_place(int folder, int fd, const std::string& name, const std::string& own,
                                                   const Source& src, std::chrono::milliseconds lock_wait,
                                                   const StillAsSeen& still) {
  WriteLock lock;
  if (still) {
    if (int err = lock.take(fd, lock_wait)) return os_fail(err);
    auto same = still_there(still, folder, name);
    if (!same) return os_fail(same.error());
    if (!*same) return changed();
  }
  return write_in_place(folder, fd, name, own, src, lock_wait);
}

}  // namespace

std::string ReplaceError::message() const {
  switch (kind) {
    case Kind::os: break;
    case Kind::not_regular: return "Not a regular file";
    case Kind::others_file:
      return text::quoted(file) + " is a file that another user left in a folder that others can write to; it is not "
                                  "written";
    case Kind::own_file: return OwnFolder{.path = own}.file_refusal();
    case Kind::others_link: return WalkError{EACCES, file}.message();
    case Kind::locked: return "Another program keeps this file locked; it was not written";
    case Kind::unchecked: return unchecked.message();
    case Kind::changed: return "The file changed since it was read; it was not written";
  }
  const std::string where =
      kept_in_own ? "kept as " + text::quoted(kept) : "kept beside the file as " + text::quoted(kept);
  if (!torn) return kept.empty() ? os_error(err) : os_error(err) + "; the old content is back in the file, and a copy "
                                                                   "of it is " + where;
  if (kept.empty()) return os_error(err) + "; the old content could not be put back";
  return os_error(err) + "; the old content could not be put back, and is " + where;
}

std::expected<void, ReplaceError> check_replaceable(const WalkedPath& at) {
  auto target = judge(at.folder.fd, at.name, at.own, at.path());
  if (!target) return std::unexpected(target.error());
  return {};
}

std::string Replacement::fd_path() const { return "/proc/self/fd/" + std::to_string(copy_.fd); }

Replacement::Replacement(Replacement&& other) noexcept
    : folder_(std::move(other.folder_)), name_(std::move(other.name_)), shown_(std::move(other.shown_)),
      own_(std::move(other.own_)), copy_name_(std::move(other.copy_name_)), copy_(std::move(other.copy_)),
      plan_(other.plan_), dev_(other.dev_), ino_(other.ino_), mode_(other.mode_), gid_(other.gid_),
      still_(std::move(other.still_)) {
  other.copy_name_.clear();
}

Replacement::~Replacement() { discard(); }

void Replacement::discard() {
  copy_ = Fd(-1);
  if (!copy_name_.empty() && folder_.fd >= 0) ::unlinkat(folder_.fd, copy_name_.c_str(), 0);
  copy_name_.clear();
}

namespace {

// The copy beside the name, made for what stands there: a new file with its mode; a file it will be renamed over,
// with that file's group, mode and extended attributes (its ACL or lack of one), private until they are set; or a
// private copy whose content goes into the file. Plan::rename becomes Plan::in_place where the copy cannot be made
// like the file.
std::expected<void, int> make_copy(int folder, const std::string& name, Plan& plan, const Target& target,
                                   NewFile fresh, Fd& copy, std::string& copy_name) {
  const std::string base = temp_base_at(folder, ".", name, stamped_temp_suffix());
  const bool umask_applies = plan == Plan::fresh && fresh.masked;
  const mode_t create_mode = umask_applies ? (fresh.mode & 07777) : 0600;
  for (int attempt = 0; attempt < 16 && copy.fd < 0; ++attempt) {
    copy_name = base + random_suffix();
    copy = Fd(::openat(folder, copy_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode));
    if (copy.fd < 0 && errno != EEXIST) {
      int err = errno;
      copy_name.clear();
      return std::unexpected(err);
    }
  }
  if (copy.fd < 0) {
    copy_name.clear();
    return std::unexpected(EEXIST);
  }
  if (umask_applies) return {};
  // A default ACL of the folder never reaches the copy: a replaced file keeps having none, and a copy that is only
  // read back is nobody else's business.
  if (int err = remove_access_acl(copy.fd)) return std::unexpected(err);
  if (plan == Plan::fresh) {
    if (::fchmod(copy.fd, fresh.mode & 07777) != 0) return std::unexpected(errno);
    return {};
  }
  if (plan == Plan::rename) {
    const struct stat& st = target.st;
    struct stat made {};
    if (::fstat(copy.fd, &made) != 0) return std::unexpected(errno);
    if (made.st_gid != st.st_gid && ::fchown(copy.fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
      plan = Plan::in_place;
      return {};
    }
    // After the group: a change of group takes the set-id bits away.
    if (::fchmod(copy.fd, st.st_mode & 07777) != 0) return std::unexpected(errno);
    if (!carry_attributes(target.file.fd, copy.fd, st)) {
      // Only read back now: private again.
      plan = Plan::in_place;
      if (int err = remove_access_acl(copy.fd)) return std::unexpected(err);
      if (::fchmod(copy.fd, 0600) != 0) return std::unexpected(errno);
    }
  }
  return {};
}

}  // namespace

std::expected<Replacement, ReplaceError> Replacement::begin(const WalkedPath& at, NewFile fresh) {
  auto target = judge(at.folder.fd, at.name, at.own, at.path());
  if (!target) return std::unexpected(target.error());
  return make(at, fresh, *target);
}

std::expected<Replacement, ReplaceError> Replacement::make(const WalkedPath& at, NewFile fresh, const Judged& target) {
  remove_ended_temps_at(at.folder.fd);
  Replacement r;
  r.folder_ = Fd(::fcntl(at.folder.fd, F_DUPFD_CLOEXEC, 0));
  if (r.folder_.fd < 0) return os_fail(errno);
  r.name_ = at.name;
  r.shown_ = at.path();
  r.own_ = at.own;
  r.plan_ = target.plan;
  if (auto made = make_copy(r.folder_.fd, r.name_, r.plan_, target, fresh, r.copy_, r.copy_name_); !made)
    return os_fail(made.error());
  r.dev_ = target.st.st_dev;
  r.ino_ = target.st.st_ino;
  r.mode_ = target.st.st_mode;
  r.gid_ = target.st.st_gid;
  return r;
}

std::expected<void, ReplaceError> Replacement::commit(std::chrono::milliseconds lock_wait) {
  auto fail = [&](ReplaceError e) {
    discard();
    return std::unexpected(std::move(e));
  };
  auto os = [](int err) { return ReplaceError{.err = err}; };
  if (copy_.fd < 0 || copy_name_.empty()) return fail(os(EBADF));
  if (::fsync(copy_.fd) != 0) return fail(os(errno));
  struct stat copy_st {};
  if (::fstat(copy_.fd, &copy_st) != 0) return fail(os(errno));

  // A file made at the name meanwhile is never replaced unseen: the name is judged again until a rename that
  // replaces nothing succeeds.
  for (int tries = 0; tries < 8; ++tries) {
    auto target = judge(folder_.fd, name_, own_, shown_);
    if (!target) return fail(std::move(target.error()));
    bool rename = false;
    unsigned flags = 0;
    switch (target->plan) {
      case Plan::fresh:
        rename = true;
        if (!target->link) flags = RENAME_NOREPLACE;
        break;
      case Plan::rename:
        // Only over the very file the copy was made like, unchanged in what the copy took from it; attributes
        // changed since are carried again.
        rename = plan_ == Plan::rename && target->st.st_dev == dev_ && target->st.st_ino == ino_ &&
                 target->st.st_mode == mode_ && target->st.st_gid == gid_ &&
                 carry_attributes(target->file.fd, copy_.fd, target->st);
        break;
      case Plan::in_place: break;
    }
    auto in_place = [&]() -> std::expected<void, ReplaceError> {
      const Source content{.fd = copy_.fd, .copy_size = copy_st.st_size};
      if (auto written = checked_in_place(folder_.fd, target->file.fd, name_, own_.path, content, lock_wait, still_);
          !written)
        return fail(std::move(written.error()));
      discard();
      return {};
    };
    if (!rename) return in_place();
    if (still_) {
      // The name as judged just now: a file there is the one opened, unless it was replaced since, which shows.
      auto same = still_there(still_, folder_.fd, name_);
      if (!same) return fail(os(same.error()));
      if (!*same) return fail(ReplaceError{.kind = ReplaceError::Kind::changed});
    }
    int moved = ::renameat2(folder_.fd, copy_name_.c_str(), folder_.fd, name_.c_str(), flags);
    if (moved != 0 && flags && (errno == EINVAL || errno == ENOSYS))  // no RENAME_NOREPLACE on this file system
      moved = ::renameat(folder_.fd, copy_name_.c_str(), folder_.fd, name_.c_str());
    if (moved == 0) {
      copy_name_.clear();
      copy_ = Fd(-1);
      sync_open_folder(folder_.fd);  // the content is in place; a folder that cannot be synced still holds it
      return {};
    }
    // A file that cannot be renamed over (a mount point, a folder that refuses): its content goes into it instead.
    if (target->plan == Plan::rename && refused(errno)) return in_place();
    if (errno != EEXIST) return fail(os(errno));
  }
  return fail(os(EEXIST));
}

std::expected<void, ReplaceError> replace_file(const WalkedPath& at, std::string_view bytes,
                                               std::chrono::milliseconds lock_wait, NewFile fresh,
                                               const StillAsSeen& still) {
  auto target = judge(at.folder.fd, at.name, at.own, at.path());
  if (!target) return std::unexpected(target.error());
  if (target->plan != Plan::in_place) {
    auto replacement = Replacement::make(at, fresh, *target);
    if (replacement && replacement->plan_ != Plan::in_place) {
      replacement->still_ = still;
      if (int err = write_all(replacement->fd(), bytes)) return os_fail(err);
      return replacement->commit(lock_wait);
    }
    // A folder that takes no copy, or a copy that cannot be made like the file: a file the person may write is
    // written in place.
    if (!replacement && (target->plan == Plan::fresh || replacement.error().kind != ReplaceError::Kind::os ||
                         !refused(replacement.error().err)))
      return std::unexpected(replacement.error());
  } else {
    remove_ended_temps_at(at.folder.fd);
  }
  return checked_in_place(at.folder.fd, target->file.fd, at.name, at.own.path, Source{.bytes = bytes}, lock_wait,
                          still);
}

}  // namespace common
