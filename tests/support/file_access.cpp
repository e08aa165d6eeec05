#include "support/file_access.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace bwtest {

bool set_acl(const std::filesystem::path& path, const char* which, std::vector<AclEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const AclEntry& a, const AclEntry& b) { return a.tag != b.tag ? a.tag < b.tag : a.id < b.id; });
  std::string blob(4, '\0');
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

bool readable_as(uid_t uid, const std::filesystem::path& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ::_exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace bwtest
