/*
 * Sets up file access for tests: access lists written as raw extended attributes, and child
 * processes that open or lock a file, under another user where the rights allow. A lock holder is
 * a forked child joined by two pipes, one reporting that the lock is taken, the other telling the
 * child to end when it closes.
 */
#include "support/file_access.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>

namespace bwtest {

bool set_acl(const std::filesystem::path& path, const char* which, std::vector<AclEntry> entries) {
  // The kernel refuses a list whose tags are out of order.
  std::sort(entries.begin(), entries.end(),
            [](const AclEntry& a, const AclEntry& b) { return a.tag != b.tag ? a.tag < b.tag : a.id < b.id; });
  std::string blob(4, '\0');
  // A 4-byte version comes first, then 8 bytes for each entry: tag, permissions and id. Three
  // entries make 28 bytes.
  const std::uint32_t version = 2;
  std::memcpy(blob.data(), &version, 4);
  for (const auto& e : entries) {
    char raw[8];
    std::uint16_t tag = e.tag;
    std::memcpy(raw, &tag, 2);
    std::memcpy(raw + 2, &e.perm, 2);
    std::memcpy(raw + 4, &e.id, 4);
    blob.append(raw, sizeof raw);
  }
  return ::setxattr(path.c_str(), which, blob.data(), blob.size(), 0) == 0;
}

std::optional<std::string> access_acl(const std::filesystem::path& path) {
  std::string value(1024, '\0');
  auto n = ::getxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size());
  if (n < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(n));
  return value;
}

bool readable_as(uid_t uid, const std::filesystem::path& path, const std::vector<gid_t>& groups) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The user id goes last, because the groups can no longer be changed once root is given up.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    // Without O_NONBLOCK, opening a FIFO would wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ::_exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int keep_locked(const char* path, short type, int ready, const char* word, int let_go, int bound_ms) {
  const int fd = ::open(path, (type == F_RDLCK ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_CLOEXEC);
  struct flock whole {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  // This lock request does not wait: a conflicting lock makes it fail at once. The zero length
  // covers the whole file.
  if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &whole) != 0) return 3;
  const auto size = static_cast<ssize_t>(std::strlen(word));
  if (::write(ready, word, static_cast<std::size_t>(size)) != size) return 4;
  struct pollfd told {let_go, POLLIN, 0};
  int r;
  // A closed pipe wakes the poll just as a byte would; only a timeout or an error gives 5.
  do r = ::poll(&told, 1, bound_ms);
  while (r < 0 && errno == EINTR);
  return r > 0 ? 0 : 5;
}

LockHolder::LockHolder(const std::filesystem::path& file, std::chrono::milliseconds longest) {
  int ready[2], hold[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  if (::pipe2(hold, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  const std::string path = file.string();
  const int bound = static_cast<int>(longest.count());
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only calls that are safe after a fork of a process with threads.
    ::close(ready[0]);
    ::close(hold[1]);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0))
      ::_exit(2);
    ::_exit(keep_locked(path.c_str(), F_RDLCK, ready[1], "+", hold[0], bound));
  }
  ::close(ready[1]);
  ::close(hold[0]);
  if (pid_ < 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    return;
  }
  hold_ = hold[1];
  char c = 0;
  ssize_t n;
  // If the child ends without reporting, the read gives 0, because the parent has closed its own
  // write end.
  do n = ::read(ready[0], &c, 1);
  while (n < 0 && errno == EINTR);
  took_ = n == 1;
  ::close(ready[0]);
}

LockHolder::~LockHolder() { let_go(); }

// True only if the lock was taken and the child held it until told to go. A child that reached its
// time limit exits with 5 and gives false, as does a second call.
bool LockHolder::let_go() {
  if (hold_ >= 0) ::close(std::exchange(hold_, -1));
  const pid_t pid = std::exchange(pid_, -1);
  if (pid <= 0) return false;
  int status = 0;
  pid_t ended;
  do ended = ::waitpid(pid, &status, 0);
  while (ended < 0 && errno == EINTR);
  return took_ && ended > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace bwtest
