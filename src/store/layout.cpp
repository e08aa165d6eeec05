/*
 * Keeps one layout document on disk: loading and saving each resolve the same path through the
 * shell first, and hand back its error before any file is read or written.
 */
#include "store/layout.hpp"

#include "store/store.hpp"

namespace layout {

namespace {
constexpr std::string_view kFile = "layout.json";
}

std::expected<ShellLayout, std::string> load_shell_layout(shell::Shell& shell) {
  auto path = store::app_data_file(shell, kFile);
  if (!path) return std::unexpected(path.error());
  return store::load_json_or_default<ShellLayout>(*path);
}

std::expected<void, std::string> set_shell_layout(shell::Shell& shell, const ShellLayout& layout) {
  auto path = store::app_data_file(shell, kFile);
  if (!path) return std::unexpected(path.error());
  return store::save_json_atomic(*path, layout);
}

}  // namespace layout
