// The README's layering read back, and the includes and CMake lists held to it.
#pragma once

#include <algorithm>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bwtest::layering {

// Each folder of src/ ("shell/gtk" for a nested one) and the folders it may use.
using Layering = std::map<std::string, std::set<std::string>>;

inline std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n.");
  return std::string(s.substr(b, e - b + 1));
}

// The Layout section's items "- `src/<folder>` <what it holds>: <folders, or nothing>", an item's lines joined.
inline std::expected<Layering, std::string> readme_layering(std::string_view readme) {
  std::vector<std::string> items;
  bool in_layout = false;
  std::istringstream in{std::string(readme)};
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) {
      in_layout = line == "## Layout";
      continue;
    }
    if (!in_layout) continue;
    if (line.starts_with("- ")) {
      items.push_back(line);
    } else if (line.starts_with("  ") && !items.empty()) {
      items.back() += " " + trim(line);
    } else if (!trim(line).empty() && !items.empty()) {
      items.push_back({});  // prose after the list ends the item before it
    }
  }
  Layering layering;
  static const std::regex item_re(R"(^- `src/([^`]+)`(.*)$)");
  for (const auto& item : items) {
    std::smatch m;
    if (!std::regex_match(item, m, item_re)) continue;
    const std::string folder = m[1];
    const std::string rest = m[2];
    const auto colon = rest.rfind(": ");
    if (colon == std::string::npos) return std::unexpected("the line of src/" + folder + " names no folders");
    if (layering.contains(folder)) return std::unexpected("src/" + folder + " has two lines");
    auto& uses = layering[folder];
    const std::string list = trim(std::string_view(rest).substr(colon + 2));
    if (list == "nothing") continue;
    std::istringstream names(list);
    for (std::string name; std::getline(names, name, ',');) uses.insert(trim(name));
  }
  if (layering.empty()) return std::unexpected(std::string("no folder lines under \"## Layout\""));
  for (const auto& [folder, uses] : layering) {
    for (const auto& used : uses) {
      if (!layering.contains(used)) return std::unexpected("src/" + folder + " uses \"" + used + "\", which has no line");
      if (used == folder) return std::unexpected("src/" + folder + " names itself");
    }
  }
  return layering;
}

// The folder of a path under src/ ("mcp_server/tools/x.hpp" is in mcp_server): the longest folder with a line that
// holds it; empty when none does.
inline std::string folder_of(const Layering& layering, std::string_view path) {
  std::string best;
  for (const auto& [folder, uses] : layering) {
    if (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/' &&
        folder.size() > best.size()) {
      best = folder;
    }
  }
  return best;
}

struct Violation {
  std::string file;  // relative to the source tree, "src/data/export.cpp"
  int line = 0;      // 0 for a file whose folder has no line
  std::string folder;
  bool operator==(const Violation&) const = default;
  auto operator<=>(const Violation&) const = default;
};

inline std::string describe(const Violation& v) {
  if (v.line == 0) return v.file + ": folder src/" + v.folder + " has no line in the README's Layout";
  return v.file + ":" + std::to_string(v.line) + ": includes " + v.folder + "/, which its folder may not use";
}

// Every include of a folder of src/ in a file under `root`/src that the file's folder may not use. An include
// names a folder when its path starts with one that has a line, or with any folder that exists under src/.
inline std::vector<Violation> forbidden_includes(const std::filesystem::path& root, const Layering& layering) {
  namespace fs = std::filesystem;
  static const std::regex include_re(R"(^\s*#\s*include\s*["<]([^">]+)[">])");
  const fs::path src = root / "src";
  std::vector<Violation> out;
  std::set<std::string> unlisted;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".c") continue;
    const std::string rel = fs::relative(entry.path(), src).generic_string();
    const std::string shown = "src/" + rel;
    const std::string own = folder_of(layering, rel);
    if (own.empty()) {
      const std::string top = rel.substr(0, rel.find('/'));
      if (unlisted.insert(top).second) out.push_back({shown, 0, top});
      continue;
    }
    const auto& allowed = layering.at(own);
    std::ifstream in(entry.path());
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      std::smatch m;
      if (!std::regex_search(line, m, include_re)) continue;
      const std::string path = m[1];
      const auto slash = path.find('/');
      if (slash == std::string::npos) continue;
      std::string used = folder_of(layering, path);
      if (used.empty()) {
        const std::string top = path.substr(0, slash);
        if (!fs::is_directory(src / top)) continue;  // a package's header or one beside the file
        used = top;
      }
      if (used != own && !allowed.contains(used)) out.push_back({shown, number, used});
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A folder library as a CMakeLists.txt declares it: bw_folder_library(<target> <folder> ... USES <targets>...).
struct FolderLibrary {
  std::string target;
  std::string folder;
  std::vector<std::string> uses;  // targets
};

inline std::vector<FolderLibrary> cmake_folder_libraries(std::string_view text) {
  std::vector<FolderLibrary> out;
  static const std::set<std::string> keywords = {"USES", "PACKAGES", "SUBFOLDERS", "EXCLUDE"};
  constexpr std::string_view call = "bw_folder_library(";
  for (auto at = text.find(call); at != std::string_view::npos; at = text.find(call, at + 1)) {
    // A comment that names the call is not one.
    const auto line_start = text.rfind('\n', at);
    const auto before = text.substr(line_start == std::string_view::npos ? 0 : line_start + 1,
                                    at - (line_start == std::string_view::npos ? 0 : line_start + 1));
    if (before.find('#') != std::string_view::npos) continue;
    std::vector<std::string> args;
    std::string token;
    bool quoted = false;
    std::size_t i = at + call.size();
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (quoted) {
        if (c == '\\' && i + 1 < text.size()) {
          token += text[++i];
        } else if (c == '"') {
          quoted = false;
        } else {
          token += c;
        }
      } else if (c == '"') {
        quoted = true;
      } else if (c == ')' || c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        if (!token.empty()) args.push_back(std::exchange(token, {}));
        if (c == ')') break;
      } else {
        token += c;
      }
    }
    if (args.size() < 2) continue;
    FolderLibrary library{args[0], args[1], {}};
    std::string keyword;
    for (std::size_t k = 2; k < args.size(); ++k) {
      if (keywords.contains(args[k])) {
        keyword = args[k];
      } else if (keyword == "USES") {
        library.uses.push_back(args[k]);
      }
    }
    out.push_back(std::move(library));
  }
  return out;
}

// Where the CMake lists and the README's lines differ: a folder with a line and no library or the other way
// round, a USES entry that is no folder library, and a library whose folders differ from its line's.
inline std::vector<std::string> cmake_differences(const std::vector<FolderLibrary>& libraries, const Layering& layering) {
  std::vector<std::string> out;
  std::map<std::string, std::string> folder_by_target;
  for (const auto& library : libraries) folder_by_target[library.target] = library.folder;
  auto names = [](const std::set<std::string>& set) {
    std::string s;
    for (const auto& n : set) s += (s.empty() ? "" : ", ") + n;
    return s.empty() ? std::string("nothing") : s;
  };
  std::set<std::string> declared;
  for (const auto& library : libraries) {
    declared.insert(library.folder);
    const auto line = layering.find(library.folder);
    if (line == layering.end()) {
      out.push_back(library.target + ": src/" + library.folder + " has no line in the README's Layout");
      continue;
    }
    std::set<std::string> uses;
    for (const auto& target : library.uses) {
      const auto folder = folder_by_target.find(target);
      if (folder == folder_by_target.end()) {
        out.push_back(library.target + ": USES " + target + ", which is no folder library (outside packages go under PACKAGES)");
      } else {
        uses.insert(folder->second);
      }
    }
    if (uses != line->second) {
      out.push_back(library.target + " uses " + names(uses) + " but the README's line of src/" + library.folder +
                    " says " + names(line->second));
    }
  }
  for (const auto& [folder, uses] : layering) {
    if (!declared.contains(folder)) out.push_back("src/" + folder + " has a line in the README's Layout but no folder library");
  }
  return out;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace bwtest::layering
