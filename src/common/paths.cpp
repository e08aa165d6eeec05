#include "common/paths.hpp"

#include <cstdlib>
#include <sys/stat.h>

#include "common/path_walk.hpp"
#include "common/text.hpp"

namespace common {

std::optional<std::string> not_absolute(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  return "The path must be absolute, starting with \"/\": " + text::quoted(path);
}

bool lies_within(const std::filesystem::path& folder, const std::filesystem::path& path) {
  struct stat home {};
  if (folder.empty() || ::stat(folder.c_str(), &home) != 0 || !S_ISDIR(home.st_mode)) return false;
  std::string p = path.string();
  bool names_folder = false;
  while (p.size() > 1 && p.back() == '/') {
    p.pop_back();
    names_folder = true;
  }
  auto slash = p.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
  struct stat st {};
  if (last == "." || last == ".." || (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) names_folder = true;
  std::filesystem::path start = names_folder || slash == std::string::npos ? p : p.substr(0, slash == 0 ? 1 : slash);
  // The part that exists, every link and ".." resolved: its parents are then the folders that hold it.
  std::filesystem::path real;
  for (;;) {
    if (char* r = ::realpath(start.c_str(), nullptr)) {
      real = r;
      std::free(r);
      break;
    }
    auto up = start.parent_path();
    if (up == start || up.empty()) return false;
    start = up;
  }
  for (;;) {
    if (::stat(real.c_str(), &st) == 0 && st.st_dev == home.st_dev && st.st_ino == home.st_ino) return true;
    auto up = real.parent_path();
    if (up == real) return false;
    real = up;
  }
}

std::optional<std::string> export_target_refusal(const std::filesystem::path& data_folder, const std::string& path) {
  if (auto refused = not_absolute(path)) return refused;
  if (auto walked = walk_path(path, false); !walked && !walked.error().link.empty())
    return "Can't export to " + path + ": " + walked.error().message();
  if (!lies_within(data_folder, path)) return std::nullopt;
  return "Can't export to " + path + ": Brindlewick keeps its own files in that folder (" + data_folder.string() +
         "). Choose another folder.";
}

}  // namespace common
