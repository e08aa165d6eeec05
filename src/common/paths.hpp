// Checks of the paths that commands are given: absolute only, and never into the program's own data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// The refusal of a path that is not absolute, which would be taken relative to the program's working folder; or
// nothing for an absolute path.
std::optional<std::string> not_absolute(std::string_view path);

// Whether the path is the folder or lies below it, with the links and ".." of its folders resolved (its last name
// is not followed when it is a link, since that link is what a save replaces). Folders are compared by device and
// inode, so the folder reached through a link or a bind mount counts too.
bool lies_within(const std::filesystem::path& folder, const std::filesystem::path& path);

// Why an export may not write to the path: not absolute, reached through a link that another user left in a
// shared folder, or inside `data_folder`, where the program keeps its own files (an empty folder is never matched);
// or nothing.
std::optional<std::string> export_target_refusal(const std::filesystem::path& data_folder, const std::string& path);

}  // namespace common
