// Who may reach a file: POSIX ACLs set through their extended attributes, and a read tried as another user.
#pragma once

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

// Whether a process of that user (and group) may open the file for reading. Needs root.
bool readable_as(uid_t uid, const std::filesystem::path& path);

}  // namespace bwtest
