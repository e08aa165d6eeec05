/*
 * Helpers shared by the first walk, the refresh of changed folders and the search, so that all of
 * them skip the same folders and spell a name on disk the same way.
 */
#include "workspace/fs_search_walk.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace fs_search {

bool skipped_name(std::string_view name) {
  static constexpr std::string_view names[] = {".git", ".venv", ".next", "target", "__pycache__", "node_modules"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

std::string lossy(std::string_view bytes) {
  return text::is_ascii(bytes) ? std::string(bytes) : text::utf8_lossy(bytes);
}

std::optional<bool> listed_folder(int fd, const dirent& e) {
  // A link has type DT_LNK, so a link to a folder is listed as a file.
  if (e.d_type != DT_UNKNOWN) return e.d_type == DT_DIR;
  struct stat st {};
  if (::fstatat(fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return S_ISDIR(st.st_mode);
}

std::string lower_name(std::string_view name) {
  return text::is_ascii(name) ? text::lower_ascii(name) : text::lower(name);
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // "" and "a" give "a"; "/" and "a" give "/a", not "//a".
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string_view strip_slashes(std::string_view path) {
  auto end = path.find_last_not_of('/');
  return end == std::string_view::npos ? path : path.substr(0, end + 1);
}

std::string prefix_of(std::string_view s) {
  if (s.empty() || s.back() == '/') return std::string(s);
  return std::string(s) + "/";
}

std::uint64_t new_group() {
  // Starts at 1 because KeyTest begins with 0 as "no listing yet"; relaxed order is enough, since
  // ids need only differ between threads.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace fs_search
