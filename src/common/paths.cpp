/*
 * Checks an export's path as text, then by walking it, and keeps refusals apart from plain system
 * errors.
 */
#include "common/paths.hpp"

#include "common/text.hpp"

namespace common {

std::optional<std::string> not_absolute(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  return "The path must be absolute, starting with \"/\": " + text::quoted(path);
}

std::expected<ExportTarget, std::string> export_target(const std::filesystem::path& data_folder,
                                                       const std::string& path) {
  if (auto refused = not_absolute(path)) return std::unexpected(std::move(*refused));
  // follow_last stays false: a link at the last name is judged, not followed.
  auto judged = judge_path(path, OwnFolder::at(data_folder), {.content = true});
  if (!judged) {
    // The outer result succeeds and the inner one holds the number, say ENOENT for a missing
    // folder.
    if (judged.error().kind == PathRefusal::Kind::os) return ExportTarget(std::unexpected(judged.error().err));
    return std::unexpected("Can't export to " + path + ": " + judged.error().message());
  }
  return ExportTarget(std::move(*judged));
}

}  // namespace common
