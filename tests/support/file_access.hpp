// Who may reach a file: POSIX ACLs set through their extended attributes, a read tried as another user, and a lock
// another user keeps on a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bwtest {

// A user id that no account has, for files and links of "another user".
inline constexpr uid_t kOtherUid = 1234;

struct AclEntry {
  enum Tag : std::uint16_t { user_obj = 0x01, user = 0x02, group_obj = 0x04, group = 0x08, mask = 0x10, other = 0x20 };
  Tag tag;
  std::uint16_t perm;  // 4 read, 2 write, 1 search
  std::uint32_t id = 0xFFFFFFFF;
};

// Sets the access ACL ("system.posix_acl_access") or a folder's default ACL ("system.posix_acl_default"); false
// where the file system keeps no ACLs.
bool set_acl(const std::filesystem::path& path, const char* which, std::vector<AclEntry> entries);
// The raw access ACL of the file, or nothing when it has none.
std::optional<std::string> access_acl(const std::filesystem::path& path);

// Whether a process of that user (and group, and the further `groups`) may open the file for reading. Needs root.
bool readable_as(uid_t uid, const std::filesystem::path& path, const std::vector<gid_t>& groups = {});

// Keeps a lock of `type` (F_RDLCK or F_WRLCK) on the whole file at `path`, an open file description's lock as another
// program would take, until `let_go` has input or ends, or `bound_ms` pass; writes `word` to `ready` once it has the
// lock. For a process that does only this, also right after a fork (it calls only what is safe there): its exit
// status, 0 let go, 3 no lock, 4 could not say so, 5 the bound ran out.
int keep_locked(const char* path, short type, int ready, const char* word, int let_go, int bound_ms);

// A process that keeps a read lock (an OFD lock) on the whole file, as a program that only reads it may: as another
// user (kOtherUid) where this runs as root, as this user otherwise. It keeps the lock until let go, or for at most
// `longest`: a bound far past a wait it is meant to outlast, so that a writer waiting too long gets the file in the
// end and the test sees that, instead of hanging.
class LockHolder {
 public:
  LockHolder(const std::filesystem::path& file, std::chrono::milliseconds longest);
  ~LockHolder();  // let_go()
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Whether the process took the lock (it holds it until let go or its bound runs out).
  bool took() const { return took_; }
  // Lets the lock go and waits for the process: true where it held the lock until now, false where it never took it
  // or its bound ran out first. Once; false after.
  bool let_go();

 private:
  pid_t pid_ = -1;
  int hold_ = -1;  // closed to let go
  bool took_ = false;
};

}  // namespace bwtest
