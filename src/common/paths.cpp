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
  auto walked = walk_path(path, false);
  if (!walked) {
    if (!walked.error().link.empty()) return std::unexpected("Can't export to " + path + ": " + walked.error().message());
    return ExportTarget(std::unexpected(walked.error().err));
  }
  if (walked->lies_within(data_folder))
    return std::unexpected("Can't export to " + path + ": Brindlewick keeps its own files in that folder (" +
                           data_folder.string() + "). Choose another folder.");
  return ExportTarget(std::move(*walked));
}

}  // namespace common
