// Checks of the paths that commands are given: absolute only, and never into the program's own data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/path_walk.hpp"

namespace common {

// The refusal of a path that is not absolute, which would be taken relative to the program's working folder; or
// nothing for an absolute path.
std::optional<std::string> not_absolute(std::string_view path);

// Where an export writes: the path walked once, its last name not followed (a link there is replaced itself), or
// the error number of the walk where it failed otherwise, for the export to report in its own words.
using ExportTarget = std::expected<WalkedPath, int>;

// The export's path, judged (judge_path), or why the export may not write there: it is not absolute, it goes
// through a link that another user left in a shared folder, it leads into `data_folder`, where the program keeps
// its own files, or it names one of those files under another name. Refusals read "Can't export to {path}: {why}".
std::expected<ExportTarget, std::string> export_target(const std::filesystem::path& data_folder,
                                                       const std::string& path);

}  // namespace common
