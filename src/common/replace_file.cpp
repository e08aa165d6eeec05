#include "common/replace_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "common/os_error.hpp"

namespace common {

namespace {

using Plan = Replacement::Plan;
using Fail = std::unexpected<ReplaceError>;

Fail os_fail(int err) { return Fail(ReplaceError{ReplaceError::Kind::os, err}); }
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

// Whether a copy renamed over the open file would be the same file to everyone: it has one name, it is this user's,
// it carries no extended attributes (ACLs, labels), and the folder lets this user create and rename there.
bool same_after_rename(int fd, const struct stat& st, int folder) {
  if (st.st_nlink != 1 || st.st_uid != ::geteuid()) return false;
  ssize_t attrs = ::flistxattr(fd, nullptr, 0);
  if (attrs > 0 || (attrs < 0 && errno != ENOTSUP)) return false;
  return ::faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

std::expected<Target, ReplaceError> judge(int folder, const std::string& name) {
  Target t;
  if (name.empty()) return os_fail(EISDIR);
  if (::fstatat(folder, name.c_str(), &t.st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return t;
    return os_fail(errno);
  }
  if (S_ISLNK(t.st.st_mode)) {
    t.link = true;
    return t;
  }
  if (S_ISDIR(t.st.st_mode)) return os_fail(EISDIR);
  if (!S_ISREG(t.st.st_mode)) return not_regular();
  // The open is the permission check: mode, ACL, owner, immutable and append-only flags. It never waits, should a
  // FIFO have taken the file's place.
  t.file = Fd(::openat(folder, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (t.file.fd < 0) return errno == ENXIO ? not_regular() : os_fail(errno);
  if (::fstat(t.file.fd, &t.st) != 0) return os_fail(errno);
  if (!S_ISREG(t.st.st_mode)) return not_regular();
  // Root passes every permission check: a file that no one may write is read-only to root as well.
  if ((t.st.st_mode & 0222) == 0) return os_fail(EACCES);
  t.plan = same_after_rename(t.file.fd, t.st, folder) ? Plan::rename : Plan::in_place;
  return t;
}

// Errors of a folder or a mount that refuses a copy or a rename, where writing into the file itself may still work.
bool refused(int err) { return err == EACCES || err == EPERM || err == EROFS || err == EBUSY || err == EXDEV; }

// Makes room for `size` bytes in the file without changing its content or length: the blocks, holes included, are
// allocated ahead (past the end too, the length kept). Where the file system cannot allocate ahead, the free space
// must hold what the file grows by. 0 or the error number.
int reserve(int fd, off_t old_size, off_t size) {
  if (size == 0) return 0;
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return 0;
  int err = errno;
  if (err != EOPNOTSUPP && err != ENOSYS) {
    [[maybe_unused]] int kept = ::ftruncate(fd, old_size);  // gives back what was allocated past the end
    return err;
  }
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) return errno;
  if (size <= old_size) return 0;
  auto room = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
  return static_cast<unsigned long long>(size - old_size) > room ? ENOSPC : 0;
}

// Copies `size` bytes of `from` to the start of `to`, by offset, whatever either descriptor's position.
int copy_content(int from, int to, off_t size) {
  off_t in = 0, out = 0;
  while (in < size) {
    auto n = ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(size - in), 0);
    if (n > 0) continue;
    if (n == 0) return EIO;  // the copy shrank under us
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    // No kernel copy between these two: through a buffer.
    char buf[65536];
    while (in < size) {
      auto got = ::pread(from, buf, static_cast<std::size_t>(std::min<off_t>(size - in, sizeof buf)), in);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return got < 0 ? errno : EIO;
      for (ssize_t done = 0; done < got;) {
        auto put = ::pwrite(to, buf + done, static_cast<std::size_t>(got - done), out);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno;
        done += put;
        out += put;
      }
      in += got;
    }
  }
  return 0;
}

// Ends the file's content at `size` and syncs it. The room was made first, so a full disk fails before the first
// byte is overwritten.
int finish_in_place(int fd, off_t size) {
  if (::ftruncate(fd, size) != 0) return errno;
  if (::fsync(fd) != 0) return errno;
  return 0;
}

int write_in_place(int fd, off_t old_size, std::string_view bytes) {
  const auto size = static_cast<off_t>(bytes.size());
  if (int err = reserve(fd, old_size, size)) return err;
  for (std::size_t off = 0; off < bytes.size();) {
    auto n = ::pwrite(fd, bytes.data() + off, bytes.size() - off, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    off += static_cast<std::size_t>(n);
  }
  return finish_in_place(fd, size);
}

int remove_access_acl(int fd) {
  if (::fremovexattr(fd, "system.posix_acl_access") == 0 || errno == ENODATA || errno == ENOTSUP ||
      errno == EOPNOTSUPP)
    return 0;
  return errno;
}

}  // namespace

std::string ReplaceError::message() const {
  if (kind == Kind::not_regular) return "Not a regular file";
  return os_error(err);
}

std::expected<void, ReplaceError> check_replaceable(const WalkedPath& at) {
  auto target = judge(at.folder.fd, at.name);
  if (!target) return std::unexpected(target.error());
  return {};
}

std::string Replacement::fd_path() const { return "/proc/self/fd/" + std::to_string(copy_.fd); }

Replacement::Replacement(Replacement&& other) noexcept
    : folder_(std::move(other.folder_)), name_(std::move(other.name_)), copy_name_(std::move(other.copy_name_)),
      copy_(std::move(other.copy_)), plan_(other.plan_), dev_(other.dev_), ino_(other.ino_), mode_(other.mode_),
      gid_(other.gid_) {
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
// with that file's group, mode and lack of an ACL, private until they are set; or a private copy whose content
// goes into the file. Plan::rename becomes Plan::in_place where the copy cannot take the file's group.
std::expected<void, int> make_copy(int folder, const std::string& name, Plan& plan, const struct stat& st,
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
    struct stat made {};
    if (::fstat(copy.fd, &made) != 0) return std::unexpected(errno);
    if (made.st_gid != st.st_gid && ::fchown(copy.fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
      plan = Plan::in_place;
      return {};
    }
    // After the group: a change of group takes the set-id bits away.
    if (::fchmod(copy.fd, st.st_mode & 07777) != 0) return std::unexpected(errno);
  }
  return {};
}

}  // namespace

std::expected<Replacement, ReplaceError> Replacement::begin(const WalkedPath& at, NewFile fresh) {
  auto target = judge(at.folder.fd, at.name);
  if (!target) return std::unexpected(target.error());
  return make(at, fresh, *target);
}

std::expected<Replacement, ReplaceError> Replacement::make(const WalkedPath& at, NewFile fresh, const Judged& target) {
  remove_ended_temps_at(at.folder.fd);
  Replacement r;
  r.folder_ = Fd(::fcntl(at.folder.fd, F_DUPFD_CLOEXEC, 0));
  if (r.folder_.fd < 0) return os_fail(errno);
  r.name_ = at.name;
  r.plan_ = target.plan;
  if (auto made = make_copy(r.folder_.fd, r.name_, r.plan_, target.st, fresh, r.copy_, r.copy_name_); !made)
    return os_fail(made.error());
  r.dev_ = target.st.st_dev;
  r.ino_ = target.st.st_ino;
  r.mode_ = target.st.st_mode;
  r.gid_ = target.st.st_gid;
  return r;
}

std::expected<void, ReplaceError> Replacement::commit() {
  auto fail = [&](ReplaceError e) {
    discard();
    return std::unexpected(e);
  };
  if (copy_.fd < 0 || copy_name_.empty()) return fail({ReplaceError::Kind::os, EBADF});
  if (::fsync(copy_.fd) != 0) return fail({ReplaceError::Kind::os, errno});
  struct stat copy_st {};
  if (::fstat(copy_.fd, &copy_st) != 0) return fail({ReplaceError::Kind::os, errno});

  // A file made at the name meanwhile is never replaced unseen: the name is judged again until a rename that
  // replaces nothing succeeds.
  for (int tries = 0; tries < 8; ++tries) {
    auto target = judge(folder_.fd, name_);
    if (!target) return fail(target.error());
    bool rename = false;
    unsigned flags = 0;
    switch (target->plan) {
      case Plan::fresh:
        rename = true;
        if (!target->link) flags = RENAME_NOREPLACE;
        break;
      case Plan::rename:
        // Only over the very file the copy was made like, unchanged in what the copy took from it.
        rename = plan_ == Plan::rename && target->st.st_dev == dev_ && target->st.st_ino == ino_ &&
                 target->st.st_mode == mode_ && target->st.st_gid == gid_;
        break;
      case Plan::in_place: break;
    }
    auto in_place = [&]() -> std::expected<void, ReplaceError> {
      if (int err = reserve(target->file.fd, target->st.st_size, copy_st.st_size))
        return fail({ReplaceError::Kind::os, err});
      if (int err = copy_content(copy_.fd, target->file.fd, copy_st.st_size))
        return fail({ReplaceError::Kind::os, err});
      if (int err = finish_in_place(target->file.fd, copy_st.st_size)) return fail({ReplaceError::Kind::os, err});
      discard();
      return {};
    };
    if (!rename) return in_place();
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
    if (errno != EEXIST) return fail({ReplaceError::Kind::os, errno});
  }
  return fail({ReplaceError::Kind::os, EEXIST});
}

std::expected<void, ReplaceError> replace_file(const WalkedPath& at, std::string_view bytes, NewFile fresh) {
  auto target = judge(at.folder.fd, at.name);
  if (!target) return std::unexpected(target.error());
  if (target->plan != Plan::in_place) {
    auto replacement = Replacement::make(at, fresh, *target);
    if (replacement && replacement->plan_ != Plan::in_place) {
      if (int err = write_all(replacement->fd(), bytes)) return os_fail(err);
      return replacement->commit();
    }
    // A folder that takes no copy, or a copy that cannot take the file's group: a file the person may write is
    // written in place.
    if (!replacement && (target->plan == Plan::fresh || replacement.error().kind != ReplaceError::Kind::os ||
                         !refused(replacement.error().err)))
      return std::unexpected(replacement.error());
  } else {
    remove_ended_temps_at(at.folder.fd);
  }
  if (int err = write_in_place(target->file.fd, target->st.st_size, bytes)) return os_fail(err);
  return {};
}

}  // namespace common
