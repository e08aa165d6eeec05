/*
 * Answers the file clipboard calls without touching a system clipboard: copying fails for every
 * input, and pasting checks the destination first, then fails because the list it reads is empty.
 */
#include "workspace/fs_clipboard.hpp"

#include "common/paths.hpp"

namespace fs_clipboard {

std::expected<void, std::string> clipboard_copy_files(const std::vector<std::string>& paths, bool) {
  if (paths.empty()) return std::unexpected(std::string("Nothing to copy"));
  return std::unexpected(std::string("The file clipboard is only available on Windows"));
}

ClipboardFiles clipboard_files() { return {}; }

std::expected<PasteOutcome, std::string> paste_files(const std::string& dest_dir) {
  if (auto relative = common::not_absolute(dest_dir)) return std::unexpected(std::move(*relative));
  if (clipboard_files().paths.empty()) return std::unexpected(std::string("The clipboard has no files on it"));
  return PasteOutcome{};
}

}  // namespace fs_clipboard
