// The window frame's arrangement, stored whole as the page sends it in "layout.json".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "json/codec.hpp"

namespace layout {

struct ShellLayout {
  std::uint32_t panelWidth = 256;
  // Starts engaged, so a default-built layout has this section open.
  std::optional<std::string> openSection = "explorer";  // null: the side panel is closed
  std::uint32_t connectionsWidth = 256;
  bool connectionsCollapsed = false;
  std::vector<std::string> collapsedKinds;
};

// Fails only when the path cannot be resolved; a file that cannot be loaded yields the defaults
// above.
std::expected<ShellLayout, std::string> load_shell_layout(shell::Shell& shell);
// Replaces the file without merging, so members the caller leaves unset go back to their defaults.
std::expected<void, std::string> set_shell_layout(shell::Shell& shell, const ShellLayout& layout);

}  // namespace layout

template <>
struct bwjson::Codec<layout::ShellLayout> {
  using R = layout::ShellLayout;
  static constexpr std::string_view name = "ShellLayout";
  // The strings are the stored keys, so renaming one loses the values in files already written.
  static constexpr auto fields =
      std::tuple{field("panelWidth", &R::panelWidth), field("openSection", &R::openSection),
                 field("connectionsWidth", &R::connectionsWidth), field("connectionsCollapsed", &R::connectionsCollapsed),
                 field("collapsedKinds", &R::collapsedKinds)};
};
